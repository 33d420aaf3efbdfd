// PDF form filling: list a form's fill-in fields, plan an answer for each from the profile and
// from parsed documents, print the plan, and write a filled copy beside the form. The form
// itself is never changed: the copy goes to a new name and the form's SHA-256 is checked again
// before success is reported. The PDF work is done with qpdf, behind a JSON "form group" (the
// export of a form's fields and values, which the fill step reads back).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/tools/filing/form_library.h"
#include "internal/tools/filing/form_rules.h"

namespace tools::filing {

// Answer of a listing or plan for a PDF without fill-in fields (no AcroForm, or no fields).
inline constexpr const char* kNoFormFieldsMessage =
    "This PDF has no fill-in boxes. Corvalen can only fill forms that have them.";

// The rule a plan row shows for a field whose label looks like one of the user's own values
// but asks for another ("Co-applicant name"): no answer is planned for it.
inline constexpr const char* kLeftForYouRule = "left for you to fill";

struct FormAnswerCandidate {
  std::string Value;
  std::string Source;
};

// One value read from a document, with where it came from ("invoice.pdf page 1").
struct docAnswer {
  std::string Value;
  std::string Source;
  std::string Currency{};  // of a total: the code its document writes it in, or empty
};
using DocAnswers = std::map<std::string, std::vector<docAnswer>>;

// One plan row. Status: "empty", "filled", "sensitive" (one profile answer for a sensitive
// field), "conflict" (differing candidates, no answer chosen) or "read_only" (the form marks
// the field read-only: never answered, never filled). A field the profile answers takes the
// profile's answer, whatever the documents hold (they stay among the candidates).
struct FormFillRow {
  FormFieldDesc Field;
  std::string Answer;
  std::string Source;
  std::string Rule;
  bool Sensitive = false;
  std::string Status;
  std::vector<FormAnswerCandidate> Candidates;
  std::string Why{};  // of a field left for the user to fill: the cause, as the plan says it

  platform::json::Value ToJSON() const;  // rule, sensitive, candidates, why left out when empty
  // Reads a row as the web screen sends it back (keys matched ignoring case, unknown ignored).
  static platform::Result<FormFillRow> FromJSON(const platform::json::Value& v);
};

struct FormFillPlan {
  std::string FormPath;           // exactly as the caller passed it
  std::vector<FormFillRow> Rows;  // listing order; written as null when there are none
  bool NoFields = false;
  std::string Message;

  platform::json::Value ToJSON() const;
  // Labels of rows left without an answer ("empty", or "conflict" with a blank answer), each
  // field once (by trimmed ID, else label), in row order.
  std::vector<std::string> EmptyFieldLabels() const;
};

struct FormFillApplyResult {
  std::string OutPath;
  std::string OriginalSHA;
  std::string FilledSHA;
  int64_t FieldsWritten = 0;            // answers the filled copy holds, read back from it
  std::vector<std::string> NotTaken{};  // labels of answered fields whose value did not take
  std::vector<std::string> ReadOnly{};  // labels of answered fields left alone as read-only
  // Answered fields whose answer the field cannot take (a check box answer neither checked nor
  // unchecked, a choice that is not one of the options), each "label: "answer" why"; they are
  // left as they were and the other fields are written.
  std::vector<std::string> Refused{};
  // Labels of text and choice fields written with a character beyond ASCII: the form's font
  // cannot draw it, so the copy leaves their appearance for the PDF viewer to build.
  std::vector<std::string> ViewerDrawn{};

