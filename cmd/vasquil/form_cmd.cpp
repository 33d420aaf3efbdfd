// The `form` command: lists a PDF form's fields, prints the fill plan (text or JSON) and, with
// --apply, writes the filled copy beside the form at once.
#include <cstdio>
#include <string>
#include <string_view>

#include "cmd/vasquil/console.h"
#include "cmd/vasquil/flags.h"
#include "cmd/vasquil/runners.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/filing/form_rules.h"
#include "internal/tools/filing/formfill.h"

namespace vasquil {
namespace {

// A file the form library cannot read (`path` given while it is being read) is said as the screen
// says it; other failures keep their own words.
int failForm(const platform::Error& e, const std::string& path = {}) {
  if (!path.empty() && platform::Is(e, platform::ErrorKind::kPDFForm)) {
    writeErr("form: " + path + " is not a PDF Corvalen can read; name the PDF of the form\n");
  } else if (!path.empty() && platform::Is(e, platform::ErrorKind::kLocked)) {
    writeErr("form: " + path + " cannot be read. " + e.message() + "\n");
  } else {
    writeErr("form: " + e.message() + "\n");
  }
  return 1;
}

int printFormFields(const std::string& path) {
  auto listing = tools::filing::ListFormFieldsPDF(path);
  if (!listing) return failForm(listing.error(), path);
  if (!listing->message.empty()) {
    writeOut(listing->message + "\n");
    return 0;
  }
  auto fields = listing->fields;
  tools::filing::SortFormFieldsForDisplay(fields);
  for (const auto& f : fields) {
    std::string shown = platform::Trimmed(f.Label);
    if (shown.empty()) shown = f.Name;
    if (shown.empty()) shown = f.ID;
    bool hidden = tools::filing::ruleSensitive(shown) || tools::filing::ruleSensitive(f.Tooltip);
    auto shownValue = [hidden](const std::string& v) -> std::string {
      if (v.empty()) return "(empty)";
      return hidden ? "(sensitive \u2014 hidden)" : v;
    };
    std::string line = f.ID + "  " + shown + "  type=" + f.Type + "  value=" + shownValue(f.CurrentValue);
    if (f.ReadOnly) line += "  read-only";
    if (f.Required) line += "  required";
    writeOut(line + "\n");
    if (!f.DefaultValue.empty()) writeOut("    default: " + shownValue(f.DefaultValue) + "\n");
    if (!f.Tooltip.empty() && f.Tooltip != shown) writeOut("    tooltip: " + f.Tooltip + "\n");
    if (!f.Options.empty()) writeOut("    options: " + f.Options + "\n");
  }
  return 0;
}

}  // namespace

int runForm(const Args& args) {
  FlagSet fs("form");
  std::string* profile =
      fs.String("profile", "", "path to your profile JSON (default: next to Corvalen settings)");
  std::string* from = fs.String("from", "", "file or folder of documents to pull answers from");
  bool* apply = fs.Bool("apply", false, "write the filled copy after you approved the plan");
  bool* asJSON = fs.Bool("json", false, "print plan as JSON");
  if (auto code = fs.Parse(args)) return *code;
  const std::string path = fs.Arg(0);
  if (path.empty()) {
    writeErr("form: PDF path required\n");
    writeErr(
        "\n  vasquil form ./application.pdf\n"
        "  vasquil form ./application.pdf --profile ~/profile.json --from ./Invoices\n"
        "  vasquil form ./application.pdf --profile ~/profile.json --from ./Invoices --apply\n");
    return 2;
  }
  // --json alone keeps the listing: it only shapes the plan.
  if (profile->empty() && from->empty() && !*apply) return printFormFields(path);

  // A profile the user names must be there: answers from no profile would look like a plan.
  if (!platform::Trimmed(*profile).empty() && !platform::FileExists(*profile)) {
    writeErr("form: the profile " + *profile +
             " does not exist; give the path of your profile JSON, or leave out --profile to use the "
             "one next to Corvalen settings\n");
    return 1;
  }
  auto plan = tools::filing::BuildFormFillPlan(path, *profile, *from);
  if (!plan) return failForm(plan.error(), path);
  if (plan->NoFields) {
    writeOut(plan->Message + "\n");
    return 0;
  }
  if (*asJSON) {
    writeOut(platform::json::Encode(plan->ToJSON(), true));
  } else {
    writeOut(tools::filing::FormatFormFillPlanText(&*plan));
  }
  if (!*apply) return 0;
  std::fflush(stdout);
  // Every row with an answer is written, sensitive ones included; conflicts have none.
  std::vector<std::string> refused;
  auto res = tools::filing::ApplyFormFillPlan(path, plan->Rows, &refused);
  if (!res && platform::Is(res.error(), platform::ErrorKind::kNothingToFill)) {
    // Not a failure of the form: there was simply no answer to put in it.
    writeErr("Nothing to fill: no field has an answer to write, so no copy was written.\n");
    // Answers a field could not take are named (they are why nothing was left to write).
    for (const auto& why : refused) writeErr("Not filled (the field cannot take the answer): " + why + "\n");
    return 0;
  }
  if (!res) return failForm(res.error());
  writeErr("Wrote " + res->OutPath + " (" +
           platform::Counted(static_cast<uint64_t>(res->FieldsWritten), "field", "fields") + ")\n");
  // The count is of answers read back from the copy; any that did not take are named.
  for (const auto& label : res->NotTaken)
    writeErr("Not filled (the form did not take the answer): " + label + "\n");
  for (const auto& label : res->ReadOnly)
    writeErr("Not filled (the form marks it read-only): " + label + "\n");
  for (const auto& why : res->Refused)
    writeErr("Not filled (the field cannot take the answer): " + why + "\n");
  for (const auto& label : res->ViewerDrawn)
    writeErr("Drawn by your PDF viewer (the form's font lacks some of its letters): " + label + "\n");
  return 0;
}

}  // namespace vasquil
