/*
 * Reads the AcroForm fields of a PDF through qpdf, describes them, exports them as a JSON group,
 * fills them back from such a group, and plans and applies answers drawn from a profile and parsed
 * documents. Each library call reads the file's bytes and passes them to withForm, which runs
 * loadForm to build an OpenForm: LibField entries in page order, indexed by id. withForm then
 * hands the form to listFields, exportGroup or fillForm and turns qpdf exceptions into errors.
 * BuildFormFillPlan lists the fields, matches each label to a rule, gathers candidate answers and
 * sets a status for each row. ApplyFormFillPlan exports the group, writes the row answers into its
 * records by id, reparses it as text, fills the PDF, writes the result to a temporary file,
 * renames it without replacing anything, and finally checks that the original file's hash has not
 * changed.
 */
#include "internal/tools/formfill.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <set>

// qpdf 11: use std::shared_ptr everywhere, no PointerHolder.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFAnnotationObjectHelper.hh>
#include <qpdf/QPDFFormFieldObjectHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/unicode.h"
#include "internal/tools/registry.h"
#include "internal/tools/taxpack.h"
#include "internal/tools/universal.h"

namespace tools {

namespace json = platform::json;
using platform::Error;
using platform::Result;
using platform::Status;

namespace {

// Returns an owned copy with surrounding space removed, as TrimSpace decides; trimmed copies are
// used throughout to test for blanks and to pick labels.
std::string trim(std::string_view s) { return std::string(platform::unicode::TrimSpace(s)); }

// Builds "op path: errno text"; only ENOENT gets the "not_found" code, so callers can tell a
// missing file apart, while every other errno gets an empty code.
Error pathError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + platform::ErrnoText(err), err == ENOENT ? "not_found" : "");
}

// ---- The qpdf side ----------------------------------------------------------------------

// Field flags (PDF 32000-1, 12.7.3.1 and 12.7.4).
constexpr int kFlagReadOnly = 1 << 0;
// The spec numbers these bits from 1, so bit 13 (multiline) is 1 << 12; every constant here
// follows the same shift of one.
constexpr int kFlagMultiline = 1 << 12;
// Radio and Pushbutton are tested only on /Btn fields; Combo, Edit and MultiSelect only on /Ch
// fields.
constexpr int kFlagRadio = 1 << 15;
constexpr int kFlagPushbutton = 1 << 16;
constexpr int kFlagCombo = 1 << 17;
constexpr int kFlagEdit = 1 << 18;
constexpr int kFlagMultiSelect = 1 << 21;

// Forms rarely hold more than a few hundred fields; this only bounds a hostile file.
constexpr size_t kMaxFields = 20000;

// Date is a text field recognised by its format script; groupKey maps each kind to one export
// list.
enum class Kind { Text, Date, CheckBox, Radio, Combo, List };

// One fillable field. f is the named field a user fills, id is its object number as text or "fN",
// pages holds 1-based page numbers without repeats, and widgets holds the annotations used to draw
// it.
struct LibField {
  QPDFFormFieldObjectHelper f;
  Kind kind = Kind::Text;
  std::string id;
  std::vector<int64_t> pages;
  std::string dateFormat;
  std::vector<QPDFAnnotationObjectHelper> widgets;
};

// One PDF opened from bytes held in memory, with its fields in page order.
struct OpenForm {
  // The bytes loadForm hands to qpdf; they are kept together with the QPDF object opened from
  // them.
  std::string bytes;
  std::unique_ptr<QPDF> pdf;
  std::unique_ptr<QPDFAcroFormDocumentHelper> afdh;
  std::vector<LibField> fields;
  // Maps LibField::id to its index in fields; fillForm finds exported records through this map.
  std::map<std::string, size_t> byID;
};

// Strings become UTF-8 and names lose their leading slash, so "/Yes" gives "Yes"; any other
// object, null included, gives "".
std::string textOf(QPDFObjectHandle o) {
  if (o.isString()) return o.getUTF8Value();
  if (o.isName()) {
    std::string n = o.getName();
    return n.empty() ? n : n.substr(1);
  }
  return "";
}

// The JavaScript of a format action, when the field has one (a string or a stream).
std::string formatScript(QPDFObjectHandle dict) {
  // Follows /AA, then /F, then /JS; a missing or wrongly typed step at any point yields "".
  if (!dict.isDictionary()) return "";
  QPDFObjectHandle aa = dict.getKey("/AA");
  if (!aa.isDictionary()) return "";
  QPDFObjectHandle f = aa.getKey("/F");
  if (!f.isDictionary()) return "";
  QPDFObjectHandle js = f.getKey("/JS");
  if (js.isString()) return js.getUTF8Value();
  if (js.isStream()) {
    auto data = js.getStreamData(qpdf_dl_generalized);
    // Script streams larger than 1 MiB (1 << 20 bytes) are ignored and treated as no script.
    if (data && data->getSize() <= (1u << 20)) {
      return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    }
  }
  return "";
}

// A text field with an AFDate_Format action is a date field; its format is the quoted text of
// AFDate_FormatEx("...") when there is one.
bool dateFieldFormat(QPDFObjectHandle field, std::string* format) {
  // A quote counts only if it comes before the first ')' after the name.
  // AFDate_FormatEx("mm/dd/yyyy"); gives mm/dd/yyyy. AFDate_Format(2); finds no quote before ')',
  // so the field is still a date but format is left untouched.
  std::string js = formatScript(field);
  auto at = js.find("AFDate_Format");
  if (at == std::string::npos) return false;
  auto q1 = js.find('"', at);
  auto paren = js.find(')', at);
  if (q1 != std::string::npos && (paren == std::string::npos || q1 < paren)) {
    auto q2 = js.find('"', q1 + 1);
    // If there is no closing quote, format keeps whatever it held before.
    if (q2 != std::string::npos) *format = js.substr(q1 + 1, q2 - q1 - 1);
  }
  return true;
}

