#include "internal/tools/filing/form_rules.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/env.h"
#include "internal/platform/files.h"
#include "internal/platform/json_kind.h"
#include "internal/platform/json_members.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/base/startup.h"
#include "internal/tools/filing/formfill.h"

namespace tools::filing {

namespace json = platform::json;
using platform::Error;
using platform::Result;
using platform::Status;

namespace {

formRule rule(std::string_view pattern, std::string profileKey, std::vector<std::string> docKeys,
              std::string text, bool sensitive) {
  return formRule{base::mustRx(pattern), std::move(profileKey), std::move(docKeys), std::move(text),
                  sensitive};
}

// Every label word is matched whole ("state" is not in "Statement", "mobile" not in
// "Automobile"), as the ledger's keyword rules are; a rule may also name words that rule it out
// ("E-mail sent on (date)" asks for a date, "Employer identification number" for a number).
std::vector<formRule> buildFormRules() {
  std::vector<formRule> r;
  r.reserve(14);
  r.push_back(rule(R"((?i)^(full\s+)?name$|\bapplicant\s+name\b|\byour\s+name\b)", "name", {},
                   "name / full name / applicant name", false));
  r.push_back(rule(R"((?i)^e-?mail\b)", "email", {"email"}, "email", false));
  r.back().unless = std::make_shared<platform::Regex>(R"((?i)\b(?:date|sent|received|time|on)\b)");
  r.push_back(
      rule(R"((?i)^phone\b|\btelephone\b|\bmobile\b)", "phone", {"phone"}, "phone / telephone", false));
  r.back().unless = std::make_shared<platform::Regex>(R"((?i)\b(?:date|make|model|type|carrier)\b)");
  r.push_back(rule(R"((?i)^street\b|\baddress\s*line\s*1\b|^address$)", "address.street", {},
                   "street / address line 1", false));
  r.push_back(rule(R"((?i)^city\b|^town\b)", "address.city", {}, "city", false));
  r.push_back(rule(R"((?i)^state\b|\bprovince\b)", "address.state", {}, "state / province", false));
  r.push_back(rule(R"((?i)^zip\b|\bpostal\b)", "address.postal_code", {}, "zip / postal code", false));
  r.push_back(rule(R"((?i)^date\s+of\s+birth\b|^dob$)", "birth_date", {}, "date of birth / DOB", false));
  r.push_back(rule(R"((?i)^employer\b|\bcompany\s+name\b)", "employer", {"vendor"}, "employer", false));
  r.back().unless = std::make_shared<platform::Regex>(
      R"((?i)\b(?:identification|id|ein|number|no|tax|address|phone|telephone|city|state|zip|date)\b)");
  r.push_back(
      rule(R"((?i)^invoice\s*(#|no\b\.?|number\b))", "", {"invoice_number"}, "invoice number", false));
  r.push_back(rule(R"((?i)^invoice\s+date\b)", "", {"date"}, "invoice date", false));
  r.push_back(rule(R"((?i)^total\b|^amount\s+due\b)", "", {"total"}, "total / amount due", false));
  // "Total pages attached" asks for a count, not a sum of money.
  r.back().unless = std::make_shared<platform::Regex>(
      R"((?i)\b(?:pages?|attached|sheets?|count|items?|hours?|units?|quantity|enclosures?)\b)");
  r.push_back(rule(R"((?i)\bsocial\s+security\b|^\s*ssn\s*$|\bnational\s+id\b)", "ssn", {},
                   "social security / national ID (sensitive)", true));
  r.push_back(rule(R"((?i)\bbank\s+account\b|\baccount\s+number\b|\bcard\s+number\b|\bpassword\b|\bpin\b)",
                   "", {}, "sensitive (profile only if you typed it)", true));
  return r;
}

// Decodes a member that maps names to texts (`key` is its name).
Status readMap(const json::Value& v, const std::string& key, std::map<std::string, std::string>* out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return json::TypeError(v, "\"" + key + "\"", "an object of texts");
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string() && !it.value().is_null()) {
      return json::TypeError(it.value(), "each value in \"" + key + "\"", "a text");
    }
    (*out)[it.key()] = it.value().is_string() ? it.value().get<std::string>() : std::string();
  }
  return {};
}

// Creates the file rw------- when it does not exist yet, so the atomic replacement that follows
// keeps those bits. True when this call created it.
bool createPrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

const std::vector<formRule>& formRules() {
  static const std::vector<formRule> rules = buildFormRules();
  return rules;
}

