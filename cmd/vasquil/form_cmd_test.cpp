// The `form` command as a user runs it: the built program in a folder of its own, with the
// workspace (and so the default profile) in a temporary place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/vasquil/testsupport.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/tools/filing/formfill.h"

namespace vasquil {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

const std::string kForms = CORVALEN_SOURCE_DIR "/internal/tools/filing/testdata/forms/";

std::string readFile(const std::string& p) { return platform::ReadFile(p).value_or(""); }

class FormCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    form_ = dir_.Join("application.pdf");
    fs::copy_file(kForms + "application.pdf", form_);
    fs::create_directories(dir_.Join("ws"));
  }
  platform::RunResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), "form");
    std::vector<std::string> env = {"CORVALEN_WORKSPACE=" + dir_.Join("ws"), "CORVALEN_PROFILE_FILE="};
    auto r = testsupport::RunVasquil(args, dir_.path(), env, std::chrono::seconds(120));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : platform::RunResult{};
  }
  platform::TempDir dir_{"form-cmd"};
  std::string form_;
};

TEST_F(FormCommand, UsageErrors) {
  auto r = Run({});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "form: PDF path required\n\n  vasquil form ./application.pdf\n"
            "  vasquil form ./application.pdf --profile ~/profile.json --from ./Invoices\n"
            "  vasquil form ./application.pdf --profile ~/profile.json --from ./Invoices --apply\n");
  auto bad = Run({"-bogus", "application.pdf"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -bogus\nUsage of form:\n  -apply\n"),
            std::string::npos);
}

// A device or a pipe named as the form or the profile is refused at once, naming it.
TEST_F(FormCommand, NamedFilesMustBeRegularFiles) {
  ASSERT_EQ(::mkfifo(dir_.Join("pipe.pdf").c_str(), 0600), 0);
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"/dev/zero"}, "form: /dev/zero is a device, not a regular file, and was not read\n"},
      {{dir_.Join("pipe.pdf")},
       "form: " + dir_.Join("pipe.pdf") + " is a pipe, not a regular file, and was not read\n"},
      {{"--profile", "/dev/zero", form_},
       "form: /dev/zero is a device, not a regular file, and was not read\n"},
      {{"--profile", dir_.Join("pipe.pdf"), form_},
       "form: " + dir_.Join("pipe.pdf") + " is a pipe, not a regular file, and was not read\n"},
  };
  for (const auto& [args, want] : cases) {
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.err, want);
  }
}

