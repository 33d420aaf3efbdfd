// The PDF form library adapter (qpdf): a form's fill-in fields, the export of its values as a
// JSON "form group" (fields grouped by kind), and a fill from such a group into the bytes of a
// new PDF. The form's file is only read.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace tools::filing {

// One fill-in field. ID is the field's object number; Name its full name; Label the trimmed
// alternate name (/TU), else the trimmed name; Tooltip the alternate name untrimmed; Type
// "text", "date", "checkbox", "choice" or "radio"; CurrentValue the trimmed value (/V) and
// DefaultValue the trimmed default (/DV), each empty when unset; Options the choices joined by
// ", "; ReadOnly and Required the field's flags (bits 1 and 2): a read-only field is never
// filled. The options of a radio group, and of a
// check-box group (boxes with different on-states, of which one is chosen), are the on-states
// its widgets name; the value of either is the chosen state.
struct FormFieldDesc {
  std::string ID;
  std::string Name;
  std::string Label;
  std::string Tooltip;
  std::string Type;
  std::string CurrentValue;
  std::string DefaultValue;
  std::string Options{};
  bool ReadOnly = false;
  bool Required = false;

  // tooltip, current_value, default_value, options left out when empty, read_only and required
  // when false.
  platform::json::Value ToJSON() const;
  static platform::Result<FormFieldDesc> FromJSON(const platform::json::Value& v);
};

// Forms are read whole into memory, up to this size; a form must be a regular file.
inline constexpr size_t kMaxFormBytes = 256u << 20;

// The form's fields in page order (fields on no page last), or the library's error.
platform::Result<std::vector<FormFieldDesc>> readFormFields(const std::string& path);
// True when the error says the PDF has no form (kind kNoForm). The decision is the error's
// kind, never its words: a library's message names the file, whose path may hold any word.
bool isNoFormErr(const platform::Error& e);

// The error of a form locked with a password (kind kLocked).
inline constexpr const char* kFormLockedMessage =
    "This PDF is locked with a password. Open it, save a copy without the password, and try again.";

// The form group of a PDF: {"header": {...}, "forms": [form]} with the fields by kind; a PDF
// without AcroForm gives "forms": []. A check-box group's record carries "options" and its
// "default" and "value" as state names, like a radio group's; a plain check box's are true or
// false. Filling sets /V on the field and /AS on each of its widgets.
platform::Result<platform::json::Value> exportFormGroup(const std::string& path);
// The same for a PDF held in memory (a filled copy read back); `description` names it.
platform::Result<platform::json::Value> exportFormGroupFromBytes(std::string bytes,
                                                                 const std::string& description);
// The form's bytes opened once: its group exported, handed to `edit`, and the form filled from
// the group `edit` returns (the values of its first form set, fields found by their "id"); the
// bytes of the filled PDF. Appearances are regenerated for changed text and choice fields and
// NeedAppearances is set, so viewers show the values; a changed value holding a character
// beyond ASCII (which the appearance font cannot draw) gets no appearance, and the viewer builds
// it from the value. `description` names the form in errors
// and in the group's header.
platform::Result<std::string> fillEditedFormGroup(
    std::string bytes, const std::string& description,
    const std::function<platform::Result<platform::json::Value>(platform::json::Value group)>& edit);

}  // namespace tools::filing