namespace {

// True when a label that a profile rule matched asks for a value that is not the user's own:
// another person's (a spouse, a dependent, an employer, an emergency contact), a sum beside the
// word (social security wages, state income tax), a phone extension, or a place of birth for
// an address line.
bool asksForAnotherValue(const formRule& r, const std::string& label) {
  static const platform::Regex kOthers = base::mustRx(
      R"((?i)\b(?:spouse|partner|husband|wife|dependents?|child|children|son|daughter|employer|emergency|beneficiary|guardian)\b)");
  static const platform::Regex kOthersButEmployer = base::mustRx(
      R"((?i)\b(?:spouse|partner|husband|wife|dependents?|child|children|son|daughter|emergency|beneficiary|guardian)\b)");
  static const platform::Regex kAmounts = base::mustRx(
      R"((?i)\b(?:wages|tips|tax|taxes|withheld|withholding|amount|income|compensation|salary|benefits)\b)");
  static const platform::Regex kExtension = base::mustRx(R"((?i)\b(?:extension|ext)\b)");
  static const platform::Regex kBirth = base::mustRx(R"((?i)\bbirth\b)");
  if (r.profileKey.empty()) return false;
  const platform::Regex& others = r.profileKey == "employer" ? kOthersButEmployer : kOthers;
  if (others.Matches(label) || kAmounts.Matches(label) || kExtension.Matches(label)) return true;
  return r.profileKey.rfind("address.", 0) == 0 && kBirth.Matches(label);
}

}  // namespace

const formRule* MatchFormRule(std::string_view label) {
  std::string t = platform::Trimmed(label);
  if (t.empty()) return nullptr;
  for (const auto& r : formRules()) {
    if (!r.pattern.Matches(t)) continue;
    if (r.unless != nullptr && r.unless->Matches(t)) return nullptr;
    return asksForAnotherValue(r, t) ? nullptr : &r;
  }
  return nullptr;
}