TEST_F(FormCommand, ListsFieldsSortedWithSensitiveValuesHidden) {
  // A copy with values in sensitive fields, written through the library.
  auto listing = tools::filing::ListFormFieldsPDF(form_);
  ASSERT_TRUE(listing);
  std::vector<tools::filing::FormFillRow> rows;
  for (const auto& f : listing->fields) {
    tools::filing::FormFillRow r;
    r.Field = f;
    if (f.Name == "bank") r.Answer = "12345678";
    if (f.Name == "PIN") r.Answer = "4321";
    if (f.Name == "ssn") r.Answer = "123-45-6789";
    if (f.Name == "email") r.Answer = "jane@example.org";
    rows.push_back(r);
  }
  auto filled = tools::filing::ApplyFormFillPlan(form_, rows);
  ASSERT_TRUE(filled) << filled.error().message();

  // -json alone keeps the listing.
  auto r = Run({"application (filled).pdf", "-json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Object numbers change in a written copy, so only what follows each identifier is fixed.
  const std::vector<std::string> lines = {
      "  Agree  type=checkbox  value=(empty)\n",
      "  Bank account  type=text  value=(sensitive \u2014 hidden)\n",
      "  Date of birth  type=date  value=(empty)\n",
      "  Email  type=text  value=jane@example.org\n",
      "  Favourite colour  type=choice  value=(empty)\n    options: Red, Green, Blue\n",
      "  PIN  type=text  value=4321\n",  // " pin" needs a space before it
      "  SSN  type=text  value=(sensitive \u2014 hidden)\n",
  };
  size_t at = 0;
  for (const auto& line : lines) {
    size_t pos = r.out.find(line);
    ASSERT_NE(pos, std::string::npos) << line << r.out;
    EXPECT_GT(pos, at) << line;  // sorted by label
    at = pos;
  }
  EXPECT_EQ(r.out.find("12345678"), std::string::npos);

  auto sample = Run({CORVALEN_CORPUS_DIR "/pdf-forms/qpdf-sample-form.pdf"});
  EXPECT_EQ(sample.exit_code, 0);
  // The tooltip is the shown label there, so no tooltip line follows.
  EXPECT_NE(sample.out.find("\n3  First name  type=text  value=ABC\n6  House and floor  type=text"),
            std::string::npos)
      << sample.out;
}

TEST_F(FormCommand, PlanApplyAndFailures) {
  std::ofstream(dir_.Join("ws/profile.json")) << R"({"name": "Jane Doe", "email": "jane@example.org"})";
  std::ofstream(dir_.Join("invoice.txt"))
      << "ACME SUPPLIES LTD\nInvoice Number: INV-7\nDate: 2024-03-05\nTotal: $120.00\n";
  const std::string before = readFile(form_);

  auto text = Run({"application.pdf", "--from", "invoice.txt"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("  [text] Invoice number (10)\n    rule: invoice number\n    answer: \"INV-7\"\n"
                          "    source: invoice INV-7 page 1\n"),
            std::string::npos)
      << text.out;
  EXPECT_FALSE(fs::exists(dir_.Join("application (filled).pdf")));

  auto js = Run({"--json", "--from", "invoice.txt", "application.pdf"});
  EXPECT_EQ(js.exit_code, 0);
  auto plan = json::Parse(js.out);
  ASSERT_TRUE(plan) << js.out;
  EXPECT_EQ(json::StringField(*plan, "form_path"), "application.pdf");
  EXPECT_EQ((*plan)["rows"].size(), 14u);
  EXPECT_EQ(js.out.back(), '\n');

  // --apply with the default profile alone: plan first, then the line on standard error.
  auto applied = Run({"application.pdf", "--apply"});
  EXPECT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_EQ(applied.out.rfind("Form fill plan", 0), 0u);
  EXPECT_EQ(applied.err, "Wrote application (filled).pdf (2 fields)\n");
  EXPECT_TRUE(fs::exists(dir_.Join("application (filled).pdf")));
  EXPECT_EQ(readFile(form_), before);

  // Nothing to write: the plan, the reason, and no copy.
  std::ofstream(dir_.Join("ws/profile.json")) << "{}";
  fs::copy_file(kForms + "flags.pdf", dir_.Join("flags.pdf"));
  auto nothing = Run({"flags.pdf", "--apply"});
  EXPECT_EQ(nothing.exit_code, 0) << nothing.err;
  EXPECT_EQ(nothing.err, "Nothing to fill: no field has an answer to write, so no copy was written.\n");
  EXPECT_FALSE(fs::exists(dir_.Join("flags (filled).pdf")));
  // The listing gives the value, not the default, and the read-only and required flags.
  auto flags = Run({"flags.pdf"});
  EXPECT_EQ(flags.exit_code, 0) << flags.err;
  EXPECT_EQ(flags.out,
            "7  Email  type=text  value=office@example.org  read-only\n"
            "9  Full name  type=text  value=(empty)\n"
            "8  Phone  type=text  value=(empty)  required\n"
            "6  Quantity  type=text  value=(empty)\n    default: 150\n");
  // With answers, the read-only field is left alone and said so.
  std::ofstream(dir_.Join("ws/profile.json")) << R"({"email": "me@home.example", "phone": "555 0100"})";
  auto some = Run({"flags.pdf", "--apply"});
  EXPECT_EQ(some.exit_code, 0) << some.err;
  EXPECT_NE(some.out.find("  [text] Email (7)\n    answer: (read-only field"), std::string::npos) << some.out;
  EXPECT_EQ(some.err, "Wrote flags (filled).pdf (1 field)\n");
  auto filled = tools::filing::ListFormFieldsPDF(dir_.Join("flags (filled).pdf"));
  ASSERT_TRUE(filled);
  for (const auto& f : filled->fields) {
    if (f.Name == "ref") {
      EXPECT_EQ(f.CurrentValue, "office@example.org");
    }
    if (f.Name == "phone") {
      EXPECT_EQ(f.CurrentValue, "555 0100");
    }
  }

  auto none = Run({kForms + "empty-acroform.pdf", "--apply"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, std::string(tools::filing::kNoFormFieldsMessage) + "\n");

  // A form that cannot be read, or is locked, is said so and fails, whatever its folder is called.
  fs::create_directories(dir_.Join("No Forms acroform"));
  std::ofstream(dir_.Join("No Forms acroform/junk.pdf")) << "%PDF-1.4 no PDF at all";
  fs::copy_file(CORVALEN_CORPUS_DIR "/pdf-encrypted/qpdf-c-r5-in.pdf",
                dir_.Join("No Forms acroform/locked.pdf"));
  for (const bool apply : {false, true}) {
    std::vector<std::string> junkArgs = {"No Forms acroform/junk.pdf"},
                             lockedArgs = {"No Forms acroform/locked.pdf"};
    if (apply) {
      junkArgs.push_back("--apply");
      lockedArgs.push_back("--apply");
    }
    auto junk = Run(junkArgs);
    EXPECT_EQ(junk.exit_code, 1);
    EXPECT_EQ(junk.out, "");
    EXPECT_EQ(junk.err,
              "form: No Forms acroform/junk.pdf is not a PDF Corvalen can read; name the PDF of the form\n");
    auto locked = Run(lockedArgs);
    EXPECT_EQ(locked.exit_code, 1);
    EXPECT_EQ(locked.out, "");
    EXPECT_EQ(locked.err, "form: No Forms acroform/locked.pdf cannot be read. " +
                              std::string(tools::filing::kFormLockedMessage) + "\n");
  }

  auto missing = Run({"missing.pdf"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "form: open missing.pdf: no such file or directory\n");

  std::ofstream(dir_.Join("bad.json")) << "{oops";
  auto badProfile = Run({"application.pdf", "--profile", "bad.json"});
  EXPECT_EQ(badProfile.exit_code, 1);
  EXPECT_EQ(badProfile.err.rfind("form: profile: ", 0), 0u);

  // A profile that is not there is said, not read as an empty one.
  auto noProfile = Run({"application.pdf", "--profile", "mine.json"});
  EXPECT_EQ(noProfile.exit_code, 1);
  EXPECT_EQ(noProfile.err,
            "form: the profile mine.json does not exist; give the path of your profile JSON, or leave out "
            "--profile to use the one next to Corvalen settings\n");
  EXPECT_EQ(noProfile.out, "");
}

}  // namespace
}  // namespace vasquil
