#include "internal/tools/filing/formfill.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>

#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/hash.h"
#include "internal/platform/json_kind.h"
#include "internal/platform/json_members.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/filing/running_sheet.h"
#include "internal/tools/ledger/money.h"
#include "internal/tools/ledger/taxpack.h"
#include "internal/tools/registry.h"
#include "internal/tools/universal.h"

namespace tools::filing {

namespace json = platform::json;
using platform::Error;
using platform::Result;
using platform::Status;

namespace {

// ---- Output files ------------------------------------------------------------------------

// Whether anything (a dangling link included) has the name.
bool nameTaken(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

}  // namespace

// ---- Records -----------------------------------------------------------------------------

json::Value FormFieldDesc::ToJSON() const {
  json::Value o = json::Value::object();
  o["id"] = ID;
  o["name"] = Name;
  o["label"] = Label;
  json::PutOmitEmpty(o, "tooltip", Tooltip);
  o["type"] = Type;
  json::PutOmitEmpty(o, "current_value", CurrentValue);
  json::PutOmitEmpty(o, "default_value", DefaultValue);
  json::PutOmitEmpty(o, "options", Options);
  json::PutOmitEmpty(o, "read_only", ReadOnly);
  json::PutOmitEmpty(o, "required", Required);
  return o;
}

Result<FormFieldDesc> FormFieldDesc::FromJSON(const json::Value& v) {
  FormFieldDesc d;
  if (v.is_null()) return d;
  if (!v.is_object()) return json::TypeError(v, "a field", "an object");
  static const std::vector<std::string> names = {"id",        "name",          "label",         "tooltip",
                                                 "type",      "current_value", "default_value", "options",
                                                 "read_only", "required"};
  std::string* slots[] = {&d.ID,   &d.Name,         &d.Label,        &d.Tooltip,
                          &d.Type, &d.CurrentValue, &d.DefaultValue, &d.Options};
  bool* flags[] = {&d.ReadOnly, &d.Required};
  Status st = json::EachMember(v, names, [&](int i, const json::Value& m) -> Status {
    std::string what = "\"" + names[static_cast<size_t>(i)] + "\" of a field";
    if (i >= 8) {
      if (!m.is_boolean()) return json::TypeError(m, what, "true or false");
      *flags[i - 8] = m.get<bool>();
      return {};
    }
    return json::ReadText(m, what, slots[i]);
  });
  if (!st) return st.error();
  return d;
}

json::Value FormFillRow::ToJSON() const {
  json::Value o = json::Value::object();
  o["field"] = Field.ToJSON();
  o["answer"] = Answer;
  o["source"] = Source;
  json::PutOmitEmpty(o, "rule", Rule);
  if (Sensitive) o["sensitive"] = true;
  o["status"] = Status;
  if (!Candidates.empty()) {
    json::Value list = json::Value::array();
    for (const auto& c : Candidates) list.push_back(json::Value{{"value", c.Value}, {"source", c.Source}});
    o["candidates"] = std::move(list);
  }
  json::PutOmitEmpty(o, "why", Why);
  return o;
}

Result<FormFillRow> FormFillRow::FromJSON(const json::Value& v) {
  FormFillRow r;
  if (v.is_null()) return r;
  if (!v.is_object()) return json::TypeError(v, "a row", "an object");
  static const std::vector<std::string> names = {"field",     "answer", "source",     "rule",
                                                 "sensitive", "status", "candidates", "why"};
  platform::Status st = json::EachMember(v, names, [&r](int i, const json::Value& m) -> platform::Status {
    switch (i) {
      case 0: {
        auto f = FormFieldDesc::FromJSON(m);
        if (!f) return f.error();
        r.Field = std::move(*f);
        return {};
      }
      case 1:
        return json::ReadText(m, "\"answer\" of a row", &r.Answer);
      case 2:
        return json::ReadText(m, "\"source\" of a row", &r.Source);
      case 3:
        return json::ReadText(m, "\"rule\" of a row", &r.Rule);
      case 4:
        if (!m.is_boolean()) return json::TypeError(m, "\"sensitive\" of a row", "true or false");
        r.Sensitive = m.get<bool>();
        return {};
      case 5:
        return json::ReadText(m, "\"status\" of a row", &r.Status);
      case 7:
        return json::ReadText(m, "\"why\" of a row", &r.Why);
      default: {
        if (!m.is_array()) return json::TypeError(m, "\"candidates\" of a row", "a list");
        for (const auto& c : m) {
          if (!c.is_object()) return json::TypeError(c, "each candidate", "an object");
          FormAnswerCandidate cand;
          static const std::vector<std::string> cn = {"value", "source"};
          platform::Status cs = json::EachMember(c, cn, [&cand](int k, const json::Value& x) {
            return json::ReadText(x, k == 0 ? "\"value\" of a candidate" : "\"source\" of a candidate",
                                  k == 0 ? &cand.Value : &cand.Source);
          });
          if (!cs) return cs;
          r.Candidates.push_back(std::move(cand));
        }
        return {};
      }
    }
  });
  if (!st) return st.error();
  return r;
}

json::Value FormFillPlan::ToJSON() const {
  json::Value o = json::Value::object();
  o["form_path"] = FormPath;
  if (Rows.empty()) {
    o["rows"] = nullptr;
  } else {
    json::Value rows = json::Value::array();
    for (const auto& r : Rows) rows.push_back(r.ToJSON());
    o["rows"] = std::move(rows);
  }
  if (NoFields) o["no_fields"] = true;
  json::PutOmitEmpty(o, "message", Message);
  return o;
}

std::vector<std::string> FormFillPlan::EmptyFieldLabels() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& r : Rows) {
    bool open = r.Status == "empty" || (r.Status == "conflict" && platform::Trimmed(r.Answer).empty());
    if (!open) continue;
    std::string label = fieldLabelText(r.Field);
    std::string key = platform::Trimmed(r.Field.ID);
    if (key.empty()) key = label;
    if (!seen.insert(key).second) continue;
    out.push_back(label);
  }
  return out;
}

