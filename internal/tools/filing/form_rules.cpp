#include "internal/tools/filing/form_rules.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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
              std::string text, bool sensitive, std::vector<std::string> names = {}) {
  return formRule{
      base::mustRx(pattern), std::move(profileKey), std::move(docKeys), std::move(text), sensitive,
      std::move(names)};
}

// Every label word is matched whole ("state" is not in "Statement", "mobile" not in
// "Automobile"), as the ledger's keyword rules are. A rule that answers from the profile or
// with a document's total names the words its value is known by: a label holding any other word
// than those, words that point at the user and filler words asks for something else.
std::vector<formRule> buildFormRules() {
  std::vector<formRule> r;
  r.reserve(15);
  r.push_back(rule(R"((?i)\bname\b)", "name", {}, "name / full name / applicant name", false,
                   {"name", "full", "legal", "first", "last"}));
  r.push_back(
      rule(R"((?i)\be-?mail\b)", "email", {"email"}, "email", false, {"email", "e-mail", "mail", "address"}));
  // "Phone" may stand anywhere in the label ("Home phone"): the words beside it decide.
  r.push_back(
      rule(R"((?i)\bphone\b|\btelephone\b|\bmobile\b)", "phone", {"phone"}, "phone / telephone", false,
           {"phone", "telephone", "tel", "mobile", "cell", "number", "no", "daytime", "evening", "primary"}));
  r.push_back(rule(R"((?i)^street\b|\baddress\s*line\s*1\b|\baddress\b)", "address.street", {},
                   "street / address line 1", false,
                   {"street", "address", "line", "1", "mailing", "postal", "residential", "residence"}));
  // A label that asks for the city, state and ZIP code in one field gets them in one answer.
  r.push_back(rule(
      R"((?i)\b(?:city|town)\b.*\b(?:state|province|zip|postal)\b|\b(?:state|province)\b.*\b(?:zip|postal)\b)",
      std::string(kCombinedAddressKey), {}, "city, state and ZIP code", false,
      {"city", "town", "state", "province", "zip", "postal", "code", "postcode"}));
  r.push_back(rule(R"((?i)^city\b|^town\b)", "address.city", {}, "city", false, {"city", "town"}));
  r.push_back(rule(R"((?i)^state\b|\bprovince\b)", "address.state", {}, "state / province", false,
                   {"state", "province"}));
  r.push_back(rule(R"((?i)^zip\b|\bpostal\b)", "address.postal_code", {}, "zip / postal code", false,
                   {"zip", "postal", "code", "postcode", "zipcode"}));
  r.push_back(rule(R"((?i)\bdate\s+of\s+birth\b|\bbirth\s*date\b|\bdob\b)", "birth_date", {},
                   "date of birth / DOB", false, {"date", "birth", "dob", "birthdate"}));
  r.push_back(rule(R"((?i)\bemployer\b|\bcompany\s+name\b)", "employer", {"vendor"}, "employer", false,
                   {"employer", "company", "name"}));
  r.push_back(
      rule(R"((?i)^invoice\s*(#|no\b\.?|number\b))", "", {"invoice_number"}, "invoice number", false));
  r.push_back(rule(R"((?i)^invoice\s+date\b)", "", {"date"}, "invoice date", false));
  // A document's total goes only where the label asks for a sum of money, never a count
  // ("Total number of dependents", "Total pages attached").
  r.push_back(rule(R"((?i)^total\b|^amount\s+due\b)", "", {"total"}, "total / amount due", false,
                   {"total",   "amount",  "due",  "balance", "grand", "sum",    "owed",  "cost", "price",
                    "charges", "payment", "paid", "usd",     "eur",   "gbp",    "inr",   "cad",  "aud",
                    "jpy",     "chf",     "rs",   "dollars", "euros", "pounds", "rupees"}));
  r.push_back(rule(R"((?i)\bsocial\s+security\b|\bssn\b|\bnational\s+id\b)", "ssn", {},
                   "social security / national ID (sensitive)", true,
                   {"social", "security", "number", "no", "ssn", "national", "id"}));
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

// The words of a label, lower-cased: runs of letters, digits, hyphens and apostrophes, with a
// possessive "'s" dropped ("Applicant's" is "applicant"); "co-applicant" stays one word.
std::vector<std::string> labelWords(std::string_view label) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    for (std::string_view s : {"'s", "\u2019s", "'", "\u2019"}) {
      if (word.size() > s.size() && word.ends_with(s)) {
        word.resize(word.size() - s.size());
        break;
      }
    }
    while (!word.empty() && word.back() == '-') word.pop_back();
    if (!word.empty()) out.push_back(platform::unicode::ToLower(word));
    word.clear();
  };
  for (size_t i = 0; i < label.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(label[i]);
    bool inWord = std::isalnum(c) != 0 || c >= 0x80 || c == '\'' || (c == '-' && !word.empty());
    // A typographic apostrophe (U+2019) is three bytes beyond ASCII, so it already stays inside.
    if (inWord) {
      word.push_back(static_cast<char>(c));
    } else {
      flush();
    }
  }
  flush();
  return out;
}

// Words that point at the user, and words that only join a label's others.
bool pointsAtUser(std::string_view w) {
  for (std::string_view u : {"your", "applicant", "my", "own", "current", "home"}) {
    if (w == u) return true;
  }
  return false;
}

bool fillerWord(std::string_view w) {
  for (std::string_view f :
       {"of", "or", "and", "the", "a", "an", "for", "please", "enter", "print", "here"}) {
    if (w == f) return true;
  }
  return false;
}