// The kind of a terminal field; false for fields that hold no answer (push buttons,
// signatures).
bool fieldKind(QPDFFormFieldObjectHelper& f, Kind* kind, std::string* dateFormat) {
  // Any type other than /Sig, /Btn or /Ch, including an empty one, falls through to Text or Date
  // at the end.
  std::string ft = f.getFieldType();
  int flags = f.getFlags();
  if (ft == "/Sig") return false;
  if (ft == "/Btn") {
    // A push button holds no value. Any other /Btn is a radio group when the radio bit is set, and
    // otherwise a checkbox.
    if (flags & kFlagPushbutton) return false;
    *kind = (flags & kFlagRadio) ? Kind::Radio : Kind::CheckBox;
    return true;
  }
  if (ft == "/Ch") {
    *kind = (flags & kFlagCombo) ? Kind::Combo : Kind::List;
    return true;
  }
  *kind = dateFieldFormat(f.getObjectHandle(), dateFormat) ? Kind::Date : Kind::Text;
  return true;
}

// Opens the PDF from its bytes and lists its fields: those with widgets on pages in page order,
// then any others. Throws qpdf's exceptions; callers catch them.
void loadForm(OpenForm& form, const std::string& description) {
  // Each call gets a fresh QPDF. Warnings are suppressed so that files qpdf can recover from still
  // load quietly.
  form.pdf = std::make_unique<QPDF>();
  form.pdf->setSuppressWarnings(true);
  // description is used only to name the file in qpdf's messages; the data itself comes from
  // form.bytes.
  form.pdf->processMemoryFile(description.c_str(), form.bytes.data(), form.bytes.size());
  form.afdh = std::make_unique<QPDFAcroFormDocumentHelper>(*form.pdf);
  // Without an AcroForm the field list stays empty; listFields reports this case with the
  // "no_form" code.
  if (!form.afdh->hasAcroForm()) return;
  // A widget without a name of its own is one button (or one view) of its parent field: the
  // parent is the field a user fills. Skipped fields are remembered as SIZE_MAX.
  std::map<QPDFObjGen, size_t> seen;
  // For each widget, add climbs to the named field, then records that field once per object, along
  // with the page and widget seen.
  auto add = [&](QPDFFormFieldObjectHelper f, int64_t page, QPDFAnnotationObjectHelper* annot) {
    if (f.isNull()) return;
    QPDFObjectHandle oh = f.getObjectHandle();
    // At most 32 levels are climbed, so a /Parent chain that loops cannot stall the load.
    for (int up = 0; up < 32 && !oh.hasKey("/T") && oh.getKey("/Parent").isDictionary(); up++) {
      oh = oh.getKey("/Parent");
    }
    f = QPDFFormFieldObjectHelper(oh);
    QPDFObjGen og = oh.getObjGen();
    auto it = seen.find(og);
    size_t index = 0;
    if (it != seen.end()) {
      // A field already found to be a push button or signature stays skipped for each of its
      // widgets.
      if (it->second == SIZE_MAX) return;
      index = it->second;
    } else {
      // Past kMaxFields, new fields are dropped without an error; fields already listed still
      // collect pages and widgets.
      if (form.fields.size() >= kMaxFields) return;
      LibField lf;
      lf.f = f;
      if (!fieldKind(lf.f, &lf.kind, &lf.dateFormat)) {
        seen[og] = SIZE_MAX;
        return;
      }
      // Object 57 gives id "57". A direct object (number 0) gets "f" plus its 1-based position, so
      // the fourth field listed becomes "f4".
      lf.id = og.getObj() > 0 ? std::to_string(og.getObj()) : "f" + std::to_string(form.fields.size() + 1);
      index = form.fields.size();
      seen[og] = index;
      form.byID[lf.id] = index;
      form.fields.push_back(std::move(lf));
    }
    LibField& lf = form.fields[index];
    // Page 0 marks the second pass, which has no page, so it is never recorded.
    if (page > 0 && std::find(lf.pages.begin(), lf.pages.end(), page) == lf.pages.end())
      lf.pages.push_back(page);
    if (annot != nullptr) lf.widgets.push_back(*annot);
  };
  int64_t pageNo = 0;
  // First pass, page by page, so fields are ordered by their first widget's page.
  for (auto& page : QPDFPageDocumentHelper(*form.pdf).getAllPages()) {
    pageNo++;
    for (auto& annot : form.afdh->getWidgetAnnotationsForPage(page)) {
      add(form.afdh->getFieldForAnnotation(annot), pageNo, &annot);
    }
  }
  // Fields appended from here on were not reached through any page's widgets.
  size_t onPages = form.fields.size();
  // Second pass with page 0 and no annotation; fields already listed gain nothing from it.
  for (auto& f : form.afdh->getFormFields()) add(f, 0, nullptr);
  for (size_t i = onPages; i < form.fields.size(); i++) {
    // Only these off-page fields take their widgets from the helper rather than from the page
    // walk.
    form.fields[i].widgets = form.afdh->getAnnotationsForField(form.fields[i].f);
  }
}

// Runs fn with the form opened from `bytes`; qpdf's exceptions become errors.
template <typename T, typename F>
Result<T> withForm(std::string bytes, const std::string& description, F&& fn) {
  // form is local, so the PDF and its bytes are freed when fn returns; a result must not point
  // into them.
  OpenForm form;
  form.bytes = std::move(bytes);
  try {
    loadForm(form, description);
    // Errors that fn returns itself pass through unchanged; only thrown exceptions are mapped to
    // the "pdf_form" code.
    return fn(form);
  } catch (const std::exception& e) {
    return Error(e.what(), "pdf_form");
  } catch (...) {
    return Error("qpdf: unknown failure reading " + description, "pdf_form");
  }
}