json::Value FormFillApplyResult::ToJSON() const {
  json::Value o = json::Value::object();
  o["out_path"] = OutPath;
  o["original_sha256"] = OriginalSHA;
  o["filled_sha256"] = FilledSHA;
  o["fields_written"] = FieldsWritten;
  if (!NotTaken.empty()) o["not_taken"] = NotTaken;
  if (!ReadOnly.empty()) o["read_only"] = ReadOnly;
  if (!Refused.empty()) o["refused"] = Refused;
  if (!ViewerDrawn.empty()) o["viewer_drawn"] = ViewerDrawn;
  return o;
}

Result<FormFieldListing> ListFormFieldsPDF(const std::string& path) {
  FormFieldListing out;
  auto fields = readFormFields(path);
  if (!fields) {
    if (!isNoFormErr(fields.error())) return fields.error();
    out.message = kNoFormFieldsMessage;
    return out;
  }
  if (fields->empty()) {
    out.message = kNoFormFieldsMessage;
    return out;
  }
  out.fields = std::move(*fields);
  return out;
}

void SortFormFieldsForDisplay(std::vector<FormFieldDesc>& fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const FormFieldDesc& a, const FormFieldDesc& b) {
    return platform::unicode::ToLower(fieldLabelText(a)) < platform::unicode::ToLower(fieldLabelText(b));
  });
}

// ---- Planning ----------------------------------------------------------------------------