// A part in brackets that only says how to write the value ("(MM/DD/YYYY)", "(include area
// code)", "[print]") is no part of what the label asks for.
std::string withoutFormatHints(std::string_view label) {
  static const std::vector<std::string_view> kHintWords = {
      "mm",        "dd",   "yy",      "yyyy",    "mmddyyyy", "ddmmyyyy", "yyyymmdd", "include",
      "including", "area", "code",    "print",   "please",   "optional", "required", "if",
      "any",       "e.g",  "eg",      "digits",  "format",   "month",    "day",      "year",
      "with",      "only", "numbers", "letters", "clearly",  "block",    "capitals"};
  std::string out;
  size_t i = 0;
  while (i < label.size()) {
    const char open = label[i];
    const char close = open == '(' ? ')' : open == '[' ? ']' : '\0';
    const size_t end = close == '\0' ? std::string_view::npos : label.find(close, i + 1);
    if (end == std::string_view::npos) {
      out += label[i++];
      continue;
    }
    const std::string_view inside = label.substr(i + 1, end - i - 1);
    bool hint = true;
    bool anyWord = false;
    for (const std::string& w : labelWords(inside)) {
      anyWord = true;
      bool digits =
          std::all_of(w.begin(), w.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
      if (!digits && std::find(kHintWords.begin(), kHintWords.end(), w) == kHintWords.end()) hint = false;
    }
    if (hint && anyWord) {
      out += ' ';
    } else {
      out.append(label.substr(i, end - i + 1));
    }
    i = end + 1;
  }
  return out;
}

// A word that names someone other than the user: a field it labels (or a part of the form it
// stands under) asks for that person's value.
bool namesAnotherPerson(std::string_view w) {
  static const std::vector<std::string_view> kOthers = {
      "co-applicant", "coapplicant", "co-borrower", "coborrower", "co-signer", "cosigner",  "spouse",
      "partner",      "husband",     "wife",        "emergency",  "landlord",  "reference", "guarantor",
      "dependent",    "dependant",   "child",       "parent",     "father",    "mother",    "guardian",
      "beneficiary",  "witness",     "preparer",    "physician",  "doctor",    "relative",  "tenant"};
  return std::find(kOthers.begin(), kOthers.end(), w) != kOthers.end();
}

// True when every word of the label is one the rule's value is known by, points at the user
// or only joins the others; a rule that names no words takes any label its pattern matched.
bool labelNamesOnly(const formRule& r, const std::vector<std::string>& words) {
  if (r.names.empty()) return true;
  for (const std::string& w : words) {
    if (pointsAtUser(w) || fillerWord(w)) continue;
    if (std::find(r.names.begin(), r.names.end(), w) == r.names.end()) return false;
  }
  return true;
}

}  // namespace

bool NamesAnotherPerson(std::string_view text) {
  const std::vector<std::string> words = labelWords(text);
  for (size_t i = 0; i < words.size(); ++i) {
    if (namesAnotherPerson(words[i])) return true;
    // "Co applicant", "Co-Applicant" split by the writer's case or a space.
    if (words[i] == "co" && i + 1 < words.size() &&
        (words[i + 1] == "applicant" || words[i + 1] == "borrower" || words[i + 1] == "signer"))
      return true;
  }
  return false;
}

const formRule* MatchFormRule(std::string_view label, bool* leftForYou, std::string* why) {
  if (leftForYou != nullptr) *leftForYou = false;
  if (why != nullptr) why->clear();
  std::string t = platform::Trimmed(label);
  if (t.empty()) return nullptr;
  const std::vector<std::string> words = labelWords(withoutFormatHints(t));
  // The first rule whose pattern matches and whose value the label names whole; a rule that
  // names no words (the invoice's own fields, the sensitive words) takes a label only when its
  // pattern is the first to match.
  std::vector<const formRule*> matched;
  for (const auto& r : formRules()) {
    if (!r.pattern.Matches(t)) continue;
    if (r.names.empty()) {
      if (matched.empty()) return &r;
      continue;
    }
    if (labelNamesOnly(r, words)) {
      if (!NamesAnotherPerson(t)) return &r;
    }
    matched.push_back(&r);
  }
  if (matched.empty()) return nullptr;
  if (leftForYou != nullptr) *leftForYou = true;
  if (why != nullptr) {
    bool covered = true;
    for (const std::string& w : words) {
      if (pointsAtUser(w) || fillerWord(w)) continue;
      covered = covered && std::any_of(matched.begin(), matched.end(), [&](const formRule* r) {
                  return std::find(r->names.begin(), r->names.end(), w) != r->names.end();
                });
    }
    *why = NamesAnotherPerson(t) ? kAnotherPersonsValue : covered ? kMoreThanOneAnswer : kNoSavedAnswerFits;
  }
  return nullptr;
}

std::string CombinedAddressAnswer(const FormProfile& p, std::string_view label) {
  bool city = false, state = false, zip = false;
  for (const std::string& w : labelWords(label)) {
    city = city || w == "city" || w == "town";
    state = state || w == "state" || w == "province";
    zip = zip || w == "zip" || w == "postal" || w == "postcode" || w == "zipcode";
  }
  const std::string c = platform::Trimmed(p.Address.City), s = platform::Trimmed(p.Address.State),
                    z = platform::Trimmed(p.Address.PostalCode);
  // Every part the label asks for, or nothing: the city alone is no answer to "City, state, ZIP".
  if ((city && c.empty()) || (state && s.empty()) || (zip && z.empty())) return "";
  std::string out = city ? c : "";
  if (state) out += (out.empty() ? "" : ", ") + s;
  if (zip) out += (out.empty() ? "" : (state ? " " : ", ")) + z;
  return out;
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