// A button is on when its value is a name other than /Off; a missing value or a string counts as
// off.
bool checkedValue(QPDFObjectHandle v) { return v.isName() && v.getName() != "/Off"; }

// The on-state names of a radio group's buttons, in widget order.
std::vector<std::string> radioOptions(OpenForm& form, LibField& lf) {
  // Each key of a widget's /N appearance dictionary other than /Off is an on state. Widgets with
  // {/Off,/A} and {/Off,/B} give ["A","B"]; a repeated name is kept once.
  std::vector<std::string> out;
  for (auto& annot : lf.widgets) {
    QPDFObjectHandle ap = annot.getObjectHandle().getKey("/AP");
    if (!ap.isDictionary()) continue;
    QPDFObjectHandle n = ap.getKey("/N");
    if (!n.isDictionary()) continue;
    for (const auto& key : n.getKeys()) {
      if (key == "/Off") continue;
      std::string name = key.substr(1);
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
  }
  return out;
}

// A list box's value may be a single string or an array; both become a list, with empty entries
// dropped.
std::vector<std::string> choiceValues(QPDFObjectHandle v) {
  std::vector<std::string> out;
  if (v.isArray()) {
    for (auto& item : v.getArrayAsVector()) {
      std::string t = textOf(item);
      if (!t.empty()) out.push_back(t);
    }
  } else {
    std::string t = textOf(v);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// An empty list gives "", and a single item is returned without a separator.
std::string joinList(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

json::Value stringList(const std::vector<std::string>& items) {
  json::Value a = json::Value::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// /TU is read from the field dictionary itself, not inherited from a parent.
std::string alternateName(LibField& lf) { return textOf(lf.f.getObjectHandle().getKey("/TU")); }

// Builds the flat description used by listings and plans. Label prefers the tooltip to the full
// name, and CurrentValue prefers the value to the default.
FormFieldDesc describeField(OpenForm& form, LibField& lf) {
  FormFieldDesc d;
  d.ID = lf.id;
  d.Name = lf.f.getFullyQualifiedName();
  d.Tooltip = alternateName(lf);
  d.Label = trim(d.Tooltip).empty() ? trim(d.Name) : trim(d.Tooltip);
  std::string cur, def;
  switch (lf.kind) {
    case Kind::Text:
    case Kind::Date:
    case Kind::Combo:
      cur = textOf(lf.f.getValue());
      def = textOf(lf.f.getDefaultValue());
      break;
    case Kind::CheckBox:
      // Checkboxes report "true" or "", not their on-state name.
      cur = checkedValue(lf.f.getValue()) ? "true" : "";
      def = checkedValue(lf.f.getDefaultValue()) ? "true" : "";
      break;
    case Kind::Radio:
      cur = checkedValue(lf.f.getValue()) ? textOf(lf.f.getValue()) : "";
      def = checkedValue(lf.f.getDefaultValue()) ? textOf(lf.f.getDefaultValue()) : "";
      break;
    case Kind::List:
      // A value of [(A) (B)] gives "A, B".
      cur = joinList(choiceValues(lf.f.getValue()), ", ");
      def = joinList(choiceValues(lf.f.getDefaultValue()), ", ");
      break;
  }
  switch (lf.kind) {
    case Kind::Date:
      d.Type = "date";
      break;
    case Kind::CheckBox:
      d.Type = "checkbox";
      break;
    case Kind::Combo:
    case Kind::List:
      d.Type = "choice";
      d.Options = joinList(lf.f.getChoices(), ", ");
      break;
    case Kind::Radio:
      d.Type = "radio";
      d.Options = joinList(radioOptions(form, lf), ", ");
      break;
    // Only Kind::Text reaches this branch.
    default:
      d.Type = "text";
      break;
  }
  // Both are trimmed, so a value of " " with a default of "0" gives "0".
  d.CurrentValue = trim(cur).empty() ? trim(def) : trim(cur);
  return d;
}

// One exported record, whose members depend on the kind; fillField reads "value", or "values" for
// list boxes, from records of this shape.
json::Value fieldRecord(OpenForm& form, LibField& lf) {
  json::Value r = json::Value::object();
  json::Value pages = json::Value::array();
  for (auto p : lf.pages) pages.push_back(p);
  r["pages"] = std::move(pages);
  r["id"] = lf.id;
  json::PutOmitEmpty(r, "name", lf.f.getFullyQualifiedName());
  json::PutOmitEmpty(r, "altname", alternateName(lf));
  int flags = lf.f.getFlags();
  switch (lf.kind) {
    case Kind::Text: {
      json::PutOmitEmpty(r, "default", textOf(lf.f.getDefaultValue()));
      r["value"] = textOf(lf.f.getValue());
      QPDFObjectHandle ml = lf.f.getInheritableFieldValue("/MaxLen");
      // MaxLen may come from a parent; zero, negative or non-integer values leave maxlen out.
      if (ml.isInteger() && ml.getIntValue() > 0) r["maxlen"] = ml.getIntValue();
      r["multiline"] = (flags & kFlagMultiline) != 0;
      break;
    }
    case Kind::Date:
      r["format"] = lf.dateFormat;
      json::PutOmitEmpty(r, "default", textOf(lf.f.getDefaultValue()));
      r["value"] = textOf(lf.f.getValue());
      break;
    case Kind::CheckBox:
      r["default"] = checkedValue(lf.f.getDefaultValue());
      r["value"] = checkedValue(lf.f.getValue());
      break;
    case Kind::Radio:
      r["options"] = stringList(radioOptions(form, lf));
      json::PutOmitEmpty(r, "default",
                         checkedValue(lf.f.getDefaultValue()) ? textOf(lf.f.getDefaultValue()) : "");
      r["value"] = checkedValue(lf.f.getValue()) ? textOf(lf.f.getValue()) : "";
      break;
    case Kind::Combo:
      r["editable"] = (flags & kFlagEdit) != 0;
      r["options"] = stringList(lf.f.getChoices());
      json::PutOmitEmpty(r, "default", textOf(lf.f.getDefaultValue()));
      r["value"] = textOf(lf.f.getValue());
      break;
    case Kind::List:
      r["multi"] = (flags & kFlagMultiSelect) != 0;
      r["options"] = stringList(lf.f.getChoices());
      json::PutOmitEmpty(r, "defaults", stringList(choiceValues(lf.f.getDefaultValue())));
      json::PutOmitEmpty(r, "values", stringList(choiceValues(lf.f.getValue())));
      break;
  }
  // Mirrors the read-only bit; applyValuesToFormData inserts missing values right before this
  // member.
  r["locked"] = (flags & kFlagReadOnly) != 0;
  return r;
}

// The six names here are the same list names that exportGroup, fillForm and applyValuesToFormData
// walk in a fixed order.
const char* groupKey(Kind k) {
  switch (k) {
    case Kind::Text:
      return "textfield";
    case Kind::Date:
      return "datefield";
    case Kind::CheckBox:
      return "checkbox";
    case Kind::Radio:
      return "radiobuttongroup";
    case Kind::Combo:
      return "combobox";
    default:
      return "listbox";
  }
}

// Lowercase hex, two digits per byte, so the bytes 0x0a 0xff give "0aff".
std::string hexBytes(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

json::Value groupHeader(OpenForm& form, const std::string& source) {
  json::Value h = json::Value::object();
  h["source"] = source;
  h["version"] = "qpdf " + QPDF::QPDFVersion();
  // "YYYY-MM-DD HH:MM:SS UTC" is 23 characters, well within 64.
  char when[64];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
  h["creation"] = when;
  QPDFObjectHandle trailer = form.pdf->getTrailer();
  std::vector<std::string> ids;
  QPDFObjectHandle id = trailer.getKey("/ID");
  if (id.isArray()) {
    for (auto& item : id.getArrayAsVector()) {
      // Trailer /ID strings hold binary bytes, so they are hex-encoded before going into JSON.
      if (item.isString()) ids.push_back(hexBytes(item.getStringValue()));
    }
  }
  json::PutOmitEmpty(h, "id", stringList(ids));
  QPDFObjectHandle info = trailer.getKey("/Info");
  for (const auto& [key, name] :
       std::vector<std::pair<std::string, std::string>>{{"title", "/Title"},
                                                        {"author", "/Author"},
                                                        {"creator", "/Creator"},
                                                        {"producer", "/Producer"},
                                                        {"subject", "/Subject"},
                                                        {"keywords", "/Keywords"}}) {
    // Info entries that are missing, empty or not text are left out of the header.
    if (info.isDictionary()) json::PutOmitEmpty(h, key, textOf(info.getKey(name)));
  }
  return h;
}

// The group holds at most one form; a PDF with no fields gives an empty forms array.
json::Value exportGroup(OpenForm& form, const std::string& source) {
  json::Value g = json::Value::object();
  g["header"] = groupHeader(form, source);
  json::Value forms = json::Value::array();
  if (!form.fields.empty()) {
    json::Value f = json::Value::object();
    // Records collect per list name; the fixed loop below emits the lists in a set order and skips
    // kinds with no fields.
    std::map<std::string, json::Value> lists;
    std::set<int64_t> pages;
    for (auto& lf : form.fields) {
      lists[groupKey(lf.kind)].push_back(fieldRecord(form, lf));
      // std::set merges the pages of all fields and keeps them in ascending order.
      pages.insert(lf.pages.begin(), lf.pages.end());
    }
    for (const char* key :
         {"textfield", "datefield", "checkbox", "radiobuttongroup", "combobox", "listbox"}) {
      auto it = lists.find(key);
      if (it != lists.end()) f[key] = std::move(it->second);
    }
    json::Value pl = json::Value::array();
    for (auto p : pages) pl.push_back(p);
    json::PutOmitEmpty(f, "pages", std::move(pl));
    forms.push_back(std::move(f));
  }
  g["forms"] = std::move(forms);
  return g;
}

// A null pointer or a non-array gives an empty list; non-string items are skipped.
std::vector<std::string> jsonStrings(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Sets one exported record's value into its field when it differs from what the PDF holds.
// True when a text or choice field changed (its appearance must be rebuilt).
Result<bool> fillField(OpenForm& form, LibField& lf, const json::Value& rec) {
  // A missing or wrongly typed value leaves the field alone and is not an error.
  const json::Value* v = json::Field(rec, lf.kind == Kind::List ? "values" : "value");
  switch (lf.kind) {
    case Kind::Text:
    case Kind::Date:
    case Kind::Combo: {
      if (v == nullptr || !v->is_string()) return false;
      std::string want = v->get<std::string>();
      // An unchanged value writes nothing and triggers no appearance rebuild.
      if (want == textOf(lf.f.getValue())) return false;
      lf.f.setV(want, false);
      return true;
    }
    case Kind::CheckBox: {
      if (v == nullptr || !v->is_boolean()) return false;
      bool want = v->get<bool>();
      if (want == checkedValue(lf.f.getValue())) return false;
      // Checked is written as /Yes and unchecked as /Off; the false result means fillForm rebuilds
      // no appearance for it.
      lf.f.setV(QPDFObjectHandle::newName(want ? "/Yes" : "/Off"), false);
      return false;
    }
    case Kind::Radio: {
      if (v == nullptr || !v->is_string()) return false;
      std::string want = v->get<std::string>();
      std::string have = checkedValue(lf.f.getValue()) ? textOf(lf.f.getValue()) : "";
      if (want == have) return false;
      // An empty answer turns the group off. Any other answer must be one of the widgets' on-state
      // names, or the whole fill fails.
      if (!want.empty()) {
        auto opts = radioOptions(form, lf);
        if (std::find(opts.begin(), opts.end(), want) == opts.end()) {
          return Error("radio group " + platform::Quote(lf.f.getFullyQualifiedName()) + " has no option " +
                       platform::Quote(want));
        }
      }
      // "B" becomes /B, and "" becomes /Off.
      lf.f.setV(QPDFObjectHandle::newName("/" + (want.empty() ? std::string("Off") : want)), false);
      return false;
    }
    case Kind::List: {
      std::vector<std::string> want = jsonStrings(v);
      if (want == choiceValues(lf.f.getValue())) return false;
      // No values removes /V, a single value is written as a string, and several are written as an
      // array of Unicode strings.
      if (want.empty()) {
        lf.f.getObjectHandle().removeKey("/V");
      } else if (want.size() == 1) {
        lf.f.setV(want[0], false);
      } else {
        std::vector<QPDFObjectHandle> items;
        for (const auto& s : want) items.push_back(QPDFObjectHandle::newUnicodeString(s));
        lf.f.setV(QPDFObjectHandle::newArray(items), false);
      }
      return true;
    }
  }
  return false;
}

// Uses only forms[0]. An id missing from byID, or a failing record, aborts before any output is
// produced; otherwise QPDFWriter serialises the edited PDF into memory.
Result<std::string> fillForm(OpenForm& form, const json::Value& group) {
  const json::Value* forms = json::Field(group, "forms");
  if (forms == nullptr || !forms->is_array() || forms->empty()) return Error("no form data to fill");
  const json::Value& f = (*forms)[0];
  bool needAppearances = false;
  for (const char* key : {"textfield", "datefield", "checkbox", "radiobuttongroup", "combobox", "listbox"}) {
    const json::Value* list = json::Field(f, key);
    if (list == nullptr || !list->is_array()) continue;
    for (const auto& rec : *list) {
      std::string id = json::StringField(rec, "id");
      auto it = form.byID.find(id);
      if (it == form.byID.end()) return Error("form field " + platform::Quote(id) + " not found");
      LibField& lf = form.fields[it->second];
      auto changed = fillField(form, lf, rec);
      if (!changed) return changed.error();
      if (!*changed) continue;
      needAppearances = true;
      // Failures are swallowed per widget, so one bad widget does not stop the others.
      for (auto& annot : lf.widgets) {
        try {
          lf.f.generateAppearance(annot);
        } catch (const std::exception&) {
          // Viewers rebuild it from NeedAppearances below.
        }
      }
    }
  }
  // qpdf draws ASCII only; NeedAppearances lets viewers redraw every value in its real font.
  if (needAppearances) form.afdh->setNeedAppearances(true);
  // The writer works from the object graph edited above, not from the original bytes.
  QPDFWriter w(*form.pdf);
  w.setOutputMemory();
  w.write();
  auto buf = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

// Separates a PDF with no AcroForm (an error with the "no_form" code) from one whose AcroForm has
// no fillable fields (an empty list).
Result<std::vector<FormFieldDesc>> listFields(OpenForm& form) {
  if (!form.afdh->hasAcroForm()) return Error("pdf has no AcroForm", "no_form");
  std::vector<FormFieldDesc> out;
  for (auto& lf : form.fields) out.push_back(describeField(form, lf));
  return out;
}

// ---- Output files ------------------------------------------------------------------------

// Whether anything (a dangling link included) has the name.
bool nameTaken(const std::string& path) {
  // lstat rather than stat, so a link whose target is missing still counts as taken.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Any error other than ENOENT, such as a denied search, also counts as taken, so such a name is
  // skipped.
  return errno != ENOENT;
}

// Writes the bytes under a fresh temporary name in `dir` (rw-rw-rw- less the umask), flushed.
Result<std::string> writeTemp(const std::string& dir, const std::string& base, const std::string& data) {
  // Names are random, and O_EXCL makes creation fail with EEXIST rather than open an existing
  // file.
  std::random_device rd;
  std::mt19937_64 rng(rd());
  for (int attempt = 0; attempt < 100; attempt++) {
    // A base of "w2.pdf" gives a hidden name like ".w2.pdf.tmp-" followed by up to nine random
    // digits.
    std::string tmp = platform::JoinPath(dir, "." + base + ".tmp-" + std::to_string(rng() % 1000000000ull));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      // Only a name clash moves on to another name; up to 100 names are tried.
      if (errno == EEXIST) continue;
      return pathError("open", tmp, errno);
    }
    size_t done = 0;
    int err = 0;
    while (done < data.size()) {
      // write may accept only part of the data, so the loop resumes from done; EINTR retries the
      // same write.
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += static_cast<size_t>(n);
    }
    // The data is flushed to disk before the caller renames the file into place.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
      ::unlink(tmp.c_str());
      return pathError("write", tmp, err);
    }
    return tmp;
  }
  return Error("could not create a temporary file in " + dir);
}

// Gives the SHA-256 digest as lowercase hex through hexBytes: 32 bytes become 64 characters.
std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hexBytes(std::string(reinterpret_cast<const char*>(md), len));
}

// Members of a decoded object matched to names exactly, else ignoring case.
template <typename F>
Status eachMember(const json::Value& obj, const std::vector<std::string>& names, F&& fn) {
  // An exact key match is tried across all names first, then a case-insensitive one, so "ID" maps
  // to "id". Unknown keys and null members are skipped, and the first error stops the walk.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    int idx = -1;
    for (size_t i = 0; i < names.size() && idx < 0; i++) {
      if (names[i] == it.key()) idx = static_cast<int>(i);
    }
    for (size_t i = 0; i < names.size() && idx < 0; i++) {
      if (platform::unicode::EqualFold(names[i], it.key())) idx = static_cast<int>(i);
    }
    if (idx < 0 || it.value().is_null()) continue;
    Status st = fn(idx, it.value());
    if (!st) return st;
  }
  return {};
}

// Accepts only JSON strings; field names the member in the error.
Status readText(const json::Value& v, const std::string& field, std::string* out) {
  if (!v.is_string())
    return Error("json: cannot unmarshal into Go struct field " + field + " of type string");
  *out = v.get<std::string>();
  return {};
}

}  // namespace

// ---- Records -----------------------------------------------------------------------------

json::Value FormFieldDesc::ToJSON() const {
  // id, name, label and type are always written; tooltip, current_value and options are omitted
  // when empty.
  json::Value o = json::Value::object();
  o["id"] = ID;
  o["name"] = Name;
  o["label"] = Label;
  json::PutOmitEmpty(o, "tooltip", Tooltip);
  o["type"] = Type;
  json::PutOmitEmpty(o, "current_value", CurrentValue);
  json::PutOmitEmpty(o, "options", Options);
  return o;
}

Result<FormFieldDesc> FormFieldDesc::FromJSON(const json::Value& v) {
  FormFieldDesc d;
  // JSON null decodes to an empty description rather than an error.
  if (v.is_null()) return d;
  if (!v.is_object()) return Error("json: cannot unmarshal into Go value of type tools.FormFieldDesc");
  static const std::vector<std::string> names = {"id",   "name",          "label",  "tooltip",
                                                 "type", "current_value", "options"};
  // slots must stay in the same order as names, because eachMember passes positions in names.
  std::string* slots[] = {&d.ID, &d.Name, &d.Label, &d.Tooltip, &d.Type, &d.CurrentValue, &d.Options};
  Status st = eachMember(v, names, [&](int i, const json::Value& m) {
    return readText(m, "FormFieldDesc." + names[static_cast<size_t>(i)], slots[i]);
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
  // Written only when true; a reader sees a missing member as false.
  if (Sensitive) o["sensitive"] = true;
  o["status"] = Status;
  if (!Candidates.empty()) {
    json::Value list = json::Value::array();
    for (const auto& c : Candidates) list.push_back(json::Value{{"value", c.Value}, {"source", c.Source}});
    o["candidates"] = std::move(list);
  }
  return o;
}

Result<FormFillRow> FormFillRow::FromJSON(const json::Value& v) {
  FormFillRow r;
  if (v.is_null()) return r;
  if (!v.is_object()) return Error("json: cannot unmarshal into Go value of type tools.FormFillRow");
  static const std::vector<std::string> names = {"field",     "answer", "source",    "rule",
                                                 "sensitive", "status", "candidates"};
  // Case numbers are positions in names; default covers index 6, "candidates".
  platform::Status st = eachMember(v, names, [&r](int i, const json::Value& m) -> platform::Status {
    switch (i) {
      case 0: {
        auto f = FormFieldDesc::FromJSON(m);
        if (!f) return f.error();
        r.Field = std::move(*f);
        return {};
      }
      case 1:
        return readText(m, "FormFillRow.answer", &r.Answer);
      case 2:
        return readText(m, "FormFillRow.source", &r.Source);
      case 3:
        return readText(m, "FormFillRow.rule", &r.Rule);
      case 4:
        if (!m.is_boolean())
          return Error("json: cannot unmarshal into Go struct field FormFillRow.sensitive of type bool");
        r.Sensitive = m.get<bool>();
        return {};
      case 5:
        return readText(m, "FormFillRow.status", &r.Status);
      default: {
        if (!m.is_array()) return Error("json: cannot unmarshal into Go struct field FormFillRow.candidates");
        for (const auto& c : m) {
          if (!c.is_object())
            return Error("json: cannot unmarshal into Go struct field FormFillRow.candidates");
          FormAnswerCandidate cand;
          static const std::vector<std::string> cn = {"value", "source"};
          platform::Status cs = eachMember(c, cn, [&cand](int k, const json::Value& x) {
            // Index 0 is "value" and 1 is "source".
            return readText(x, "FormAnswerCandidate", k == 0 ? &cand.Value : &cand.Source);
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
  // An empty Rows list is written as null rather than [].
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

// Open rows are "empty" ones and conflicts with a blank answer. They are deduplicated by trimmed
// ID, or by label when the ID is blank, and keep row order.
std::vector<std::string> FormFillPlan::EmptyFieldLabels() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& r : Rows) {
    bool open = r.Status == "empty" || (r.Status == "conflict" && trim(r.Answer).empty());
    if (!open) continue;
    std::string label = fieldLabelText(r.Field);
    std::string key = trim(r.Field.ID);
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
  return o;
}

// ---- Library calls -----------------------------------------------------------------------

Result<std::vector<FormFieldDesc>> readFormFields(const std::string& path) {
  // The path also serves as qpdf's name for the file in its messages.
  auto bytes = platform::ReadFile(path);
  if (!bytes) return bytes.error();
  return withForm<std::vector<FormFieldDesc>>(std::move(*bytes), path, listFields);
}

Result<json::Value> exportFormGroup(const std::string& path) {
  auto bytes = platform::ReadFile(path);
  if (!bytes) return bytes.error();
  // path is captured by reference; this is sound because withForm runs the lambda before
  // returning.
  return withForm<json::Value>(std::move(*bytes), path, [&path](OpenForm& form) -> Result<json::Value> {
    return exportGroup(form, path);
  });
}

Result<std::string> fillFormFromGroup(const std::string& path, const std::string& groupJSON) {
  auto bytes = platform::ReadFile(path);
  if (!bytes) return bytes.error();
  // The group is parsed before qpdf opens the file, so bad JSON fails first.
  auto group = json::Parse(groupJSON);
  if (!group) return group.error();
  return withForm<std::string>(std::move(*bytes), path,
                               [&group](OpenForm& form) { return fillForm(form, *group); });
}

// Matches on message text, ignoring case; "pdf has no AcroForm" from listFields matches on both
// phrases.
bool isNoFormErr(const Error& e) {
  std::string lower = platform::unicode::ToLower(e.message());
  return lower.find("no form") != std::string::npos || lower.find("acroform") != std::string::npos;
}

// A missing AcroForm and an empty field list both give kNoFormFieldsMessage with no fields; any
// other error passes through.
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

// A stable sort, so equal labels keep their page order; lowercased labels are compared byte by
// byte.
void SortFormFieldsForDisplay(std::vector<FormFieldDesc>& fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const FormFieldDesc& a, const FormFieldDesc& b) {
    return platform::unicode::ToLower(fieldLabelText(a)) < platform::unicode::ToLower(fieldLabelText(b));
  });
}

// ---- Planning ----------------------------------------------------------------------------

std::string digitsOnly(std::string_view s) {
  // Keeps only ASCII digits, so "12-3" gives "123".
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

bool looksLikeSSN(std::string_view s) {
  // Needs exactly nine digits and the text "ssn". "SSN 123-45-6789" matches, while "123-45-6789"
  // alone does not.
  return digitsOnly(s).size() == 9 && platform::unicode::ToLower(s).find("ssn") != std::string::npos;
}

bool allSameValue(const std::vector<FormAnswerCandidate>& cands) {
  // Values are compared after trimming; an empty list counts as all the same.
  if (cands.empty()) return true;
  std::string first = trim(cands[0].Value);
  for (const auto& c : cands) {
    if (trim(c.Value) != first) return false;
  }
  return true;
}

Result<DocAnswers> collectDocAnswers(const std::string& docsPath, bool dropSSN) {
  DocAnswers out;
  std::string p = trim(docsPath);
  // A blank path means no document answers, not an error.
  if (p.empty()) return out;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return pathError("stat", p, errno);
  std::vector<std::string> files;
  if (S_ISDIR(st.st_mode)) {
    auto listed = listTaxPackFiles(p, false);
    if (!listed) return listed.error();
    files = std::move(*listed);
  } else {
    files.push_back(p);
  }
  auto reg = NewRegistry();
  for (const auto& file : files) {
    auto parsed = reg->parseDocumentForTools(file, false, {});
    // Files that fail to parse, or whose status is not "ok", are skipped silently.
    if (!parsed || parsed->status != "ok") continue;
    for (const auto& [key, raw] : parsed->fields) {
      std::string v = trim(raw);
      if (v.empty()) continue;
      if (dropSSN && looksLikeSSN(v)) continue;
      // invoice_number answers are labelled by their own value, and all others by file name; both
      // always name page 1.
      std::string source =
          key == "invoice_number" ? "invoice " + v + " page 1" : platform::BaseName(file) + " page 1";
      // Answers keep file order and may repeat; BuildFormFillPlan drops pairs whose value and
      // source both match.
      out[key].push_back(docAnswer{v, source});
    }
  }
  return out;
}

Result<FormFillPlan> BuildFormFillPlan(const std::string& formPath, const std::string& profilePath,
                                       const std::string& docsPath) {
  FormFillPlan plan;
  plan.FormPath = formPath;
  auto listing = ListFormFieldsPDF(formPath);
  if (!listing) return listing.error();
  // A message means the form has no fields, so the profile and documents are not loaded.
  if (!listing->message.empty()) {
    plan.NoFields = true;
    plan.Message = listing->message;
    return plan;
  }
  auto profile = LoadFormProfile(profilePath);
  if (!profile) return profile.error();
  // SSN-like document values are dropped before any rule sees them.
  auto docs = collectDocAnswers(docsPath, true);
  if (!docs) return docs.error();
  for (const auto& field : listing->fields) {
    FormFillRow row;
    row.Field = field;
    row.Status = "empty";
    std::string label = fieldLabelText(field);
    const formRule* rule = MatchFormRule(label);
    // A field is sensitive when either its label or its matched rule says so.
    bool sensitive = ruleSensitive(label) || (rule != nullptr && rule->sensitive);
    std::vector<FormAnswerCandidate> cands;
    if (rule != nullptr && !rule->profileKey.empty()) {
      // The profile value is added first, so it becomes the first candidate whenever it exists.
      std::string v = profile->ProfileKey(rule->profileKey);
      if (!v.empty()) cands.push_back({v, sensitive ? "your profile (sensitive)" : "your profile"});
    }
    // Sensitive fields take answers only from the profile, never from documents.
    if (rule != nullptr && !sensitive) {
      for (const auto& key : rule->docKeys) {
        auto it = docs->find(key);
        if (it == docs->end()) continue;
        for (const auto& a : it->second) cands.push_back({a.Value, a.Source});
      }
    }
    for (const auto& c : cands) {
      // A candidate is dropped only when both its value and its source repeat an earlier one.
      bool repeat = std::any_of(
          row.Candidates.begin(), row.Candidates.end(),
          [&c](const FormAnswerCandidate& e) { return e.Value == c.Value && e.Source == c.Source; });
      if (!repeat) row.Candidates.push_back(c);
    }
    if (rule != nullptr) row.Rule = rule->text;
    row.Sensitive = sensitive;
    // No candidates leaves "empty". One gives "filled", or "sensitive" for a sensitive field.
    // Several equal after trimming, such as "Ann" and " Ann", give "filled" with the first;
    // differing values give "conflict" with no answer.
    if (row.Candidates.size() == 1) {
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
  return plan;
}

std::string FormatFormFillPlanText(const FormFillPlan* plan) {
  if (plan == nullptr) return "";
  // Plans without fields print only their message.
  if (plan->NoFields) return plan->Message + "\n";
  std::string out =
      "Form fill plan (nothing written until you pass --apply or press Fill on the screen):\n\n";
  for (const auto& r : plan->Rows) {
    out += "  [" + r.Field.Type + "] " + fieldLabelText(r.Field) + " (" + r.Field.ID + ")\n";
    if (!r.Rule.empty()) out += "    rule: " + r.Rule + "\n";
    if (r.Status == "empty") {
      out += "    answer: (no answer found)\n";
    } else if (r.Status == "conflict") {
      out += "    answer: (two different answers \u2014 pick one on the screen)\n";
      // Each conflicting candidate is listed with its source so one can be picked.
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
  // Ends with the deduplicated labels that still lack an answer.
  auto empty = plan->EmptyFieldLabels();
  if (!empty.empty()) {
    out += "No answer found for:\n";
    for (const auto& l : empty) out += "  - " + l + "\n";
  }
  return out;
}

// ---- Applying ----------------------------------------------------------------------------

int64_t applyValuesToFormData(json::Value& form, const std::vector<FormFillRow>& rows) {
  // Blank answers are ignored, and a later row with the same ID overrides an earlier one.
  std::map<std::string, std::string> answers;
  for (const auto& r : rows) {
    if (!trim(r.Answer).empty()) answers[r.Field.ID] = r.Answer;
  }
  // Counts the records given a value, which may be fewer than the rows supplied.
  int64_t count = 0;
  for (const char* key : {"textfield", "datefield", "checkbox", "radiobuttongroup", "combobox", "listbox"}) {
    auto list = form.find(key);
    if (list == form.end() || !list->is_array()) continue;
    for (auto& rec : *list) {
      if (!rec.is_object()) continue;
      auto it = answers.find(json::StringField(rec, "id"));
      if (it == answers.end()) continue;
      const std::string& ans = it->second;
      std::string k = key;
      json::Value value;
      std::string member = "value";
      if (k == "checkbox") {
        std::string t = trim(ans);
        // "yes" or "true" in any case, or "1", means checked; anything else means unchecked.
        value = platform::unicode::EqualFold(t, "yes") || platform::unicode::EqualFold(t, "true") || t == "1";
      } else if (k == "listbox") {
        member = "values";
        // List boxes take the answer as a single-item array under "values".
        value = json::Value::array({ans});
      } else {
        value = ans;
      }
      // An existing member is overwritten in place; a missing one forces a rebuild of the record
      // below.
      if (rec.contains(member)) {
        rec[member] = std::move(value);
      } else {
        // Keep the record's member order: the value goes right before "locked".
        json::Value copy = json::Value::object();
        // Members are copied in turn, with the value inserted just before "locked"; a record
        // without "locked" gets the value at the end.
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

// "/docs/w9.pdf" gives "/docs/w9 (filled).pdf", then "/docs/w9 (2).pdf", "(3)" and so on; a name
// without a dot has no extension.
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
    // The search stops at 100000 and returns that name whether or not it is taken.
    if (!nameTaken(cand) || n >= 100000) return cand;
  }
}

Result<std::string> fileSHA256(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) return data.error();
  return sha256Hex(*data);
}

Result<FormFillApplyResult> ApplyFormFillPlan(const std::string& formPath,
                                              const std::vector<FormFillRow>& rows) {
  // The form is read once: its hash, the export and the fill all come from the same bytes.
  auto bytes = platform::ReadFile(formPath);
  if (!bytes) return bytes.error();
  FormFillApplyResult res;
  res.OriginalSHA = sha256Hex(*bytes);
  // *bytes is copied into withForm's by-value parameter, so the bytes hashed above stay intact.
  auto filled = withForm<std::string>(*bytes, formPath, [&](OpenForm& form) -> Result<std::string> {
    json::Value group = exportGroup(form, formPath);
    json::Value& forms = group["forms"];
    if (!forms.is_array() || forms.empty()) return Error("no form data to fill");
    json::Value one = json::Value::object();
    // Only the first form is kept, alongside the header, matching what fillForm reads.
    one["header"] = group["header"];
    one["forms"] = json::Value::array({forms[0]});
    res.FieldsWritten = applyValuesToFormData(one["forms"][0], rows);
    // The fill reads the group back as text, exactly as an edited export would be read.
    auto reread = json::Parse(json::Encode(one, true));
    if (!reread) return reread.error();
    return fillForm(form, *reread);
  });
  if (!filled) return filled.error();
  std::string dir = platform::DirName(formPath);
  Result<std::string> tmp = writeTemp(dir, platform::BaseName(formPath), *filled);
  if (!tmp) return tmp.error();
  // Never replace a file: when another writer took the chosen name meanwhile, take the next.
  std::string out;
  // Each attempt recomputes the name, since filledOutputPath skips names that have been taken
  // meanwhile.
  for (int attempt = 0; attempt < 50; attempt++) {
    out = filledOutputPath(formPath);
    Status mv = platform::RenameNoReplace(*tmp, out);
    if (mv) break;
    // Any error other than "exists", or a clash on the last attempt, deletes the temporary file
    // and returns the error.
    if (!platform::Is(mv.error(), "exists") || attempt == 49) {
      ::unlink(tmp->c_str());
      return mv.error();
    }
  }
  res.OutPath = out;
  // Hashes the file read back from its final name, not the bytes in memory.
  auto outSHA = fileSHA256(out);
  if (!outSHA) return outSHA.error();
  res.FilledSHA = *outSHA;
  auto again = fileSHA256(formPath);
  if (!again) return again.error();
  // If the original differs from the bytes first read, an error is returned instead of the result,
  // and the filled file stays at out.
  if (*again != res.OriginalSHA) return Error("original form changed on disk \u2014 aborting");
  return res;
}

}  // namespace tools