  platform::json::Value ToJSON() const;  // not_taken, read_only, refused, viewer_drawn left out when empty
};

// The failure of a fill that would write no answer (kind "nothing_to_fill"): no copy is made.
inline constexpr const char* kNothingToFillMessage =
    "nothing to fill: no field of the form has an answer to write, so no copy was written";

// The fields, or (fields empty) the no-fields message. Errors: the open error, or qpdf's error
// when the file is not a PDF it can read.
struct FormFieldListing {
  std::vector<FormFieldDesc> fields;
  std::string message;
};
platform::Result<FormFieldListing> ListFormFieldsPDF(const std::string& path);

// Plans an answer for every field. profilePath blank: the default profile; docsPath blank:
// no documents, else a file or a folder (its documents directly inside, in name order). A form
// without fields gives NoFields and the message, without reading profile or documents.
platform::Result<FormFillPlan> BuildFormFillPlan(const std::string& formPath, const std::string& profilePath,
                                                 const std::string& docsPath);

// The plan as text for the command line; sensitive values are never printed. Null: "".
std::string FormatFormFillPlanText(const FormFillPlan* plan);

// Writes the rows' non-blank answers (whatever their status) into a new copy beside the form,
// except into fields the form marks read-only (named in ReadOnly), then reads the copy back:
// FieldsWritten counts the answers it holds and NotTaken names the others. When no answer is
// left to write, fails with kNothingToFillMessage and writes nothing. The copy goes to
// "NAME (filled).pdf", else "NAME (2).pdf", "NAME (3).pdf"... Fails with "no form data to fill"
// for a PDF without fields, and with "original form changed on disk — aborting" when the form's
// hash changed meanwhile (the copy then stays). When `refused` is given it receives the answers
// the fields cannot take (as FormFillApplyResult::Refused holds them) on every way out, also
// when they are why nothing was left to fill.
platform::Result<FormFillApplyResult> ApplyFormFillPlan(const std::string& formPath,
                                                        const std::vector<FormFillRow>& rows,
                                                        std::vector<std::string>* refused = nullptr);

// Ascending by the lower-cased label text, byte by byte.
void SortFormFieldsForDisplay(std::vector<FormFieldDesc>& fields);

// ---- Building blocks (also used by tests) ----------------------------------------------

// Values of the parsed documents' fields by key. Unreadable documents are skipped; a missing
// path or a folder that cannot be listed is an error.
platform::Result<DocAnswers> collectDocAnswers(const std::string& docsPath, bool dropSSN);
std::string digitsOnly(std::string_view s);
// Nine digits and the word "ssn" (any case).
bool looksLikeSSN(std::string_view s);
// True when every candidate's trimmed value equals the first's (case counts).
bool allSameValue(const std::vector<FormAnswerCandidate>& cands);
// Sets the answers of the rows into one exported form (a member of "forms" of the group);
// returns the number of fields set. A check box takes the usual checked words (yes, true, 1, on,
// x, y, checked, ✓, ✔, ☑, ☒) and unchecked words (no, false, 0, off, n, unchecked, ☐); a choice
// field one of its options (case ignored). Any other answer leaves the field alone and is
// named in `refused` when given (its ID in `refusedIDs`).
int64_t applyValuesToFormData(platform::json::Value& form, const std::vector<FormFillRow>& rows,
                              std::vector<std::string>* refused = nullptr,
                              std::set<std::string>* refusedIDs = nullptr);
// Compares the values set into the exported form (`edited`) with those read back from the
// filled copy (`filledForm`): FieldsWritten counts the answered fields that hold their value,
// NotTaken names (by label) those that do not.
void countAnswersThatTook(const platform::json::Value& edited, const platform::json::Value& filledForm,
                          const std::vector<FormFillRow>& rows, FormFillApplyResult* res);
// The first free name for the filled copy (see ApplyFormFillPlan).
std::string filledOutputPath(const std::string& formPath);
// SHA-256 of the whole file, 64 lower-case hex digits.
platform::Result<std::string> fileSHA256(const std::string& path);

namespace internal {
// Two rows that take the same one of the user's saved answers under different parts of the form
// ("Person1.Phone", "Person2.Phone") are two people's: one keeps the answer (the first, or the
// one whose part says applicant or your), the others are left for the user with the cause.
void LeaveRepeatedProfileAnswers(FormFillPlan& plan);
}  // namespace internal

}  // namespace tools::filing
