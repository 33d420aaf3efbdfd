// The PDF form library adapter (qpdf): reads a form's fields, exports its values grouped by
// field kind, and fills a form from such a group into the bytes of a new PDF. Built as the
// program's form module (vasquil-forms.so), loaded the first time a form is read, so that
// every other command starts without qpdf and its crypto libraries.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "internal/tools/filing/form_library_module.h"

// qpdf 11: use std::shared_ptr everywhere, no PointerHolder.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFAnnotationObjectHelper.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFFormFieldObjectHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"

namespace tools::filing {

namespace json = platform::json;
using platform::Error;
using platform::Result;
using platform::Status;

namespace {

// ---- The qpdf side ----------------------------------------------------------------------

// Field flags (PDF 32000-1, 12.7.3.1 and 12.7.4).
constexpr int kFlagReadOnly = 1 << 0;
constexpr int kFlagRequired = 1 << 1;
constexpr int kFlagMultiline = 1 << 12;
constexpr int kFlagRadio = 1 << 15;
constexpr int kFlagPushbutton = 1 << 16;
constexpr int kFlagCombo = 1 << 17;
constexpr int kFlagEdit = 1 << 18;
constexpr int kFlagMultiSelect = 1 << 21;

// Forms rarely hold more than a few hundred fields; this only bounds a hostile file.
constexpr size_t kMaxFields = 20000;
// Field trees are a few levels deep; naming a field walks its Parent chain and builds the name
// of every level, so a chain the file makes long costs its length squared.
constexpr int kMaxFieldDepth = 64;

// Whether the field's Parent chain is longer than kMaxFieldDepth (a loop counts only its
// length: the walk stops at an ancestor seen before).
bool tooDeep(QPDFObjectHandle oh) {
  std::set<QPDFObjGen> seen;
  for (int depth = 0; oh.getKey("/Parent").isDictionary(); depth++) {
    if (depth >= kMaxFieldDepth) return true;
    oh = oh.getKey("/Parent");
    if (oh.isIndirect() && !seen.insert(oh.getObjGen()).second) return false;
  }
  return false;
}

enum class Kind { Text, Date, CheckBox, Radio, Combo, List };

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
  std::string bytes;
  std::unique_ptr<QPDF> pdf;
  std::unique_ptr<QPDFAcroFormDocumentHelper> afdh;
  std::vector<LibField> fields;
  std::map<std::string, size_t> byID;
};

std::string objectText(QPDFObjectHandle o) {
  if (o.isString()) return o.getUTF8Value();
  if (o.isName()) {
    std::string n = o.getName();
    return n.empty() ? n : n.substr(1);
  }
  return "";
}

// The JavaScript of a format action, when the field has one (a string or a stream).
std::string formatScript(QPDFObjectHandle dict) {
  if (!dict.isDictionary()) return "";
  QPDFObjectHandle aa = dict.getKey("/AA");
  if (!aa.isDictionary()) return "";
  QPDFObjectHandle f = aa.getKey("/F");
  if (!f.isDictionary()) return "";
  QPDFObjectHandle js = f.getKey("/JS");
  if (js.isString()) return js.getUTF8Value();
  if (js.isStream()) {
    auto data = js.getStreamData(qpdf_dl_generalized);
    if (data && data->getSize() <= (1u << 20)) {
      return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    }
  }
  return "";
}

// A text field with an AFDate_Format action is a date field; its format is the quoted text of
// AFDate_FormatEx("...") when there is one.
bool dateFieldFormat(QPDFObjectHandle field, std::string* format) {
  std::string js = formatScript(field);
  auto at = js.find("AFDate_Format");
  if (at == std::string::npos) return false;
  auto q1 = js.find('"', at);
  auto paren = js.find(')', at);
  if (q1 != std::string::npos && (paren == std::string::npos || q1 < paren)) {
    auto q2 = js.find('"', q1 + 1);
    if (q2 != std::string::npos) *format = js.substr(q1 + 1, q2 - q1 - 1);
  }
  return true;
}

// The kind of a terminal field; false for fields that hold no answer (push buttons,
// signatures).
bool fieldKind(QPDFFormFieldObjectHelper& f, Kind* kind, std::string* dateFormat) {
  std::string ft = f.getFieldType();
  int flags = f.getFlags();
  if (ft == "/Sig") return false;
  if (ft == "/Btn") {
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
  form.pdf = std::make_unique<QPDF>();
  form.pdf->setSuppressWarnings(true);
  form.pdf->processMemoryFile(description.c_str(), form.bytes.data(), form.bytes.size());
  form.afdh = std::make_unique<QPDFAcroFormDocumentHelper>(*form.pdf);
  if (!form.afdh->hasAcroForm()) return;
  // A widget without a name of its own is one button (or one view) of its parent field: the
  // parent is the field a user fills. Skipped fields are remembered as SIZE_MAX.
  std::map<QPDFObjGen, size_t> seen;
  auto add = [&](QPDFFormFieldObjectHelper f, int64_t page, QPDFAnnotationObjectHelper* annot) {
    if (f.isNull()) return;
    QPDFObjectHandle oh = f.getObjectHandle();
    for (int up = 0; up < 32 && !oh.hasKey("/T") && oh.getKey("/Parent").isDictionary(); up++) {
      oh = oh.getKey("/Parent");
    }
    f = QPDFFormFieldObjectHelper(oh);
    QPDFObjGen og = oh.getObjGen();
    auto it = seen.find(og);
    size_t index = 0;
    if (it != seen.end()) {
      if (it->second == SIZE_MAX) return;
      index = it->second;
    } else {
      if (form.fields.size() >= kMaxFields) return;
      if (tooDeep(oh))
        throw std::runtime_error("form fields nested more than " + std::to_string(kMaxFieldDepth) +
                                 " levels deep");
      LibField lf;
      lf.f = f;
      if (!fieldKind(lf.f, &lf.kind, &lf.dateFormat)) {
        seen[og] = SIZE_MAX;
        return;
      }
      lf.id = og.getObj() > 0 ? std::to_string(og.getObj()) : "f" + std::to_string(form.fields.size() + 1);
      index = form.fields.size();
      seen[og] = index;
      form.byID[lf.id] = index;
      form.fields.push_back(std::move(lf));
    }
    LibField& lf = form.fields[index];
    if (page > 0 && std::find(lf.pages.begin(), lf.pages.end(), page) == lf.pages.end())
      lf.pages.push_back(page);
    if (annot != nullptr) lf.widgets.push_back(*annot);
  };
  int64_t pageNo = 0;
  for (auto& page : QPDFPageDocumentHelper(*form.pdf).getAllPages()) {
    pageNo++;
    for (auto& annot : form.afdh->getWidgetAnnotationsForPage(page)) {
      add(form.afdh->getFieldForAnnotation(annot), pageNo, &annot);
    }
  }
  size_t onPages = form.fields.size();
  for (auto& f : form.afdh->getFormFields()) add(f, 0, nullptr);
  for (size_t i = onPages; i < form.fields.size(); i++) {
    form.fields[i].widgets = form.afdh->getAnnotationsForField(form.fields[i].f);
  }
}

// Runs fn with the form opened from `bytes`; qpdf's exceptions become errors.
template <typename T, typename F>
Result<T> withForm(std::string bytes, const std::string& description, F&& fn) {
  OpenForm form;
  form.bytes = std::move(bytes);
  try {
    loadForm(form, description);
    return fn(form);
  } catch (const QPDFExc& e) {
    // A form locked with a password is said as locked, not as a file the library cannot read.
    if (e.getErrorCode() == qpdf_e_password) return Error(kFormLockedMessage, platform::ErrorKind::kLocked);
    return Error(e.what(), platform::ErrorKind::kPDFForm);
  } catch (const std::exception& e) {
    return Error(e.what(), platform::ErrorKind::kPDFForm);
  } catch (...) {
    // Nothing may unwind out of the form module through its table of calls: every failure
    // leaves it as an error.
    return Error("qpdf: unknown failure reading " + description, platform::ErrorKind::kPDFForm);
  }
}

bool checkedValue(QPDFObjectHandle v) { return v.isName() && v.getName() != "/Off"; }

// The on-states a button widget names in its normal appearances (every state but /Off),
// without the leading "/".
std::vector<std::string> widgetOnStates(QPDFObjectHandle widget) {
  std::vector<std::string> out;
  QPDFObjectHandle ap = widget.getKey("/AP");
  if (!ap.isDictionary()) return out;
  QPDFObjectHandle n = ap.getKey("/N");
  if (!n.isDictionary()) return out;
  for (const auto& key : n.getKeys()) {
    if (key != "/Off" && key.size() > 1) out.push_back(key.substr(1));
  }
  return out;
}

// One state of a button group: the on-state name its widget's appearance carries, and the
// name the form gives it (its /Opt entry, else the state name itself).
struct buttonState {
  std::string state;
  std::string shown;
};

// The states of a button field's widgets, in widget order, each once. A field whose /Opt names
// its widgets (one text per kid, in kid order: states "0", "1" shown as "Carrot", "Potato")
// shows those names; the states stay what the widgets' appearances are keyed by.
std::vector<buttonState> buttonStates(LibField& lf) {
  std::map<std::string, std::string> named;
  QPDFObjectHandle field = lf.f.getObjectHandle();
  QPDFObjectHandle opt = field.getKey("/Opt");
  if (opt.isArray()) {
    QPDFObjectHandle kids = field.getKey("/Kids");
    std::vector<QPDFObjectHandle> widgets =
        kids.isArray() ? kids.getArrayAsVector() : std::vector<QPDFObjectHandle>{field};
    if (static_cast<int>(widgets.size()) == opt.getArrayNItems()) {
      for (size_t i = 0; i < widgets.size(); ++i) {
        std::string text = objectText(opt.getArrayItem(static_cast<int>(i)));
        if (text.empty()) continue;
        for (auto& state : widgetOnStates(widgets[i])) named.emplace(state, text);
      }
    }
  }
  // A state that is a position in /Opt ("0", "1") is named by that entry, however the widgets
  // are reached: through the field's /Kids or only through the pages' /Annots.
  auto byPosition = [&opt](const std::string& state) -> std::string {
    if (!opt.isArray() || state.empty() || state.size() > 6) return "";
    int at = 0;
    for (char c : state) {
      if (c < '0' || c > '9') return "";
      at = at * 10 + (c - '0');
    }
    if (at >= opt.getArrayNItems()) return "";
    return objectText(opt.getArrayItem(at));
  };
  std::vector<buttonState> out;
  for (auto& annot : lf.widgets) {
    for (auto& name : widgetOnStates(annot.getObjectHandle())) {
      bool seen = std::any_of(out.begin(), out.end(), [&](const buttonState& b) { return b.state == name; });
      if (seen) continue;
      auto it = named.find(name);
      std::string shown = it != named.end() ? it->second : byPosition(name);
      if (shown.empty()) shown = name;
      out.push_back({std::move(name), std::move(shown)});
    }
  }
  return out;
}

// The options of a radio group or of a check-box group, as the form names them.
std::vector<std::string> radioOptions(OpenForm& form, LibField& lf) {
  std::vector<std::string> out;
  for (auto& b : buttonStates(lf)) {
    if (std::find(out.begin(), out.end(), b.shown) == out.end()) out.push_back(std::move(b.shown));
  }
  return out;
}

// The name the form shows for a state ("" stays ""), and the state an option names: the first
// state shown so, else a state of that very name; "" when there is none.
std::string shownState(LibField& lf, const std::string& state) {
  if (state.empty()) return state;
  for (auto& b : buttonStates(lf)) {
    if (b.state == state) return b.shown;
  }
  return state;
}
std::string stateNamed(LibField& lf, const std::string& option) {
  std::vector<buttonState> states = buttonStates(lf);
  for (auto& b : states) {
    if (b.shown == option) return b.state;
  }
  for (auto& b : states) {
    if (b.state == option) return b.state;
  }
  return "";
}

// A check box whose boxes name different on-states is a group: one of its states is chosen,
// like a radio button.
bool checkBoxGroup(OpenForm& form, LibField& lf) {
  return lf.kind == Kind::CheckBox && radioOptions(form, lf).size() > 1;
}

// The on-state of a value, "" for /Off or anything that is not a name.
std::string stateOf(QPDFObjectHandle v) { return checkedValue(v) ? objectText(v) : ""; }

// Turns a button field to `state` ("" for off) the way a viewer does: /V on the field itself,
// and on each widget /AS set to that state when the widget has it among its appearances, else
// to /Off. A plain check box asked to be on uses each widget's own on-state. Nothing is left
// to a library's reading of the field tree, so radio fields without kids and groups below a
// section parent are filled alike.
void setButtonState(LibField& lf, const std::string& state, bool anyOnState) {
  QPDFObjectHandle field = lf.f.getObjectHandle();
  std::string fieldState = state;
  for (auto& annot : lf.widgets) {
    QPDFObjectHandle w = annot.getObjectHandle();
    std::vector<std::string> ons = widgetOnStates(w);
    std::string as = "Off";
    if (anyOnState) {
      as = ons.empty() ? "Yes" : ons.front();
    } else if (!state.empty() && std::find(ons.begin(), ons.end(), state) != ons.end()) {
      as = state;
    }
    if (anyOnState && fieldState.empty()) fieldState = as;
    w.replaceKey("/AS", QPDFObjectHandle::newName("/" + as));
  }
  if (anyOnState && fieldState.empty()) fieldState = "Yes";
  field.replaceKey("/V",
                   QPDFObjectHandle::newName("/" + (fieldState.empty() ? std::string("Off") : fieldState)));
}

// One option of a choice field: the value written into the field and the name shown for it
// (the same text unless /Opt gives the pair [export shown]).
struct choiceOption {
  std::string exported;
  std::string shown;
};

std::vector<choiceOption> choiceOptions(LibField& lf) {
  std::vector<choiceOption> out;
  QPDFObjectHandle opt = lf.f.getInheritableFieldValue("/Opt");
  if (!opt.isArray()) return out;
  for (auto& item : opt.getArrayAsVector()) {
    if (item.isArray() && item.getArrayNItems() >= 2) {
      std::string exported = objectText(item.getArrayItem(0)), shown = objectText(item.getArrayItem(1));
      out.push_back({exported, shown.empty() ? exported : shown});
    } else if (item.isArray() && item.getArrayNItems() == 1) {
      std::string t = objectText(item.getArrayItem(0));
      out.push_back({t, t});
    } else {
      std::string t = objectText(item);
      out.push_back({t, t});
    }
  }
  return out;
}

std::vector<std::string> shownChoices(LibField& lf) {
  std::vector<std::string> out;
  for (auto& o : choiceOptions(lf)) out.push_back(o.shown);
  return out;
}

std::vector<std::string> shownChoices(LibField& lf, const std::vector<std::string>& values);

// The name shown for a value the field holds, and the value written for a shown name (a value
// that is no option's stays as it is: an editable combo box takes any text).
std::string shownChoice(LibField& lf, const std::string& value) {
  for (auto& o : choiceOptions(lf)) {
    if (o.exported == value) return o.shown;
  }
  return value;
}
std::string exportedChoice(LibField& lf, const std::string& shown) {
  std::vector<choiceOption> options = choiceOptions(lf);
  for (auto& o : options) {
    if (o.shown == shown) return o.exported;
  }
  return shown;
}

std::vector<std::string> shownChoices(LibField& lf, const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) out.push_back(shownChoice(lf, v));
  return out;
}

std::vector<std::string> choiceValues(QPDFObjectHandle v) {
  std::vector<std::string> out;
  if (v.isArray()) {
    for (auto& item : v.getArrayAsVector()) {
      std::string t = objectText(item);
      if (!t.empty()) out.push_back(t);
    }
  } else {
    std::string t = objectText(v);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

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

std::string alternateName(LibField& lf) { return objectText(lf.f.getObjectHandle().getKey("/TU")); }

FormFieldDesc describeField(OpenForm& form, LibField& lf) {
  FormFieldDesc d;
  d.ID = lf.id;
  d.Name = lf.f.getFullyQualifiedName();
  d.Tooltip = alternateName(lf);
  d.Label = platform::Trimmed(d.Tooltip).empty() ? platform::Trimmed(d.Name) : platform::Trimmed(d.Tooltip);
  std::string cur, def;
  switch (lf.kind) {
    case Kind::Text:
    case Kind::Date:
      cur = objectText(lf.f.getValue());
      def = objectText(lf.f.getDefaultValue());
      break;
    case Kind::Combo:
      cur = shownChoice(lf, objectText(lf.f.getValue()));
      def = shownChoice(lf, objectText(lf.f.getDefaultValue()));
      break;
    case Kind::CheckBox:
      if (checkBoxGroup(form, lf)) {
        cur = shownState(lf, stateOf(lf.f.getValue()));
        def = shownState(lf, stateOf(lf.f.getDefaultValue()));
        break;
      }
      cur = checkedValue(lf.f.getValue()) ? "true" : "";
      def = checkedValue(lf.f.getDefaultValue()) ? "true" : "";
      break;
    case Kind::Radio:
      cur = shownState(lf, stateOf(lf.f.getValue()));
      def = shownState(lf, stateOf(lf.f.getDefaultValue()));
      break;
    case Kind::List:
      cur = joinList(shownChoices(lf, choiceValues(lf.f.getValue())), ", ");
      def = joinList(shownChoices(lf, choiceValues(lf.f.getDefaultValue())), ", ");
      break;
  }
  switch (lf.kind) {
    case Kind::Date:
      d.Type = "date";
      break;
    case Kind::CheckBox:
      d.Type = "checkbox";
      if (checkBoxGroup(form, lf)) d.Options = joinList(radioOptions(form, lf), ", ");
      break;
    case Kind::Combo:
    case Kind::List:
      d.Type = "choice";
      d.Options = joinList(shownChoices(lf), ", ");
      break;
    case Kind::Radio:
      d.Type = "radio";
      d.Options = joinList(radioOptions(form, lf), ", ");
      break;
    default:
      d.Type = "text";
      break;
  }
  // The value is /V alone: a default (/DV) is what a reset would put back, not what the form
  // holds now, so it is listed on its own.
  d.CurrentValue = platform::Trimmed(cur);
  d.DefaultValue = platform::Trimmed(def);
  int flags = lf.f.getFlags();
  d.ReadOnly = (flags & kFlagReadOnly) != 0;
  d.Required = (flags & kFlagRequired) != 0;
  return d;
}

// A choice field whose options are written as values other than their names records those
// values beside its "options", position for position ("exports"), so an answer may name either.
void putExports(json::Value& r, LibField& lf) {
  std::vector<choiceOption> options = choiceOptions(lf);
  bool differ = std::any_of(options.begin(), options.end(),
                            [](const choiceOption& o) { return o.exported != o.shown; });
  if (!differ) return;
  std::vector<std::string> exports;
  for (auto& o : options) exports.push_back(o.exported);
  r["exports"] = stringList(exports);
}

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
      json::PutOmitEmpty(r, "default", objectText(lf.f.getDefaultValue()));
      r["value"] = objectText(lf.f.getValue());
      QPDFObjectHandle ml = lf.f.getInheritableFieldValue("/MaxLen");
      if (ml.isInteger() && ml.getIntValue() > 0) r["maxlen"] = ml.getIntValue();
      r["multiline"] = (flags & kFlagMultiline) != 0;
      break;
    }
    case Kind::Date:
      r["format"] = lf.dateFormat;
      json::PutOmitEmpty(r, "default", objectText(lf.f.getDefaultValue()));
      r["value"] = objectText(lf.f.getValue());
      break;
    case Kind::CheckBox:
      if (checkBoxGroup(form, lf)) {
        // A group records its boxes' on-states and the chosen one, as a radio group does.
        r["options"] = stringList(radioOptions(form, lf));
        json::PutOmitEmpty(r, "default", shownState(lf, stateOf(lf.f.getDefaultValue())));
        r["value"] = shownState(lf, stateOf(lf.f.getValue()));
        break;
      }
      r["default"] = checkedValue(lf.f.getDefaultValue());
      r["value"] = checkedValue(lf.f.getValue());
      break;
    case Kind::Radio:
      r["options"] = stringList(radioOptions(form, lf));
      json::PutOmitEmpty(r, "default", shownState(lf, stateOf(lf.f.getDefaultValue())));
      r["value"] = shownState(lf, stateOf(lf.f.getValue()));
      break;
    case Kind::Combo:
      r["editable"] = (flags & kFlagEdit) != 0;
      r["options"] = stringList(shownChoices(lf));
      putExports(r, lf);
      json::PutOmitEmpty(r, "default", shownChoice(lf, objectText(lf.f.getDefaultValue())));
      r["value"] = shownChoice(lf, objectText(lf.f.getValue()));
      break;
    case Kind::List:
      r["multi"] = (flags & kFlagMultiSelect) != 0;
      r["options"] = stringList(shownChoices(lf));
      putExports(r, lf);
      json::PutOmitEmpty(r, "defaults", stringList(shownChoices(lf, choiceValues(lf.f.getDefaultValue()))));
      json::PutOmitEmpty(r, "values", stringList(shownChoices(lf, choiceValues(lf.f.getValue()))));
      break;
  }
  r["locked"] = (flags & kFlagReadOnly) != 0;
  return r;
}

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
    if (info.isDictionary()) json::PutOmitEmpty(h, key, objectText(info.getKey(name)));
  }
  return h;
}