bool ruleSensitive(std::string_view label) {
  std::string lower = platform::unicode::ToLower(label);
  for (const char* w :
       {"social security", "ssn", "national id", "bank account", "card number", "password", " pin"}) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

std::string fieldLabelText(const FormFieldDesc& f) {
  for (const std::string* s : {&f.Tooltip, &f.Label, &f.Name, &f.ID}) {
    std::string t = platform::Trimmed(*s);
    if (!t.empty()) return t;
  }
  return "";
}

std::string FormProfile::ProfileKey(std::string_view key) const {
  std::string k = platform::Trimmed(platform::unicode::ToLower(key));
  auto fromMap = [](const std::map<std::string, std::string>& m, const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? std::string() : platform::Trimmed(it->second);
  };
  if (k == "name") return platform::Trimmed(Name);
  if (k == "email") return platform::Trimmed(Email);
  if (k == "phone") return platform::Trimmed(Phone);
  if (k == "employer") return platform::Trimmed(Employer);
  if (k == "dob" || k == "birth_date") return platform::Trimmed(BirthDate);
  if (k == "street" || k == "address.street") return platform::Trimmed(Address.Street);
  if (k == "city" || k == "address.city") return platform::Trimmed(Address.City);
  if (k == "state" || k == "address.state") return platform::Trimmed(Address.State);
  if (k == "zip" || k == "postal_code" || k == "address.postal_code")
    return platform::Trimmed(Address.PostalCode);
  if (k == "ssn" || k == "national_id" || k == "social_security_number") return fromMap(Sensitive, "ssn");
  return fromMap(Extra, k);
}

json::Value FormProfile::ToJSON() const {
  json::Value o = json::Value::object();
  json::PutOmitEmpty(o, "name", Name);
  json::PutOmitEmpty(o, "email", Email);
  json::PutOmitEmpty(o, "phone", Phone);
  json::PutOmitEmpty(o, "birth_date", BirthDate);
  json::PutOmitEmpty(o, "employer", Employer);
  json::Value a = json::Value::object();
  json::PutOmitEmpty(a, "street", Address.Street);
  json::PutOmitEmpty(a, "city", Address.City);
  json::PutOmitEmpty(a, "state", Address.State);
  json::PutOmitEmpty(a, "postal_code", Address.PostalCode);
  o["address"] = std::move(a);
  auto putMap = [&o](const char* key, const std::map<std::string, std::string>& m) {
    if (m.empty()) return;
    json::Value v = json::Value::object();
    for (const auto& [k, val] : m) v[k] = val;  // std::map: byte order of the keys
    o[key] = std::move(v);
  };
  putMap("extra", Extra);
  putMap("sensitive", Sensitive);
  return o;
}

Result<FormProfile> FormProfile::FromJSON(const json::Value& v) {
  FormProfile p;
  if (v.is_null()) return p;
  if (!v.is_object()) {
    return json::TypeError(v, "the profile", "an object");
  }
  static const std::vector<std::string> names = {"name",     "email",   "phone", "birth_date",
                                                 "employer", "address", "extra", "sensitive"};
  static const std::vector<std::string> addrNames = {"street", "city", "state", "postal_code"};
  Status st = json::EachMember(v, names, [&p](int idx, const json::Value& m) -> Status {
    switch (idx) {
      case 0:
        return json::ReadText(m, "\"name\"", &p.Name);
      case 1:
        return json::ReadText(m, "\"email\"", &p.Email);
      case 2:
        return json::ReadText(m, "\"phone\"", &p.Phone);
      case 3:
        return json::ReadText(m, "\"birth_date\"", &p.BirthDate);
      case 4:
        return json::ReadText(m, "\"employer\"", &p.Employer);
      case 5:
        if (m.is_null()) return {};
        if (!m.is_object()) return json::TypeError(m, "\"address\"", "an object");
        return json::EachMember(m, addrNames, [&p](int a, const json::Value& x) -> Status {
          switch (a) {
            case 0:
              return json::ReadText(x, "\"street\" of the address", &p.Address.Street);
            case 1:
              return json::ReadText(x, "\"city\" of the address", &p.Address.City);
            case 2:
              return json::ReadText(x, "\"state\" of the address", &p.Address.State);
            default:
              return json::ReadText(x, "\"postal_code\" of the address", &p.Address.PostalCode);
          }
        });
      case 6:
        return readMap(m, "extra", &p.Extra);
      default:
        return readMap(m, "sensitive", &p.Sensitive);
    }
  });
  if (!st) return st.error();
  return p;
}

std::string profileJSONPath() {
  std::string env = platform::Trimmed(platform::Getenv("CORVALEN_PROFILE_FILE"));
  if (!env.empty()) return env;
  return platform::JoinPath(base::workspaceRoot(), "profile.json");
}

Result<FormProfile> LoadFormProfile(const std::string& path) {
  std::string p = platform::Trimmed(path).empty() ? profileJSONPath() : path;
  auto data = platform::ReadRegularFile(p, kMaxProfileBytes);
  if (!data) {
    if (platform::Is(data.error(), platform::ErrorKind::kNotFound)) return FormProfile{};
    return data.error();
  }
  auto v = json::Parse(*data);
  if (!v) return platform::Wrap("profile", v.error());
  auto prof = FormProfile::FromJSON(*v);
  if (!prof) return platform::Wrap("profile", prof.error());
  return prof;
}

Status SaveFormProfile(const std::string& path, const FormProfile& profile) {
  std::string p = platform::Trimmed(path).empty() ? profileJSONPath() : path;
  Status mk = platform::MkdirAll(platform::DirName(p), 0755);
  if (!mk) return mk;
  // A profile the reader would refuse is never stored: it would stop every later plan.
  std::string text = json::Encode(profile.ToJSON(), true);
  if (text.size() > kMaxProfileBytes) {
    return platform::Error("profile: larger than 1 MiB (" + std::to_string(kMaxProfileBytes) + " bytes)",
                           platform::ErrorKind::kTooLarge);
  }
  bool created = createPrivateFile(p);
  Status st = platform::WriteFileAtomic(p, text);
  if (!st && created) (void)platform::Remove(p);
  return st;
}

platform::Result<FormProfile> UpdateFormProfile(
    const std::string& path, const std::function<platform::Result<FormProfile>(const FormProfile&)>& merge) {
  std::string p = platform::Trimmed(path).empty() ? profileJSONPath() : path;
  if (Status mk = platform::MkdirAll(platform::DirName(p), 0755); !mk) return mk.error();
  // Load, merge and save are one step: without the lock two saves read the same stored
  // profile and the second write drops the first one's answers.
  auto lock = platform::LockExclusive(p + ".lock");
  if (!lock)
    return platform::Error("profile not saved: " + lock.error().message(), platform::ErrorKind::kNotMerged);
  auto stored = LoadFormProfile(p);
  if (!stored)
    return platform::Error(
        "profile not saved: the stored profile could not be read, so the answers could not "
        "be merged (" +
            stored.error().message() + ")",
        platform::ErrorKind::kNotMerged);
  auto merged = merge(*stored);
  if (!merged) return merged.error();
  if (Status st = SaveFormProfile(p, *merged); !st) return st.error();
  return merged;
}

}  // namespace tools::filing