std::string digitsOnly(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

bool looksLikeSSN(std::string_view s) {
  return digitsOnly(s).size() == 9 && platform::unicode::ToLower(s).find("ssn") != std::string::npos;
}

bool allSameValue(const std::vector<FormAnswerCandidate>& cands) {
  if (cands.empty()) return true;
  std::string first = platform::Trimmed(cands[0].Value);
  for (const auto& c : cands) {
    if (platform::Trimmed(c.Value) != first) return false;
  }
  return true;
}

Result<DocAnswers> collectDocAnswers(const std::string& docsPath, bool dropSSN) {
  DocAnswers out;
  std::string p = platform::Trimmed(docsPath);
  if (p.empty()) return out;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return platform::PathError("stat", p, errno);
  std::vector<std::string> files;
  if (S_ISDIR(st.st_mode)) {
    auto listed = ledger::listTaxPackFiles(p, false);
    if (!listed) return listed.error();
    files = std::move(*listed);
  } else if (S_ISREG(st.st_mode)) {
    files.push_back(p);
  } else {
    // A pipe or a device would make the reader wait or read for ever.
    return Error(platform::NotARegularFileText(p, st.st_mode), platform::ErrorKind::kNotRegular);
  }
  auto reg = NewRegistry();
  for (const auto& file : files) {
    auto parsed = reg->parseDocumentForTools(file, false, {});
    if (!parsed || parsed->status != "ok") continue;
    for (const auto& [key, raw] : parsed->fields) {
      std::string v = platform::Trimmed(raw);
      if (v.empty()) continue;
      if (dropSSN && looksLikeSSN(v)) continue;
      std::string source =
          key == "invoice_number" ? "invoice " + v + " page 1" : platform::BaseName(file) + " page 1";
      std::string currency =
          key == "total" ? ledger::effectiveCurrency(v, ledger::documentRawForCurrency(*parsed)) : "";
      out[key].push_back(docAnswer{v, source, currency});
    }
  }
  return out;
}

namespace {

// The parts of a field's full name above the field itself ("CoApplicant" of
// "CoApplicant.Phone"), each with an index ("[0]") dropped and a word written in capitals
// inside it set apart ("EmergencyContact" is "Emergency Contact").
std::vector<std::string> parentParts(const std::string& fullName) {
  std::vector<std::string> parts = platform::SplitOn(fullName, ".");
  if (!parts.empty()) parts.pop_back();
  for (std::string& p : parts) {
    if (size_t b = p.find('['); b != std::string::npos) p.resize(b);
    std::string spaced;
    for (size_t i = 0; i < p.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(p[i]);
      if (i > 0 && std::isupper(c) && std::islower(static_cast<unsigned char>(p[i - 1]))) spaced += ' ';
      spaced += p[i] == '_' ? ' ' : p[i];
    }
    p = spaced;
  }
  return parts;
}

// True when a part of the form the field stands under is another person's or another party's:
// the co-applicant's, the spouse's, the emergency contact's, the employer's.
bool underAnotherParty(const std::vector<std::string>& parents) {
  for (const std::string& p : parents) {
    if (NamesAnotherPerson(p)) return true;
    for (const std::string& w : platform::SplitOn(platform::unicode::ToLower(p), " "))
      if (w == "employer" || w == "company") return true;
  }
  return false;
}

}  // namespace

namespace internal {

// Two fields that take the same one of the user's saved answers under different parts of the
// form ("Borrower.Phone" and "Borrower2.Phone") are two people's: the first keeps the answer
// (or the one whose part points at the user), the others are left for the user to fill.
void LeaveRepeatedProfileAnswers(FormFillPlan& plan) {
  std::map<std::string, std::vector<FormFillRow*>> byRule;
  for (FormFillRow& r : plan.Rows) {
    const bool fromProfile = r.Source.rfind("your profile", 0) == 0;
    if (fromProfile && (r.Status == "filled" || r.Status == "sensitive") && !r.Rule.empty())
      byRule[r.Rule].push_back(&r);
  }
  for (auto& [rule, rows] : byRule) {
    std::set<std::string> parents;
    for (FormFillRow* r : rows) parents.insert(platform::Join(parentParts(r->Field.Name), "."));
    if (rows.size() < 2 || parents.size() < 2) continue;
    FormFillRow* keep = rows.front();
    for (FormFillRow* r : rows) {
      std::string lower = platform::unicode::ToLower(platform::Join(parentParts(r->Field.Name), " "));
      if (lower.find("applicant") != std::string::npos || lower.find("your") != std::string::npos) {
        keep = r;
        break;
      }
    }
    for (FormFillRow* r : rows) {
      if (r == keep) continue;
      r->Answer.clear();
      r->Source.clear();
      r->Status = "empty";
      r->Rule = kLeftForYouRule;
      r->Why = kAnotherPersonsValue;
    }
  }
}

}  // namespace internal

Result<FormFillPlan> BuildFormFillPlan(const std::string& formPath, const std::string& profilePath,
                                       const std::string& docsPath) {
  FormFillPlan plan;
  plan.FormPath = formPath;
  auto listing = ListFormFieldsPDF(formPath);
  if (!listing) return listing.error();
  if (!listing->message.empty()) {
    plan.NoFields = true;
    plan.Message = listing->message;
    return plan;
  }
  auto profile = LoadFormProfile(profilePath);
  if (!profile) return profile.error();
  auto docs = collectDocAnswers(docsPath, true);
  if (!docs) return docs.error();
  for (const auto& field : listing->fields) {
    FormFillRow row;
    row.Field = field;
    row.Status = "empty";
    if (field.ReadOnly) {
      // The form says this field is not for the user to fill: it keeps what it holds.
      row.Status = "read_only";
      plan.Rows.push_back(std::move(row));
      continue;
    }
    std::string label = fieldLabelText(field);
    bool leftForYou = false;
    std::string why;
    const formRule* rule = MatchFormRule(label, &leftForYou, &why);
    // A short tooltip ("Name", "Phone") under a part of the form that is another person's
    // ("CoApplicant.Name") asks for that person's value: the full name is part of the label.
    if (rule != nullptr && !rule->profileKey.empty() && underAnotherParty(parentParts(field.Name))) {
      rule = nullptr;
      leftForYou = true;
      why = kAnotherPersonsValue;
    }
    bool sensitive = ruleSensitive(label) || (rule != nullptr && rule->sensitive);
    std::vector<FormAnswerCandidate> cands;
    if (rule != nullptr && !rule->profileKey.empty()) {
      std::string v = rule->profileKey == kCombinedAddressKey ? CombinedAddressAnswer(*profile, label)
                                                              : profile->ProfileKey(rule->profileKey);
      if (!v.empty()) cands.push_back({v, sensitive ? "your profile (sensitive)" : "your profile"});
    }
    if (rule != nullptr && !sensitive) {
      // A label that names a currency ("Total (EUR)") takes only a total written in it.
      const std::string labelCurrency = ledger::detectCurrency(label);
      bool otherCurrency = false;
      for (const auto& key : rule->docKeys) {
        auto it = docs->find(key);
        if (it == docs->end()) continue;
        for (const auto& a : it->second) {
          if (key == "total" && !labelCurrency.empty() && a.Currency != labelCurrency) {
            otherCurrency = true;
            continue;
          }
          cands.push_back({a.Value, a.Source});
        }
      }
      if (otherCurrency && cands.empty()) why = kOtherCurrency;
    }
    for (const auto& c : cands) {
      bool repeat = std::any_of(
          row.Candidates.begin(), row.Candidates.end(),
          [&c](const FormAnswerCandidate& e) { return e.Value == c.Value && e.Source == c.Source; });
      if (!repeat) row.Candidates.push_back(c);
    }
    if (rule != nullptr) row.Rule = rule->text;
    // A label that looks like one of the user's own values but asks for more (another person's,
    // a count, a part of a combined answer) is said, so the user knows it was not overlooked.
    if (leftForYou) row.Rule = kLeftForYouRule;
    row.Why = why;
    row.Sensitive = sensitive;
    // A field the profile answers is the user's own (e-mail, phone, employer...): the saved
    // answer wins over values found in documents, which are a vendor's or a sender's details
    // more often than the user's. The document values stay listed as candidates.
    bool profileAnswer = !row.Candidates.empty() && row.Candidates[0].Source.rfind("your profile", 0) == 0;
    if (profileAnswer) {
      row.Answer = row.Candidates[0].Value;
      row.Source = row.Candidates[0].Source;
      row.Status = sensitive ? "sensitive" : "filled";
    } else if (row.Candidates.size() == 1) {
      row.Answer = row.Candidates[0].Value;
      row.Source = row.Candidates[0].Source;
      row.Status = sensitive ? "sensitive" : "filled";
    } else if (row.Candidates.size() > 1) {
      if (allSameValue(row.Candidates)) {
        row.Answer = row.Candidates[0].Value;
        row.Source = row.Candidates[0].Source;
        row.Status = "filled";
      } else {
        row.Status = "conflict";
      }
    }
    plan.Rows.push_back(std::move(row));
  }
  internal::LeaveRepeatedProfileAnswers(plan);
  return plan;
}

std::string FormatFormFillPlanText(const FormFillPlan* plan) {
  if (plan == nullptr) return "";
  if (plan->NoFields) return plan->Message + "\n";
  std::string out =
      "Form fill plan (nothing written until you pass --apply or press Fill on the screen):\n\n";
  for (const auto& r : plan->Rows) {
    out += "  [" + r.Field.Type + "] " + fieldLabelText(r.Field) + " (" + r.Field.ID + ")\n";
    if (!r.Rule.empty()) out += "    rule: " + r.Rule + "\n";
    if (r.Status == "read_only") {
      out += "    answer: (read-only field \u2014 not filled, it keeps what the form holds)\n";
    } else if (r.Status == "empty" && r.Rule == kLeftForYouRule) {
      out += std::string("    answer: (left for you to fill: ") +
             (r.Why.empty() ? kMoreThanOneAnswer : r.Why) + ")\n";
    } else if (r.Status == "empty" && !r.Why.empty()) {
      out += "    answer: (no answer: " + r.Why + ")\n";
    } else if (r.Status == "empty") {
      out += "    answer: (no answer found)\n";
    } else if (r.Status == "conflict") {
      out += "    answer: (two different answers \u2014 pick one on the screen)\n";
      for (const auto& c : r.Candidates)
        out += "      \u2022 " + platform::Quote(c.Value) + " from " + c.Source + "\n";
    } else if (r.Status == "sensitive") {
      out += "    answer: (from your profile \u2014 sensitive)\n";
      out += "    source: " + r.Source + "\n";
    } else {
      out += "    answer: " + platform::Quote(r.Answer) + "\n";
      out += "    source: " + r.Source + "\n";
    }
    out += "\n";
  }
  std::set<std::string> left;
  for (const auto& r : plan->Rows) {
    if (r.Status == "empty" && r.Rule == kLeftForYouRule) left.insert(fieldLabelText(r.Field));
  }
  std::vector<std::string> none, yours;
  for (const auto& l : plan->EmptyFieldLabels()) (left.count(l) != 0 ? yours : none).push_back(l);
  if (!none.empty()) {
    out += "No answer found for:\n";
    for (const auto& l : none) out += "  - " + l + "\n";
  }
  if (!yours.empty()) {
    out += "Left for you to fill:\n";
    for (const auto& l : yours) out += "  - " + l + "\n";
  }
  return out;
}

// ---- Applying ----------------------------------------------------------------------------

namespace {

// The state a check-box group takes for an answer: one of its boxes' on-states (as spelled,
// else ignoring case), "" (all off) for no, false, 0 or off, and otherwise the answer itself,
// which the fill refuses as no option of the group.
// The usual ways of saying a box is checked or unchecked.
bool checkedWord(std::string_view t) {
  for (const char* w :
       {"yes", "true", "1", "on", "x", "y", "checked", "\u2713", "\u2714", "\u2611", "\u2612"}) {
    if (platform::unicode::EqualFold(t, w)) return true;
  }
  return false;
}

bool uncheckedWord(std::string_view t) {
  for (const char* w : {"no", "false", "0", "off", "n", "unchecked", "\u2610"}) {
    if (platform::unicode::EqualFold(t, w)) return true;
  }
  return false;
}

// The state to set in a check box group for an answer: one of its options (exact, else ignoring
// case), "" for an unchecked word, the only option for a checked word; nullopt when the answer
// says none of these.
std::optional<std::string> checkBoxGroupState(const json::Value& options, const std::string& answer) {
  std::string t = platform::Trimmed(answer);
  if (options.is_array()) {
    for (const auto& o : options) {
      if (o.is_string() && o.get<std::string>() == t) return t;
    }
    for (const auto& o : options) {
      if (o.is_string() && platform::unicode::EqualFold(o.get<std::string>(), t)) return o.get<std::string>();
    }
  }
  if (uncheckedWord(t)) return std::string();
  if (checkedWord(t) && options.is_array() && options.size() == 1 && options[0].is_string())
    return options[0].get<std::string>();
  return std::nullopt;
}

// The option of a choice field the answer names (exact, else ignoring case); nullopt when the
// field lists options, is not a combo box one may type into, and the answer is none of them.
std::optional<std::string> chosenOption(const json::Value& rec, const std::string& answer) {
  // A combo box the user may type into takes any text.
  const json::Value* editable = json::Field(rec, "editable");
  if (editable != nullptr && editable->is_boolean() && editable->get<bool>()) return answer;
  const json::Value* options = json::Field(rec, "options");
  if (options == nullptr || !options->is_array() || options->empty()) return answer;
  std::string t = platform::Trimmed(answer);
  for (const auto& o : *options) {
    if (o.is_string() && o.get<std::string>() == t) return t;
  }
  for (const auto& o : *options) {
    if (o.is_string() && platform::unicode::EqualFold(o.get<std::string>(), t)) return o.get<std::string>();
  }
  // An option written as a value other than its name ("exports", position for position) is
  // also named by that value; the record keeps the option's name, which the fill writes as the value.
  const json::Value* exports = json::Field(rec, "exports");
  if (exports == nullptr || !exports->is_array() || exports->size() != options->size()) return std::nullopt;
  for (bool fold : {false, true}) {
    for (size_t i = 0; i < exports->size(); ++i) {
      const json::Value& e = (*exports)[i];
      if (!e.is_string() || !(*options)[i].is_string()) continue;
      if (fold ? platform::unicode::EqualFold(e.get<std::string>(), t) : e.get<std::string>() == t)
        return (*options)[i].get<std::string>();
    }
  }
  return std::nullopt;
}

// One field record of an exported form: its place (kind list and position), id, name and value
// member ("values" for list boxes).
struct RecordSlot {
  std::string place;
  std::string id;
  std::string name;
  json::Value value;
  bool locked = false;
};

// True for a record the form marks read-only.
bool lockedRecord(const json::Value& rec) {
  const json::Value* l = json::Field(rec, "locked");
  return l != nullptr && l->is_boolean() && l->get<bool>();
}

std::vector<RecordSlot> recordSlots(const json::Value& form) {
  std::vector<RecordSlot> out;
  if (!form.is_object()) return out;
  for (const char* key : {"textfield", "datefield", "checkbox", "radiobuttongroup", "combobox", "listbox"}) {
    const json::Value* list = json::Field(form, key);
    if (list == nullptr || !list->is_array()) continue;
    const char* member = std::string_view(key) == "listbox" ? "values" : "value";
    for (size_t i = 0; i < list->size(); i++) {
      const json::Value& rec = (*list)[i];
      if (!rec.is_object()) continue;
      const json::Value* v = json::Field(rec, member);
      out.push_back(RecordSlot{std::string(key) + "#" + std::to_string(i), json::StringField(rec, "id"),
                               json::StringField(rec, "name"), v == nullptr ? json::Value(nullptr) : *v,
                               lockedRecord(rec)});
    }
  }
  return out;
}

}  // namespace

void countAnswersThatTook(const json::Value& edited, const json::Value& filledForm,
                          const std::vector<FormFillRow>& rows, FormFillApplyResult* res) {
  std::map<std::string, const FormFillRow*> answered;
  for (const auto& r : rows) {
    if (!platform::Trimmed(r.Answer).empty()) answered[r.Field.ID] = &r;
  }
  // Writing the copy numbers its objects anew, so a field of the copy is found by its place in
  // the export (the same kind list, the same position) and must carry the same name.
  std::map<std::string, RecordSlot> want;
  for (auto& s : recordSlots(edited)) want.emplace(s.id, std::move(s));
  std::map<std::string, RecordSlot> got;
  for (auto& s : recordSlots(filledForm)) got.emplace(s.place, std::move(s));
  res->FieldsWritten = 0;
  res->NotTaken.clear();
  res->ReadOnly.clear();
  for (const auto& r : rows) {
    auto a = answered.find(r.Field.ID);
    if (a == answered.end() || a->second != &r) continue;  // blank, or a later row for the field wins
    auto w = want.find(r.Field.ID);
    if (w == want.end()) continue;  // no such field in the form: nothing was written
    if (w->second.locked) {
      // Never written: the form marks the field read-only.
      std::string label = fieldLabelText(r.Field);
      res->ReadOnly.push_back(label.empty() ? r.Field.ID : label);
      continue;
    }
    auto g = got.find(w->second.place);
    if (g != got.end() && g->second.name == w->second.name && g->second.value == w->second.value) {
      res->FieldsWritten++;
    } else {
      std::string label = fieldLabelText(r.Field);
      res->NotTaken.push_back(label.empty() ? r.Field.ID : label);
    }
  }
}

int64_t applyValuesToFormData(json::Value& form, const std::vector<FormFillRow>& rows,
                              std::vector<std::string>* refused, std::set<std::string>* refusedIDs) {
  std::map<std::string, const FormFillRow*> answers;
  for (const auto& r : rows) {
    if (!platform::Trimmed(r.Answer).empty()) answers[r.Field.ID] = &r;
  }
  // An answer the field cannot take is named and left out; the other fields are still written.
  auto refuse = [&](const FormFillRow& row, const std::string& why) {
    if (refusedIDs != nullptr) refusedIDs->insert(row.Field.ID);
    if (refused != nullptr) {
      std::string label = fieldLabelText(row.Field);
      refused->push_back(fmt::format("{}: {} {}", label.empty() ? row.Field.ID : label,
                                     platform::Quote(platform::Trimmed(row.Answer)), why));
    }
  };
  int64_t count = 0;
  for (const char* key : {"textfield", "datefield", "checkbox", "radiobuttongroup", "combobox", "listbox"}) {
    auto list = form.find(key);
    if (list == form.end() || !list->is_array()) continue;
    for (auto& rec : *list) {
      if (!rec.is_object() || lockedRecord(rec)) continue;  // a read-only field keeps its value
      auto it = answers.find(json::StringField(rec, "id"));
      if (it == answers.end()) continue;
      const std::string& ans = it->second->Answer;
      std::string k = key;
      json::Value value;
      std::string member = "value";
      if (k == "checkbox" && rec.contains("options")) {
        auto state = checkBoxGroupState(rec["options"], ans);
        if (!state) {
          refuse(*it->second, "is neither an option of the box nor a checked or unchecked answer");
          continue;
        }
        value = *state;
      } else if (k == "checkbox") {
        std::string t = platform::Trimmed(ans);
        if (!checkedWord(t) && !uncheckedWord(t)) {
          refuse(*it->second, "is neither a checked nor an unchecked answer");
          continue;
        }
        value = checkedWord(t);
      } else if (k == "radiobuttongroup" || k == "combobox" || k == "listbox") {
        auto option = chosenOption(rec, ans);
        if (!option) {
          refuse(*it->second, "is not one of the field's options");
          continue;
        }
        if (k == "listbox") {
          member = "values";
          value = json::Value::array({*option});
        } else {
          value = *option;
        }
      } else {
        // A text field's /MaxLen (a comb's cells included) is the most characters it takes: a
        // longer answer is refused by name, never written past the form's own limit.
        const json::Value* maxLen = json::Field(rec, "maxlen");
        size_t chars = platform::unicode::RuneCount(ans);
        if (maxLen != nullptr && maxLen->is_number_integer() && maxLen->get<int64_t>() > 0 &&
            chars > static_cast<size_t>(maxLen->get<int64_t>())) {
          refuse(*it->second, fmt::format("is {} characters long; the field takes at most {}", chars,
                                          maxLen->get<int64_t>()));
          continue;
        }
        value = ans;
      }
      if (rec.contains(member)) {
        rec[member] = std::move(value);
      } else {
        // Keep the record's member order: the value goes right before "locked".
        json::Value copy = json::Value::object();
        for (auto m = rec.begin(); m != rec.end(); ++m) {
          if (m.key() == "locked") copy[member] = value;
          copy[m.key()] = m.value();
        }
        if (!copy.contains(member)) copy[member] = value;
        rec = std::move(copy);
      }
      count++;
    }
  }
  return count;
}

std::string filledOutputPath(const std::string& formPath) {
  auto slash = formPath.find_last_of('/');
  std::string dir = slash == std::string::npos ? "" : formPath.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? formPath : formPath.substr(slash + 1);
  auto dot = name.find_last_of('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  std::string stem = name.substr(0, name.size() - ext.size());
  std::string first = dir + stem + " (filled)" + ext;
  if (!nameTaken(first)) return first;
  for (int64_t n = 2;; n++) {
    std::string cand = dir + stem + " (" + std::to_string(n) + ")" + ext;
    if (!nameTaken(cand) || n >= 100000) return cand;
  }
}

Result<std::string> fileSHA256(const std::string& path) {
  return platform::FileSHA256Hex(path, kMaxFormBytes);
}

Result<FormFillApplyResult> ApplyFormFillPlan(const std::string& formPath,
                                              const std::vector<FormFillRow>& rows,
                                              std::vector<std::string>* refused) {
  if (refused != nullptr) refused->clear();
  // The form is read once: its hash, the export and the fill all come from the same bytes.
  auto bytes = platform::ReadRegularFile(formPath, kMaxFormBytes);
  if (!bytes) return bytes.error();
  FormFillApplyResult res;
  res.OriginalSHA = platform::SHA256Hex(*bytes);
  json::Value edited;
  std::set<std::string> refusedIDs;
  auto filled = fillEditedFormGroup(*bytes, formPath, [&](json::Value group) -> Result<json::Value> {
    json::Value& forms = group["forms"];
    if (!forms.is_array() || forms.empty()) return Error("no form data to fill");
    json::Value one = json::Value::object();
    one["header"] = group["header"];
    one["forms"] = json::Value::array({forms[0]});
    // No copy is written when it would hold nothing new: "(filled)" would name an empty copy.
    int64_t set = applyValuesToFormData(one["forms"][0], rows, &res.Refused, &refusedIDs);
    if (refused != nullptr) *refused = res.Refused;
    if (set == 0) {
      if (res.Refused.empty()) return Error(kNothingToFillMessage, platform::ErrorKind::kNothingToFill);
      return Error(fmt::format("{}; refused: {}", kNothingToFillMessage, platform::Join(res.Refused, "; ")),
                   platform::ErrorKind::kNothingToFill);
    }
    edited = one["forms"][0];
    // The fill reads the group back as text, exactly as an edited export would be read.
    return json::Parse(json::Encode(one, true));
  });
  if (!filled) return filled.error();
  // Read the copy back: only answers whose value the copy now holds count as written.
  auto back = exportFormGroupFromBytes(*filled, formPath);
  if (!back) return back.error();
  const json::Value* backForms = json::Field(*back, "forms");
  // Text and choice answers beyond ASCII: the copy leaves their appearance to the viewer.
  std::set<std::string> viewerDrawnIDs;
  for (const auto& r : rows) {
    if (refusedIDs.count(r.Field.ID) != 0 || platform::Trimmed(r.Answer).empty() || r.Field.ReadOnly)
      continue;
    if (viewerDrawnIDs.count(r.Field.ID) != 0) continue;
    if (r.Field.Type == "checkbox" || r.Field.Type == "radio") continue;
    bool ascii = std::all_of(r.Answer.begin(), r.Answer.end(), [](char c) { return (c & 0x80) == 0; });
    if (!ascii) {
      viewerDrawnIDs.insert(r.Field.ID);
      std::string label = fieldLabelText(r.Field);
      res.ViewerDrawn.push_back(label.empty() ? r.Field.ID : label);
    }
  }
  // A refused answer was never written: it is named as refused, not counted as taken.
  std::vector<FormFillRow> written;
  for (const auto& r : rows) {
    if (refusedIDs.count(r.Field.ID) == 0) written.push_back(r);
  }
  countAnswersThatTook(edited,
                       backForms != nullptr && backForms->is_array() && !backForms->empty()
                           ? (*backForms)[0]
                           : json::Value(nullptr),
                       written, &res);
  std::string dir = platform::DirName(formPath);
  // A copy that a killed earlier fill left under its temporary name goes first (ours only:
  // ".FORM.tmp-" and digits, older than this run).
  const std::string tmpPrefix = "." + platform::BaseName(formPath) + ".tmp-";
  platform::RemoveStaleFiles(dir, [&](std::string_view name) {
    if (name.size() <= tmpPrefix.size() || name.substr(0, tmpPrefix.size()) != tmpPrefix) return false;
    std::string_view rest = name.substr(tmpPrefix.size());
    return rest.size() <= 10 &&
           std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
  // The copy is written whole under a claimed temporary (which the next run of any command
  // removes should this one be killed), then renamed to a free name.
  const std::string firstOut = filledOutputPath(formPath);
  auto tmp = platform::TemporaryForANewName(firstOut);
  if (!tmp) return tmp.error();
  if (int e = platform::WriteAll(tmp->fd(), *filled); e != 0)
    return platform::PathError("write", firstOut, e);
  if (auto st = tmp->Sync(firstOut); !st) return st.error();
  // Never replace a file: when another writer took the chosen name meanwhile, take the next.
  std::string out;
  for (int attempt = 0; attempt < 50; attempt++) {
    out = attempt == 0 ? firstOut : filledOutputPath(formPath);
    Status mv = tmp->PutInPlaceNoReplace(out);
    if (mv) break;
    if (!platform::Is(mv.error(), platform::ErrorKind::kExists) || attempt == 49) return mv.error();
  }
  res.OutPath = out;
  auto outSHA = fileSHA256(out);
  if (!outSHA) return outSHA.error();
  res.FilledSHA = *outSHA;
  auto again = fileSHA256(formPath);
  if (!again) return again.error();
  if (*again != res.OriginalSHA) return Error("original form changed on disk \u2014 aborting");
  return res;
}

}  // namespace tools::filing