json::Value exportGroup(OpenForm& form, const std::string& source) {
  json::Value g = json::Value::object();
  g["header"] = groupHeader(form, source);
  json::Value forms = json::Value::array();
  if (!form.fields.empty()) {
    json::Value f = json::Value::object();
    std::map<std::string, json::Value> lists;
    std::set<int64_t> pages;
    for (auto& lf : form.fields) {
      lists[groupKey(lf.kind)].push_back(fieldRecord(form, lf));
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
  const json::Value* v = json::Field(rec, lf.kind == Kind::List ? "values" : "value");
  switch (lf.kind) {
    case Kind::Text:
    case Kind::Date:
    case Kind::Combo: {
      if (v == nullptr || !v->is_string()) return false;
      // A combo box's option is recorded by its name and written as its value.
      std::string want =
          lf.kind == Kind::Combo ? exportedChoice(lf, v->get<std::string>()) : v->get<std::string>();
      if (want == objectText(lf.f.getValue())) return false;
      lf.f.setV(want, false);
      return true;
    }
    case Kind::CheckBox:
      if (!checkBoxGroup(form, lf)) {
        if (v == nullptr || !v->is_boolean()) return false;
        bool want = v->get<bool>();
        if (want == checkedValue(lf.f.getValue())) return false;
        setButtonState(lf, "", want);
        return false;
      }
      [[fallthrough]];
    case Kind::Radio: {
      if (v == nullptr || !v->is_string()) return false;
      std::string want = v->get<std::string>();
      if (want == shownState(lf, stateOf(lf.f.getValue()))) return false;
      std::string state;
      if (!want.empty()) {
        // The record names the option as the form shows it; the widgets are keyed by its state.
        state = stateNamed(lf, want);
        if (state.empty()) {
          return Error(std::string(lf.kind == Kind::Radio ? "radio group " : "check-box group ") +
                       platform::Quote(lf.f.getFullyQualifiedName()) + " has no option " +
                       platform::Quote(want));
        }
      }
      setButtonState(lf, state, false);
      return false;
    }
    case Kind::List: {
      std::vector<std::string> want = jsonStrings(v);
      for (std::string& w : want) w = exportedChoice(lf, w);
      if (want == choiceValues(lf.f.getValue())) return false;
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

// True when every text of the record's value ("value", or the list of "values") is ASCII.
bool asciiOnly(const json::Value& rec) {
  auto ascii = [](const json::Value& v) {
    if (!v.is_string()) return true;
    for (unsigned char c : v.get<std::string>()) {
      if (c >= 0x80) return false;
    }
    return true;
  };
  if (const json::Value* v = json::Field(rec, "value"); v != nullptr && !ascii(*v)) return false;
  if (const json::Value* vs = json::Field(rec, "values"); vs != nullptr && vs->is_array()) {
    for (const auto& v : *vs) {
      if (!ascii(v)) return false;
    }
  }
  return true;
}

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
      // qpdf draws a value's appearance in the field's own font, which holds ASCII only: a value
      // with any other letter ("Zoë Ωμέγα") would be drawn with "?" in their place. Such a
      // field gets no appearance at all, so the viewer builds it from the value (NeedAppearances
      // below) in a font that has the letters.
      const bool drawable = asciiOnly(rec);
      for (auto& annot : lf.widgets) {
        if (!drawable) {
          annot.getObjectHandle().removeKey("/AP");
          continue;
        }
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
  QPDFWriter w(*form.pdf);
  w.setOutputMemory();
  w.write();
  auto buf = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

Result<std::vector<FormFieldDesc>> listFields(OpenForm& form) {
  if (!form.afdh->hasAcroForm()) return Error("pdf has no AcroForm", platform::ErrorKind::kNoForm);
  std::vector<FormFieldDesc> out;
  for (auto& lf : form.fields) out.push_back(describeField(form, lf));
  return out;
}

// ---- The module's entry -------------------------------------------------------------------

Result<std::vector<FormFieldDesc>> moduleFields(std::string bytes, const std::string& description) {
  return withForm<std::vector<FormFieldDesc>>(std::move(bytes), description, listFields);
}

Result<json::Value> moduleExport(std::string bytes, const std::string& description) {
  return withForm<json::Value>(
      std::move(bytes), description,
      [&description](OpenForm& form) -> Result<json::Value> { return exportGroup(form, description); });
}

Result<std::string> moduleFillEdited(std::string bytes, const std::string& description,
                                     const std::function<Result<json::Value>(json::Value group)>& edit) {
  return withForm<std::string>(std::move(bytes), description, [&](OpenForm& form) -> Result<std::string> {
    auto group = edit(exportGroup(form, description));
    if (!group) return group.error();
    return fillForm(form, *group);
  });
}

constexpr FormLibraryModule kModule = {
    sizeof(FormLibraryModule),
    moduleFields,
    moduleExport,
    moduleFillEdited,
};

}  // namespace

}  // namespace tools::filing

extern "C" __attribute__((visibility("default"))) const tools::filing::FormLibraryModule*
corvalen_form_library() {
  return &tools::filing::kModule;
}
