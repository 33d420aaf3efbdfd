// Form filling as its callers see it: fields listed from real fillable PDFs (the corpus and our
// own fixtures), plans from a profile and from parsed documents, and filled copies read back
// with qpdf itself.
#include "internal/tools/filing/formfill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "pdf/testbuilder.h"

namespace tools::filing {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

const std::string kApp = CORVALEN_TESTDATA_DIR "/forms/application.pdf";
const std::string kEmptyForm = CORVALEN_TESTDATA_DIR "/forms/empty-acroform.pdf";
const std::string kButtons = CORVALEN_TESTDATA_DIR "/forms/buttons.pdf";
const std::string kFlags = CORVALEN_TESTDATA_DIR "/forms/flags.pdf";
const std::string kCorpus = CORVALEN_CORPUS_DIR "/pdf-forms/";

std::string readFile(const std::string& p) { return platform::ReadFile(p).value_or(""); }

void writeFile(const std::string& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

const FormFieldDesc* byName(const std::vector<FormFieldDesc>& fields, const std::string& name) {
  for (const auto& f : fields) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

TEST(FormFill, ListsFixtureFieldsInPageOrder) {
  auto l = ListFormFieldsPDF(kApp);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->message, "");
  std::vector<std::string> names;
  for (const auto& f : l->fields) names.push_back(f.Name + ":" + f.Type);
  EXPECT_EQ(names, (std::vector<std::string>{"full_name:text", "email:text", "phone:text", "employer:text",
                                             "invoice_no:text", "ssn:text", "bank:text", "PIN:text",
                                             "notes:text", "dob:date", "agree:checkbox", "color:choice",
                                             "size:choice", "pay:radio"}));
  const FormFieldDesc* email = byName(l->fields, "email");
  ASSERT_NE(email, nullptr);
  EXPECT_EQ(email->Label, "Email");
  EXPECT_EQ(email->Tooltip, "Email");
  EXPECT_EQ(email->ID, "7");
  const FormFieldDesc* phone = byName(l->fields, "phone");
  EXPECT_EQ(phone->Label, "phone");
  EXPECT_EQ(phone->Tooltip, "");
  EXPECT_EQ(byName(l->fields, "size")->CurrentValue, "Small");
  EXPECT_EQ(byName(l->fields, "size")->Options, "Small, Large");
  EXPECT_EQ(byName(l->fields, "pay")->Options, "Card, Cash");
  EXPECT_EQ(byName(l->fields, "color")->Options, "Red, Green, Blue");
}

TEST(FormFill, ListsCorpusForms) {
  struct Case {
    const char* file;
    size_t fields;
    const char* name;
    const char* type;
    const char* value;
  };
  const Case cases[] = {
      {"qpdf-field-types.pdf", 11, "text2", "text", "salad πʬ"},
      {"qpdf-field-types.pdf", 11, "r1", "radio", "1"},
      {"qpdf-field-types.pdf", 11, "checkbox2", "checkbox", "true"},
      {"qpdf-fields-two-pages.pdf", 0, "text", "text", "abc"},
      {"qpdf-sample-form.pdf", 0, "Given Name Text Box", "text", "ABC"},
      {"qpdf-form-filled-with-atril.pdf", 7, "Text Box 1", "text", "Hagoogamagoogle"},
      {"qpdf-form-filled-with-atril.pdf", 7, "r1", "radio", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.name);
    auto l = ListFormFieldsPDF(kCorpus + c.file);
    ASSERT_TRUE(l) << l.error().message();
    ASSERT_FALSE(l->fields.empty());
    if (c.fields > 0) {
      EXPECT_EQ(l->fields.size(), c.fields);
    }
    const FormFieldDesc* f = byName(l->fields, c.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Type, c.type);
    EXPECT_EQ(f->CurrentValue, c.value);
  }
  // The alternate name is what a field is known by.
  auto sample = ListFormFieldsPDF(kCorpus + "qpdf-sample-form.pdf");
  ASSERT_TRUE(sample);
  const FormFieldDesc* given = byName(sample->fields, "Given Name Text Box");
  ASSERT_NE(given, nullptr);
  EXPECT_EQ(given->Label, "First name");
  EXPECT_EQ(fieldLabelText(*given), "First name");
}

TEST(FormFill, NoFieldsIsAMessageNotAnError) {
  for (const std::string& p : {kEmptyForm, kCorpus + "qpdf-attachment-fields.pdf"}) {
    SCOPED_TRACE(p);
    auto l = ListFormFieldsPDF(p);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_TRUE(l->fields.empty());
    EXPECT_EQ(l->message, kNoFormFieldsMessage);
  }
  auto missing = ListFormFieldsPDF("/nonexistent-corvalen/form.pdf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open /nonexistent-corvalen/form.pdf: no such file or directory");
  platform::TempDir dir("forms");
  writeFile(dir.Join("junk.pdf"), "this is not a pdf at all");
  auto junk = ListFormFieldsPDF(dir.Join("junk.pdf"));
  EXPECT_FALSE(junk);

  // A device or a pipe named as the form (or as the documents) is refused at once.
  ASSERT_EQ(::mkfifo(dir.Join("pipe.pdf").c_str(), 0600), 0);
  for (const std::string& p : {std::string("/dev/zero"), dir.Join("pipe.pdf")}) {
    SCOPED_TRACE(p);
    const std::string want =
        p + (p == "/dev/zero" ? " is a device" : " is a pipe") + ", not a regular file, and was not read";
    auto l = ListFormFieldsPDF(p);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), want);
    auto plan = BuildFormFillPlan(p, "", "");
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), want);
    auto applied = ApplyFormFillPlan(p, {});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), want);
    auto docs = collectDocAnswers(p, true);
    ASSERT_FALSE(docs);
    EXPECT_EQ(docs.error().message(), want);
  }
}

// "No form" is the error's kind, never its words: a library's message names the file, and a
// folder may be called "No Forms".
TEST(FormFill, IsNoFormErr) {
  EXPECT_TRUE(isNoFormErr(platform::Error("pdf has no AcroForm", platform::ErrorKind::kNoForm)));
  EXPECT_FALSE(isNoFormErr(
      platform::Error("/x/No Forms/acroform.pdf: not a PDF file", platform::ErrorKind::kPDFForm)));
  EXPECT_FALSE(isNoFormErr(platform::Error("pdf has NO FORM")));
  EXPECT_FALSE(isNoFormErr(platform::Error("xref broken")));
}

// A form that cannot be read, or is locked, is said so wherever it lies; only a PDF without a
// form is "no fill-in boxes".
TEST(FormFill, UnreadableAndLockedFormsAreNoEmptyForms) {
  platform::TempDir dir{"form-kinds"};
  const std::string folder = dir.Join("No Forms acroform");
  fs::create_directories(folder);
  const std::string junk = folder + "/acroform no form.pdf";
  writeFile(junk, "%PDF-1.4 this is no PDF at all");
  const std::string locked = folder + "/no form locked.pdf";
  fs::copy_file(CORVALEN_CORPUS_DIR "/pdf-encrypted/qpdf-c-r5-in.pdf", locked);
  auto unreadable = ListFormFieldsPDF(junk);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(platform::Is(unreadable.error(), platform::ErrorKind::kPDFForm))
      << unreadable.error().message();
  auto lockedList = ListFormFieldsPDF(locked);
  ASSERT_FALSE(lockedList);
  EXPECT_TRUE(platform::Is(lockedList.error(), platform::ErrorKind::kLocked)) << lockedList.error().message();
  EXPECT_EQ(lockedList.error().message(), kFormLockedMessage);
  for (const std::string& p : {junk, locked}) {
    auto plan = BuildFormFillPlan(p, "", "");
    EXPECT_FALSE(plan) << p;
  }
  auto none = ListFormFieldsPDF(kEmptyForm);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->message, kNoFormFieldsMessage);
}

// The acroform part of `qpdf --json` for a file: full field name to its value text ("u:..."
// strings, "/Name" names), one entry per widget.
std::map<std::string, std::string> qpdfValues(const std::string& path) {
  auto run = platform::RunProgram("qpdf", {"--json", "--json-key=acroform", path},
                                  platform::RunOptions{.timeout = std::chrono::seconds(60)});
  std::map<std::string, std::string> out;
  if (!run) return out;
  auto v = json::Parse(run->out);
  if (!v) return out;
  const json::Value* af = json::Field(*v, "acroform");
  if (af == nullptr) return out;
  const json::Value* fields = json::Field(*af, "fields");
  if (fields == nullptr || !fields->is_array()) return out;
  for (const auto& f : *fields) {
    const json::Value* val = json::Field(f, "value");
    std::string text;
    if (val != nullptr && val->is_string()) text = val->get<std::string>();
    if (val != nullptr && val->is_array()) text = json::Marshal(*val);
    out[json::StringField(f, "fullname")] = text;
  }
  return out;
}

// The appearance state of every widget by full field name, in qpdf's widget order, joined by
// ",": "/Off,/Air".
std::map<std::string, std::string> qpdfStates(const std::string& path) {
  auto run = platform::RunProgram("qpdf", {"--json", "--json-key=acroform", path},
                                  platform::RunOptions{.timeout = std::chrono::seconds(60)});
  std::map<std::string, std::string> out;
  if (!run) return out;
  auto v = json::Parse(run->out);
  if (!v) return out;
  const json::Value* af = json::Field(*v, "acroform");
  const json::Value* fields = af ? json::Field(*af, "fields") : nullptr;
  if (fields == nullptr || !fields->is_array()) return out;
  for (const auto& f : *fields) {
    const json::Value* annot = json::Field(f, "annotation");
    std::string as = annot ? json::StringField(*annot, "appearancestate") : "";
    std::string& slot = out[json::StringField(f, "fullname")];
    slot += (slot.empty() ? "" : ",") + as;
  }
  return out;
}

bool qpdfNeedAppearances(const std::string& path) {
  auto run = platform::RunProgram("qpdf", {"--json", "--json-key=acroform", path},
                                  platform::RunOptions{.timeout = std::chrono::seconds(60)});
  if (!run) return false;
  auto v = json::Parse(run->out);
  if (!v) return false;
  const json::Value* af = json::Field(*v, "acroform");
  const json::Value* need = af ? json::Field(*af, "needappearances") : nullptr;
  return need != nullptr && need->is_boolean() && need->get<bool>();
}

// Whether the widget of the field named `name` carries an appearance (/AP) in the file.
bool qpdfHasAppearance(const std::string& path, const std::string& name) {
  auto run = platform::RunProgram("qpdf", {"--json=2", "--json-key=qpdf", path},
                                  platform::RunOptions{.timeout = std::chrono::seconds(60)});
  if (!run) return false;
  auto v = json::Parse(run->out);
  if (!v || !v->contains("qpdf") || !(*v)["qpdf"].is_array() || (*v)["qpdf"].size() < 2) return false;
  for (const auto& [key, obj] : (*v)["qpdf"][1].items()) {
    const json::Value* value = json::Field(obj, "value");
    if (value == nullptr || !value->is_object()) continue;
    const json::Value* t = json::Field(*value, "/T");
    if (t != nullptr && t->is_string() && t->get<std::string>() == "u:" + name) return value->contains("/AP");
  }
  return false;
}

// A folder with the fixture form, a profile and documents, all in a temporary place.
class PlanFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    form_ = dir_.Join("application.pdf");
    fs::copy_file(kApp, form_);
    profile_ = dir_.Join("profile.json");
    docs_ = dir_.Join("docs");
    fs::create_directories(docs_);
  }
  void Invoice(const std::string& name, const std::string& vendor, const std::string& email,
               const std::string& extra = "") {
    writeFile(docs_ + "/" + name, vendor + "\nInvoice Number: INV-7\nDate: 2024-03-05\nEmail: " + email +
                                      "\nPhone: (555) 123-4567\n" + extra + "Total: $120.00\n");
  }
  const FormFillRow& Row(const FormFillPlan& plan, const std::string& name) {
    for (const auto& r : plan.Rows) {
      if (r.Field.Name == name) return r;
    }
    static FormFillRow none;
    ADD_FAILURE() << "no row " << name;
    return none;
  }

  platform::TempDir dir_{"forms"};
  std::string form_, profile_, docs_;
};

TEST_F(PlanFixture, AnswersFromProfileAndDocuments) {
  writeFile(profile_, R"({"name": " Jane Doe ", "Email": "jane@example.org", "employer": "ACME SUPPLIES LTD",
    "sensitive": {"ssn": "123-45-6789"}, "unknown": 5})");
  Invoice("a.txt", "ACME SUPPLIES LTD", "billing@acme.example");
  Invoice("b.txt", "ACME SUPPLIES LTD", "billing@acme.example");
  auto plan = BuildFormFillPlan(form_, profile_, docs_);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->FormPath, form_);
  ASSERT_EQ(plan->Rows.size(), 14u);

  const auto& name = Row(*plan, "full_name");
  EXPECT_EQ(name.Status, "filled");
  EXPECT_EQ(name.Answer, "Jane Doe");
  EXPECT_EQ(name.Source, "your profile");
  EXPECT_EQ(name.Rule, "name / full name / applicant name");

  // The profile and two documents disagree on the user's own e-mail: the saved answer wins
  // (the documents' one is the vendor's), and every candidate stays listed once.
  const auto& email = Row(*plan, "email");
  EXPECT_EQ(email.Status, "filled");
  EXPECT_EQ(email.Answer, "jane@example.org");
  EXPECT_EQ(email.Source, "your profile");
  ASSERT_EQ(email.Candidates.size(), 3u);
  EXPECT_EQ(email.Candidates[0].Source, "your profile");
  EXPECT_EQ(email.Candidates[1].Value, "billing@acme.example");
  EXPECT_EQ(email.Candidates[1].Source, "a.txt page 1");
  EXPECT_EQ(email.Candidates[2].Source, "b.txt page 1");

  // Equal values from the profile and both documents: filled from the profile.
  const auto& employer = Row(*plan, "employer");
  EXPECT_EQ(employer.Status, "filled");
  EXPECT_EQ(employer.Candidates.size(), 3u);
  EXPECT_EQ(employer.Source, "your profile");

  const auto& phone = Row(*plan, "phone");
  EXPECT_EQ(phone.Status, "filled");
  EXPECT_EQ(phone.Answer, "(555) 123-4567");
  EXPECT_EQ(phone.Candidates.size(), 2u);

  // The same invoice number from two files has one source text: one candidate.
  const auto& inv = Row(*plan, "invoice_no");
  EXPECT_EQ(inv.Status, "filled");
  EXPECT_EQ(inv.Source, "invoice INV-7 page 1");
  EXPECT_EQ(inv.Candidates.size(), 1u);

  const auto& ssn = Row(*plan, "ssn");
  EXPECT_EQ(ssn.Status, "sensitive");
  EXPECT_TRUE(ssn.Sensitive);
  EXPECT_EQ(ssn.Source, "your profile (sensitive)");
  EXPECT_EQ(ssn.Answer, "123-45-6789");

  const auto& bank = Row(*plan, "bank");
  EXPECT_EQ(bank.Status, "empty");
  EXPECT_TRUE(bank.Sensitive);
  const auto& pin = Row(*plan, "PIN");
  EXPECT_EQ(pin.Status, "empty");
  EXPECT_TRUE(pin.Sensitive);
  EXPECT_EQ(pin.Rule, "sensitive (profile only if you typed it)");
  EXPECT_EQ(Row(*plan, "notes").Rule, "");

  // The text never shows a sensitive value and lists what is left open.
  std::string text = FormatFormFillPlanText(&*plan);
  EXPECT_EQ(text.find("123-45-6789"), std::string::npos);
  EXPECT_EQ(
      text.rfind("Form fill plan (nothing written until you pass --apply or press Fill on the screen):\n\n",
                 0),
      0u);
  EXPECT_NE(
      text.find(
          "  [text] Full name (6)\n    rule: name / full name / applicant name\n    answer: \"Jane Doe\"\n"
          "    source: your profile\n\n"),
      std::string::npos);
  EXPECT_NE(text.find("  [text] Email (7)\n    rule: email\n    answer: \"jane@example.org\"\n"
                      "    source: your profile\n\n"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("  [text] SSN (11)\n    rule: social security / national ID (sensitive)\n"
                "    answer: (from your profile \u2014 sensitive)\n    source: your profile (sensitive)\n"),
      std::string::npos);
  EXPECT_NE(text.find("No answer found for:\n  - Bank account\n  - PIN\n  - Notes\n"), std::string::npos)
      << text;
}

// For each of the user's own fields, the saved answer wins over every value the documents hold
// (vendors' addresses, phones and names); a field the profile leaves blank still takes the
// documents' values, and differing ones stay a conflict.
TEST_F(PlanFixture, TheProfileWinsForTheUsersOwnFields) {
  Invoice("a.txt", "Northwind Traders", "sales@northwind.example");
  Invoice("b.txt", "Contoso Ltd", "billing@contoso.example", "Phone: (555) 999-0000\n");
  struct Case {
    std::string profile;
    std::string field, status, answer, source;
  };
  const Case cases[] = {
      {R"({"email": "me@home.example"})", "email", "filled", "me@home.example", "your profile"},
      {R"({"phone": "+1 555 0100"})", "phone", "filled", "+1 555 0100", "your profile"},
      {R"({"employer": "Fabrikam"})", "employer", "filled", "Fabrikam", "your profile"},
      {R"({"name": "Jane Roe"})", "email", "conflict", "", ""},
      {R"({})", "invoice_no", "filled", "INV-7", "invoice INV-7 page 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile + " " + c.field);
    writeFile(profile_, c.profile);
    auto plan = BuildFormFillPlan(form_, profile_, docs_);
    ASSERT_TRUE(plan) << plan.error().message();
    const auto& row = Row(*plan, c.field);
    EXPECT_EQ(row.Status, c.status);
    EXPECT_EQ(row.Answer, c.answer);
    EXPECT_EQ(row.Source, c.source);
    // Nothing left open is the saved answer's field.
    std::string text = FormatFormFillPlanText(&*plan);
    if (c.status == "filled" && c.source == "your profile") {
      EXPECT_EQ(text.find("No answer found for:\n  - " + fieldLabelText(row.Field)), std::string::npos)
          << text;
    }
  }
}

TEST_F(PlanFixture, CaseCountsAndSSNValuesAreDropped) {
  writeFile(profile_, R"({"employer": "Acme"})");
  Invoice("a.txt", "ACME", "x@acme.example", "Reference: SSN 123-45-6789\n");
  auto docs = collectDocAnswers(docs_, true);
  ASSERT_TRUE(docs);
  for (const auto& [key, list] : *docs) {
    for (const auto& a : list) EXPECT_FALSE(looksLikeSSN(a.Value)) << key;
  }
  auto plan = BuildFormFillPlan(form_, profile_, docs_);
  ASSERT_TRUE(plan);
  // The saved employer is the user's own answer: it wins over the vendor's name in a document.
  EXPECT_EQ(Row(*plan, "employer").Status, "filled");
  EXPECT_EQ(Row(*plan, "employer").Answer, "Acme");
  EXPECT_EQ(Row(*plan, "employer").Candidates.size(), 2u);

  EXPECT_TRUE(looksLikeSSN("SSN 123-45-6789"));
  EXPECT_FALSE(looksLikeSSN("123456789"));
  EXPECT_FALSE(looksLikeSSN("ssn 12345678"));
  EXPECT_EQ(digitsOnly("a1-2 3"), "123");
  EXPECT_TRUE(allSameValue({{"Acme", "x"}, {" Acme ", "y"}}));
  EXPECT_FALSE(allSameValue({{"Acme", "x"}, {"ACME", "y"}}));
}

TEST_F(PlanFixture, FailuresAndFormsWithoutFields) {
  // Without fields the profile is never read, so a broken one does not matter.
  writeFile(profile_, "{broken");
  auto none = BuildFormFillPlan(kEmptyForm, profile_, "");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->NoFields);
  EXPECT_EQ(json::Marshal(none->ToJSON()), "{\"form_path\":\"" + kEmptyForm +
                                               "\",\"rows\":null,\"no_fields\":true,\"message\":\"" +
                                               kNoFormFieldsMessage + "\"}");
  EXPECT_EQ(FormatFormFillPlanText(&*none), std::string(kNoFormFieldsMessage) + "\n");
  EXPECT_EQ(FormatFormFillPlanText(nullptr), "");

  auto broken = BuildFormFillPlan(form_, profile_, "");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("profile: ", 0), 0u);

  auto missingDocs = BuildFormFillPlan(form_, dir_.Join("nope.json"), dir_.Join("nothing"));
  ASSERT_FALSE(missingDocs);
  EXPECT_EQ(missingDocs.error().message(), "stat " + dir_.Join("nothing") + ": no such file or directory");

  // No profile file and no documents: every row is empty.
  auto bare = BuildFormFillPlan(form_, dir_.Join("nope.json"), "  ");
  ASSERT_TRUE(bare);
  for (const auto& r : bare->Rows) EXPECT_EQ(r.Status, "empty") << r.Field.Name;
  EXPECT_EQ(bare->EmptyFieldLabels().size(), 14u);
}

// The listing tells a value (/V) from a default (/DV) and lists the read-only and required
// flags; a plan never answers a read-only field and a fill never writes one, whatever the rows
// sent back say; a fill with nothing to write writes no copy.
TEST(FormFill, FlagsDefaultsAndReadOnlyFields) {
  auto l = ListFormFieldsPDF(kFlags);
  ASSERT_TRUE(l) << l.error().message();
  struct Want {
    const char* name;
    const char* value;
    const char* defaultValue;
    bool readOnly, required;
  };
  const Want wants[] = {{"quantity", "", "150", false, false},
                        {"ref", "office@example.org", "", true, false},
                        {"phone", "", "", false, true},
                        {"full_name", "", "", false, false}};
  ASSERT_EQ(l->fields.size(), 4u);
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    const FormFieldDesc* f = byName(l->fields, w.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->CurrentValue, w.value);
    EXPECT_EQ(f->DefaultValue, w.defaultValue);
    EXPECT_EQ(f->ReadOnly, w.readOnly);
    EXPECT_EQ(f->Required, w.required);
  }
  EXPECT_EQ(
      json::Marshal(byName(l->fields, "quantity")->ToJSON()),
      R"({"id":"6","name":"quantity","label":"Quantity","tooltip":"Quantity","type":"text","default_value":"150"})");
  EXPECT_EQ(
      json::Marshal(byName(l->fields, "ref")->ToJSON()),
      R"({"id":"7","name":"ref","label":"Email","tooltip":"Email","type":"text","current_value":"office@example.org","read_only":true})");
  auto back = FormFieldDesc::FromJSON(byName(l->fields, "ref")->ToJSON());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->ReadOnly);

  platform::TempDir dir("formflags");
  const std::string form = dir.Join("flags.pdf");
  fs::copy_file(kFlags, form);
  const std::string profile = dir.Join("profile.json");
  writeFile(profile, R"({"email": "me@home.example", "phone": "555 0100", "name": "Jane Roe"})");
  auto plan = BuildFormFillPlan(form, profile, "");
  ASSERT_TRUE(plan) << plan.error().message();
  const FormFillRow* ref = nullptr;
  for (const auto& r : plan->Rows) {
    if (r.Field.Name == "ref") ref = &r;
  }
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->Status, "read_only");
  EXPECT_EQ(ref->Answer, "");
  std::string text = FormatFormFillPlanText(&*plan);
  EXPECT_NE(
      text.find("  [text] Email (7)\n    answer: (read-only field \u2014 not filled, it keeps what the form "
                "holds)\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("  - Email\n"), std::string::npos) << "a read-only field is not left open";

  // Rows as the screen may send them back, with an answer for the read-only field.
  std::vector<FormFillRow> rows = plan->Rows;
  for (auto& r : rows) {
    if (r.Field.Name == "ref") r.Answer = "forged@example.org";
  }
  auto res = ApplyFormFillPlan(form, rows);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->FieldsWritten, 2);
  EXPECT_EQ(res->ReadOnly, (std::vector<std::string>{"Email"}));
  EXPECT_TRUE(res->NotTaken.empty());
  auto values = qpdfValues(res->OutPath);
  EXPECT_EQ(values["ref"], "u:office@example.org");
  EXPECT_EQ(values["phone"], "u:555 0100");
  EXPECT_EQ(values["full_name"], "u:Jane Roe");
  EXPECT_EQ(values["quantity"], "");
  EXPECT_EQ(readFile(form), readFile(kFlags));

  // Nothing to write, on the fixture and on corpus forms: no copy at all, and the reason.
  for (const std::string& src :
       {kFlags, kCorpus + "qpdf-field-types.pdf", kCorpus + "qpdf-sample-form.pdf"}) {
    SCOPED_TRACE(src);
    platform::TempDir empty("formnothing");
    const std::string copy = empty.Join("form.pdf");
    fs::copy_file(src, copy);
    auto listing = ListFormFieldsPDF(copy);
    ASSERT_TRUE(listing);
    std::vector<FormFillRow> blank;
    for (const auto& f : listing->fields) blank.push_back(FormFillRow{f, "", "", "", false, "empty", {}});
    std::vector<FormFillRow> onlyReadOnly = blank;
    for (auto& r : onlyReadOnly) {
      if (r.Field.ReadOnly) r.Answer = "x";
    }
    for (const auto* set : {&blank, &onlyReadOnly}) {
      auto none = ApplyFormFillPlan(copy, *set);
      ASSERT_FALSE(none);
      EXPECT_TRUE(platform::Is(none.error(), platform::ErrorKind::kNothingToFill));
      EXPECT_EQ(none.error().message(), kNothingToFillMessage);
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(empty.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"form.pdf"}));
  }
}

TEST(FormFill, DeepFieldTreesAreRefused) {
  // One text field whose widget sits `depth` Parent levels below the field named in Fields.
  auto nested = [](int depth) {
    pdf::testing::PdfBuilder b;
    const uint32_t leaf = 10 + static_cast<uint32_t>(depth);
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [10 0 R] >> >>");
    b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [" + std::to_string(leaf) +
                 " 0 R] >>");
    for (uint32_t n = 10; n < leaf; n++) {
      b.obj(n, "<< /T (n) /Kids [" + std::to_string(n + 1) + " 0 R]" +
                   (n > 10 ? " /Parent " + std::to_string(n - 1) + " 0 R" : "") + " >>");
    }
    b.obj(leaf, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (leaf) /Rect [0 0 100 20] /P 3 0 R /Parent " +
                    std::to_string(leaf - 1) + " 0 R >>");
    return b.finishTable("/Root 1 0 R");
  };
  platform::TempDir dir("forms");
  std::string name = "leaf";
  for (int i = 0; i < 64; i++) name = "n." + name;
  struct Case {
    int depth;
    std::string want;  // the field's name, or the error
  };
  for (const Case& c : {Case{64, name}, Case{65, "form fields nested more than 64 levels deep"},
                        Case{3000, "form fields nested more than 64 levels deep"}}) {
    SCOPED_TRACE(c.depth);
    std::string path = dir.Join("deep" + std::to_string(c.depth) + ".pdf");
    writeFile(path, nested(c.depth));
    auto l = ListFormFieldsPDF(path);
    std::string got = !l ? l.error().message() : l->fields.size() == 1 ? l->fields[0].Name : "fields";
    EXPECT_EQ(got, c.want);
  }
}

TEST(FormFill, EmptyFieldLabelsListEachFieldOnce) {
  FormFillPlan plan;
  auto row = [](const std::string& id, const std::string& label, const std::string& status,
                const std::string& ans) {
    FormFillRow r;
    r.Field.ID = id;
    r.Field.Label = label;
    r.Status = status;
    r.Answer = ans;
    return r;
  };
  plan.Rows = {row("1", "A", "empty", ""),          row("2", "B", "filled", "x"),
               row("1", "A again", "empty", ""),    row("", "C", "conflict", " "),
               row("3", "D", "conflict", "picked"), row(" ", "C", "empty", "")};
  EXPECT_EQ(plan.EmptyFieldLabels(), (std::vector<std::string>{"A", "C"}));
}

TEST(FormFill, FilledOutputNames) {
  platform::TempDir dir("forms");
  std::string form = dir.Join("form.pdf");
  EXPECT_EQ(filledOutputPath(form), dir.Join("form (filled).pdf"));
  writeFile(dir.Join("form (filled).pdf"), "x");
  EXPECT_EQ(filledOutputPath(form), dir.Join("form (2).pdf"));
  writeFile(dir.Join("form (2).pdf"), "x");
  EXPECT_EQ(filledOutputPath(form), dir.Join("form (3).pdf"));
  EXPECT_EQ(filledOutputPath(dir.Join("form")), dir.Join("form (filled)"));
  EXPECT_EQ(filledOutputPath("plain.pdf"), "plain (filled).pdf");
}

TEST(FormFill, ApplyValuesToExportedForm) {
  auto group = exportFormGroup(kApp);
  ASSERT_TRUE(group) << group.error().message();
  ASSERT_EQ((*group)["forms"].size(), 1u);
  json::Value& form = (*group)["forms"][0];
  EXPECT_EQ(json::StringField((*group)["header"], "title"), "Test application");
  std::vector<FormFillRow> rows(5);
  rows[0].Field.ID = "7";
  rows[0].Answer = "first";
  rows[1].Field.ID = "7";
  rows[1].Answer = "jane@example.org";  // a later row wins
  rows[2].Field.ID = "16";
  rows[2].Answer = "No";
  rows[3].Field.ID = "19";
  rows[3].Answer = "Green";
  rows[4].Field.ID = "6";
  rows[4].Answer = "   ";  // blank: not written
  EXPECT_EQ(applyValuesToFormData(form, rows), 3);
  EXPECT_EQ(form["textfield"][1]["value"], "jane@example.org");
  EXPECT_EQ(form["textfield"][0]["value"], "");
  EXPECT_EQ(form["checkbox"][0]["value"], false);
  EXPECT_EQ(json::Marshal(form["listbox"][0]),
            R"({"pages":[1],"id":"19","name":"color","altname":"Favourite colour","multi":false,)"
            R"("options":["Red","Green","Blue"],"values":["Green"],"locked":false})");
  rows = {rows[2]};
  rows[0].Answer = "1";
  applyValuesToFormData(form, rows);
  EXPECT_EQ(form["checkbox"][0]["value"], true);

  // The usual on-words check the box and off-words clear it; any other answer is refused for
  // that field, by name, and leaves it as it was.
  rows[0].Field.Label = "I agree";
  const std::pair<const char*, bool> words[] = {{"on", true},      {"X", true},    {"\u2713", true},
                                                {"Checked", true}, {"off", false}, {"no", false},
                                                {"N", false}};
  for (const auto& [word, want] : words) {
    rows[0].Answer = word;
    std::vector<std::string> refused;
    EXPECT_EQ(applyValuesToFormData(form, rows, &refused), 1) << word;
    EXPECT_EQ(form["checkbox"][0]["value"], want) << word;
    EXPECT_TRUE(refused.empty()) << word;
  }
  std::vector<FormFillRow> odd(2);
  odd[0] = rows[0];
  odd[0].Answer = "maybe";
  odd[1].Field.ID = "19";
  odd[1].Field.Label = "Favourite colour";
  odd[1].Answer = "Purple";
  std::vector<std::string> refused;
  EXPECT_EQ(applyValuesToFormData(form, odd, &refused), 0);
  EXPECT_EQ(form["checkbox"][0]["value"], false);
  EXPECT_EQ(form["listbox"][0]["values"], json::Value::array({"Green"}));
  EXPECT_EQ(refused,
            (std::vector<std::string>{"I agree: \"maybe\" is neither a checked nor an unchecked answer",
                                      "Favourite colour: \"Purple\" is not one of the field's options"}));
  // An option is found ignoring case, and written as the form spells it.
  odd[1].Answer = "blue";
  EXPECT_EQ(applyValuesToFormData(form, {odd[1]}), 1);
  EXPECT_EQ(form["listbox"][0]["values"], json::Value::array({"Blue"}));
}

// A label rule answers only the field it means: a profile's state, employer, phone and e-mail go
// to the fields labelled so, never to one whose label holds the word inside another word or
// beside words that rule it out; the filled copy read back agrees.
TEST_F(PlanFixture, LabelRulesFillOnlyTheFieldsTheyMean) {
  const std::string form = dir_.Join("lookalikes.pdf");
  fs::copy_file(CORVALEN_TESTDATA_DIR "/forms/lookalikes.pdf", form);
  writeFile(profile_, R"({"name": "Jane Doe", "email": "jane@example.org", "phone": "555-0100",
                          "employer": "Acme Corp", "address": {"state": "MA"}})");
  auto plan = BuildFormFillPlan(form, profile_, "");
  ASSERT_TRUE(plan) << plan.error().message();
  const std::map<std::string, std::string> want = {
      {"stmt_date", ""},
      {"stateroom", ""},
      {"ein", ""},
      {"auto", ""},
      {"sent_on", ""},
      {"state", "MA"},
      {"employer", "Acme Corp"},
      {"phone", "555-0100"},
      {"email", "jane@example.org"},
  };
  ASSERT_EQ(plan->Rows.size(), want.size());
  for (const auto& r : plan->Rows) {
    SCOPED_TRACE(r.Field.Name);
    ASSERT_EQ(want.count(r.Field.Name), 1u);
    EXPECT_EQ(r.Answer, want.at(r.Field.Name));
  }
  auto res = ApplyFormFillPlan(form, plan->Rows);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->FieldsWritten, 4);
  auto back = ListFormFieldsPDF(res->OutPath);
  ASSERT_TRUE(back);
  for (const auto& [name, value] : want) EXPECT_EQ(byName(back->fields, name)->CurrentValue, value) << name;
}

// A profile answer goes only where the label asks for the user's own value: on a wage statement's
// look-alike labels (a sum beside the words, another person's value, an extension, a place of
// birth) nothing is written, and a document's total never becomes a count of pages; the plain
// labels beside them are answered. The copy read back with qpdf agrees.
TEST_F(PlanFixture, ProfileAnswersGoOnlyWhereTheLabelAsksForTheUsersOwnValue) {
  const std::string form = dir_.Join("w2.pdf");
  fs::copy_file(CORVALEN_TESTDATA_DIR "/forms/w2-lookalikes.pdf", form);
  writeFile(profile_, R"({"name": "Jane Doe", "phone": "555-0100", "birth_date": "1970-01-02",
                          "employer": "Acme Corp", "address": {"street": "1 Main St", "city": "Boston",
                          "state": "MA", "postal_code": "02101"}, "sensitive": {"ssn": "123456789"}})");
  Invoice("a.txt", "ACME SUPPLIES LTD", "billing@acme.example");
  auto plan = BuildFormFillPlan(form, profile_, docs_);
  ASSERT_TRUE(plan) << plan.error().message();
  // "Employee's social security number" holds a word beyond those that point at the user.
  const std::map<std::string, std::string> answered = {
      {"state", "MA"},
      {"phone", "555-0100"},
      {"dob", "1970-01-02"},
      {"city", "Boston"},
  };
  size_t lookalikes = 0;
  for (const auto& r : plan->Rows) {
    SCOPED_TRACE(r.Field.Name);
    if (r.Field.Name == "total") {
      EXPECT_NE(r.Answer, "");  // the invoice's total
    } else if (answered.count(r.Field.Name) != 0) {
      EXPECT_EQ(r.Answer, answered.at(r.Field.Name));
    } else {
      ++lookalikes;
      EXPECT_EQ(r.Answer, "") << r.Rule;
      EXPECT_EQ(r.Rule, kLeftForYouRule);
    }
  }
  EXPECT_EQ(lookalikes, 16u);
  auto res = ApplyFormFillPlan(form, plan->Rows);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->FieldsWritten, 5);
  auto values = qpdfValues(res->OutPath);
  ASSERT_EQ(values.size(), 21u);
  for (const auto& [name, value] : values) {
    SCOPED_TRACE(name);
    if (name == "total") {
      EXPECT_NE(value, "");
    } else if (answered.count(name) != 0) {
      EXPECT_EQ(value, "u:" + answered.at(name));
    } else {
      EXPECT_EQ(value, "");
    }
  }
}

// On four look-alike forms, a profile value or a document's total goes only where the whole
// label is that value's name, beside words that point at the user and filler words; any other
// label that looks like one is left for the user and said so. The filled copies are read back.
TEST_F(PlanFixture, LookAlikeFormsFilledAndReadBack) {
  writeFile(profile_, R"({"name": "Jane Doe", "email": "jane@example.org", "phone": "555-0100",
                          "birth_date": "1970-01-02", "employer": "Acme Corp",
                          "address": {"street": "1 Main St", "city": "Boston", "state": "MA", "postal_code": "02101"},
                          "sensitive": {"ssn": "123456789"}})");
  Invoice("a.txt", "ACME SUPPLIES LTD", "billing@acme.example");
  constexpr const char* kLeft = "(left for you)";
  constexpr const char* kNone = "(no rule)";
  struct Case {
    const char* form;
    const char* label;
    const char* outcome;  // the answer, kLeft or kNone
  };
  const Case cases[] = {
      {"rental-application.pdf", "Applicant name", "Jane Doe"},
      {"rental-application.pdf", "Co-applicant name", kLeft},
      {"rental-application.pdf", "Social security number", "123456789"},
      {"rental-application.pdf", "Social security number of co-applicant", kLeft},
      {"rental-application.pdf", "Guarantor social security number", kLeft},
      {"rental-application.pdf", "Phone", "555-0100"},
      {"rental-application.pdf", "Landlord phone", kLeft},
      {"rental-application.pdf", "Reference phone", kLeft},
      {"rental-application.pdf", "Guarantor phone", kLeft},
      {"rental-application.pdf", "Mobile home park name", kLeft},
      {"rental-application.pdf", "City or town, state, and ZIP code", "Boston, MA 02101"},
      {"rental-application.pdf", "Zip code of property", kLeft},
      {"rental-application.pdf", "State ID number", kLeft},
      {"rental-application.pdf", "Email address", "jane@example.org"},
      {"rental-application.pdf", "Date of birth", "1970-01-02"},
      {"rental-application.pdf", "Employer", "Acme Corp"},
      {"rental-application.pdf", "Employer phone", kLeft},
      {"rental-application.pdf", "State of incorporation", kLeft},
      {"rental-application.pdf", "Total number of occupants", kLeft},
      {"rental-application.pdf", "Total amount due", "120.00"},
      {"rental-application.pdf", "Monthly rent", kNone},
      {"medical-intake.pdf", "Your name", "Jane Doe"},
      {"medical-intake.pdf", "Date of birth", "1970-01-02"},
      {"medical-intake.pdf", "Date of birth of parent", kLeft},
      {"medical-intake.pdf", "Mother's social security number", kLeft},
      {"medical-intake.pdf", "Father's social security number", kLeft},
      {"medical-intake.pdf", "Social security disability", kLeft},
      {"medical-intake.pdf", "Home phone", "555-0100"},
      {"medical-intake.pdf", "Physician phone", kLeft},
      {"medical-intake.pdf", "Pharmacy phone", kLeft},
      {"medical-intake.pdf", "Next of kin phone", kLeft},
      {"medical-intake.pdf", "Emergency contact telephone", kLeft},
      {"medical-intake.pdf", "Postal address", "1 Main St"},  // the user's own mailing address
      {"medical-intake.pdf", "Total days absent", kLeft},
      {"medical-intake.pdf", "Total miles driven", kLeft},
      {"medical-intake.pdf", "City", "Boston"},
      {"medical-intake.pdf", "State", "MA"},
      {"medical-intake.pdf", "ZIP code", "02101"},
      {"medical-intake.pdf", "My e-mail", "jane@example.org"},
      // A part of the user's name that no saved answer holds.
      {"w4-shape.pdf", "First name and middle initial", kLeft},
      {"w4-shape.pdf", "Your social security number", "123456789"},
      {"w4-shape.pdf", "Address", "1 Main St"},
      {"w4-shape.pdf", "City or town, state, and ZIP code", "Boston, MA 02101"},
      {"w4-shape.pdf", "Spouse social security number", kLeft},
      {"w4-shape.pdf", "Total number of dependents", kLeft},
      {"w4-shape.pdf", "Total hours worked", kLeft},
      {"w4-shape.pdf", "Phone", "555-0100"},
      {"w2-shape.pdf", "Employee's social security number", kLeft},
      {"w2-shape.pdf", "Employer identification number (EIN)", kLeft},
      {"w2-shape.pdf", "Employer's name", "Acme Corp"},
      {"w2-shape.pdf", "Social security wages", kLeft},
      {"w2-shape.pdf", "Social security tax withheld", kLeft},
      {"w2-shape.pdf", "State wages, tips, etc.", kLeft},
      {"w2-shape.pdf", "State income tax", kLeft},
      {"w2-shape.pdf", "Employer's state ID number", kLeft},
      {"w2-shape.pdf", "Total", "120.00"},
  };
  std::map<std::string, std::vector<const Case*>> byForm;
  for (const Case& c : cases) byForm[c.form].push_back(&c);
  size_t left = 0;
  for (const auto& [name, want] : byForm) {
    SCOPED_TRACE(name);
    const std::string form = dir_.Join(name);
    fs::copy_file(CORVALEN_TESTDATA_DIR "/forms/" + name, form);
    auto plan = BuildFormFillPlan(form, profile_, docs_);
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_EQ(plan->Rows.size(), want.size());
    std::map<std::string, std::string> filled;  // field name to the answer the copy must hold
    std::vector<std::string> leftLabels;
    for (size_t i = 0; i < want.size(); ++i) {
      const FormFillRow& r = plan->Rows[i];
      const Case& c = *want[i];
      SCOPED_TRACE(c.label);
      ASSERT_EQ(fieldLabelText(r.Field), c.label);
      if (c.outcome == kLeft) {
        EXPECT_EQ(r.Answer, "");
        EXPECT_EQ(r.Status, "empty");
        EXPECT_EQ(r.Rule, kLeftForYouRule);
        leftLabels.push_back(c.label);
        ++left;
      } else if (c.outcome == kNone) {
        EXPECT_EQ(r.Answer, "");
        EXPECT_EQ(r.Rule, "");
      } else {
        EXPECT_EQ(r.Answer, c.outcome) << r.Rule;
        filled[r.Field.Name] = c.outcome;
      }
    }
    // The text plan lists the labels left for the user under their own heading.
    std::string text = FormatFormFillPlanText(&*plan);
    std::string listed = "Left for you to fill:\n";
    for (const auto& l : leftLabels) listed += "  - " + l + "\n";
    EXPECT_NE(text.find(listed), std::string::npos) << text;
    auto res = ApplyFormFillPlan(form, plan->Rows);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->FieldsWritten, static_cast<int64_t>(filled.size()));
    auto values = qpdfValues(res->OutPath);
    ASSERT_EQ(values.size(), want.size());
    for (const auto& [field, value] : values) {
      auto it = filled.find(field);
      EXPECT_EQ(value, it == filled.end() ? std::string() : "u:" + it->second) << field;
    }
  }
  EXPECT_EQ(left, 33u);
}

// A field's whole name is part of its label: a tooltip "Name" under CoApplicant or Emergency is
// another person's, and the user's own values go only under Applicant; a total that names a
// currency takes only a total written in it. Filled, and read back.
TEST_F(PlanFixture, AFieldsWholeNameIsPartOfItsLabel) {
  writeFile(profile_, R"({"name": "Jane Doe", "email": "jane@example.org", "phone": "555-0100",
                          "birth_date": "1970-01-02", "sensitive": {"ssn": "123456789"}})");
  writeFile(docs_ + "/rupees.txt",
            "SHARMA TRADERS\nInvoice Number: INV-9\nDate: 2024-03-05\nTotal: 319.00 INR\n");
  const std::string form = dir_.Join("joint-application.pdf");
  fs::copy_file(CORVALEN_TESTDATA_DIR "/forms/joint-application.pdf", form);
  auto plan = BuildFormFillPlan(form, profile_, docs_);
  ASSERT_TRUE(plan) << plan.error().message();
  struct Case {
    const char* field;
    const char* answer;  // "" when left
    const char* why;     // the cause said for a field left, "" for one answered
  };
  const Case cases[] = {
      {"Applicant.Name", "Jane Doe", ""},
      {"Applicant.SSN", "123456789", ""},
      {"Applicant.Phone", "555-0100", ""},
      {"Applicant.Email", "jane@example.org", ""},
      {"Applicant.DOB", "1970-01-02", ""},
      {"CoApplicant.Name", "", kAnotherPersonsValue},
      {"CoApplicant.SSN", "", kAnotherPersonsValue},
      {"CoApplicant.Phone", "", kAnotherPersonsValue},
      {"CoApplicant.Email", "", kAnotherPersonsValue},
      {"CoApplicant.DOB", "", kAnotherPersonsValue},
      {"Emergency.Name", "", kAnotherPersonsValue},
      {"Emergency.Phone", "", kAnotherPersonsValue},
      {"TotalEUR", "", kOtherCurrency},
      {"TotalUSD", "", kOtherCurrency},
      {"TotalINR", "319.00", ""},
  };
  ASSERT_EQ(plan->Rows.size(), std::size(cases));
  std::map<std::string, std::string> filled;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const FormFillRow& r = Row(*plan, c.field);
    EXPECT_EQ(r.Answer, c.answer);
    EXPECT_EQ(r.Why, c.why);
    if (*c.answer != '\0') filled[c.field] = c.answer;
  }
  const std::string text = FormatFormFillPlanText(&*plan);
  EXPECT_NE(text.find("(left for you to fill: the label asks for another person's value)"), std::string::npos)
      << text;
  auto res = ApplyFormFillPlan(form, plan->Rows);
  ASSERT_TRUE(res) << res.error().message();
  for (const auto& [field, value] : qpdfValues(res->OutPath)) {
    auto it = filled.find(field);
    EXPECT_EQ(value, it == filled.end() ? std::string() : "u:" + it->second) << field;
  }
}

// Two fields of one kind under two parts of the form that name nobody are two people's: the
// user's value goes to one of them only.
TEST_F(PlanFixture, OneSavedAnswerGoesUnderOnePartOfTheForm) {
  FormFillPlan plan;
  for (const char* name : {"Person1.Phone", "Person2.Phone"}) {
    FormFillRow r;
    r.Field.Name = name;
    r.Field.Tooltip = "Phone";
    r.Answer = "555-0100";
    r.Source = "your profile";
    r.Rule = "phone / telephone";
    r.Status = "filled";
    plan.Rows.push_back(r);
  }
  internal::LeaveRepeatedProfileAnswers(plan);
  EXPECT_EQ(plan.Rows[0].Answer, "555-0100");
  EXPECT_EQ(plan.Rows[1].Answer, "");
  EXPECT_EQ(plan.Rows[1].Why, kAnotherPersonsValue);
}

// A form's own limits and names are kept: an answer longer than a field's /MaxLen (a comb of
// nine cells among them) is refused by name and the field left as it was; a radio group whose
// /Opt names its buttons is listed and answered by those names, and the copy holds the button's
// state.
TEST_F(PlanFixture, AFormsLimitsAndOptionNamesAreKept) {
  const std::string form = dir_.Join("limits.pdf");
  fs::copy_file(CORVALEN_TESTDATA_DIR "/forms/limits.pdf", form);
  auto listing = ListFormFieldsPDF(form);
  ASSERT_TRUE(listing) << listing.error().message();
  const FormFieldDesc* veg = byName(listing->fields, "veg");
  ASSERT_NE(veg, nullptr);
  EXPECT_EQ(veg->Type, "radio");
  EXPECT_EQ(veg->Options, "Carrot, Potato");
  std::vector<FormFillRow> rows;
  for (const auto& f : listing->fields) rows.push_back(FormFillRow{f, "", "", "", false, "filled", {}});
  for (auto& r : rows) {
    if (r.Field.Name == "ref") r.Answer = std::string(51, 'x');
    if (r.Field.Name == "ssn") r.Answer = "123-45-6789";
    if (r.Field.Name == "note") r.Answer = "fits";
    if (r.Field.Name == "veg") r.Answer = "potato";
  }
  auto res = ApplyFormFillPlan(form, rows);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->FieldsWritten, 2);
  EXPECT_EQ(res->Refused, (std::vector<std::string>{
                              "Reference: \"" + std::string(51, 'x') +
                                  "\" is 51 characters long; the field takes at most 20",
                              "Employee's social security number: \"123-45-6789\" is 11 characters long; the "
                              "field takes at most 9",
                          }));
  auto values = qpdfValues(res->OutPath);
  EXPECT_EQ(values["ref"], "");
  EXPECT_EQ(values["ssn"], "");
  EXPECT_EQ(values["note"], "u:fits");
  EXPECT_EQ(values["veg"], "/1");  // the button keyed "1", which /Opt names "Potato"
  auto back = ListFormFieldsPDF(res->OutPath);
  ASSERT_TRUE(back);
  EXPECT_EQ(byName(back->fields, "veg")->CurrentValue, "Potato");
  // An answer that fits is written whole; the state's own name is no option.
  for (auto& r : rows) {
    if (r.Field.Name == "ssn") r.Answer = "123456789";
    if (r.Field.Name == "ref") r.Answer = "";
    if (r.Field.Name == "veg") r.Answer = "1";
  }
  auto again = ApplyFormFillPlan(form, rows);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(qpdfValues(again->OutPath)["ssn"], "u:123456789");
  EXPECT_EQ(again->Refused, (std::vector<std::string>{"Vegetable: \"1\" is not one of the field's options"}));
}

// Choice names: a radio group's /Opt names its buttons also where the widgets are reached only
// through the page's /Annots, and a choice list whose options pair a value with a name takes
// either and writes the value.
TEST_F(PlanFixture, ChoiceNamesAndValues) {
  const std::string form = dir_.Join("options.pdf");
  fs::copy_file(CORVALEN_TESTDATA_DIR "/forms/options.pdf", form);
  auto listing = ListFormFieldsPDF(form);
  ASSERT_TRUE(listing) << listing.error().message();
  struct Listed {
    const char* name;
    const char* options;
    const char* value;
  };
  for (const Listed& l :
       {Listed{"veg", "Carrot, Potato", ""}, Listed{"country", "United States, Canada", "United States"},
        Listed{"colour", "Red, Green", ""}}) {
    const FormFieldDesc* f = byName(listing->fields, l.name);
    ASSERT_NE(f, nullptr) << l.name;
    EXPECT_EQ(f->Options, l.options) << l.name;
    EXPECT_EQ(f->CurrentValue, l.value) << l.name;
  }
  struct Case {
    const char* veg;
    const char* country;
    const char* colour;
    std::map<std::string, std::string> written;  // qpdf's reading of the copy
    std::map<std::string, std::string> shown;    // the listing of the copy
  };
  const Case cases[] = {
      {"Carrot",
       "Canada",
       "Green",
       {{"veg", "/0"}, {"country", "u:CA"}, {"colour", "u:g"}},
       {{"veg", "Carrot"}, {"country", "Canada"}, {"colour", "Green"}}},
      {"potato",
       "ca",
       "r",
       {{"veg", "/1"}, {"country", "u:CA"}, {"colour", "u:r"}},
       {{"veg", "Potato"}, {"country", "Canada"}, {"colour", "Red"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.veg);
    std::vector<FormFillRow> rows;
    for (const auto& f : listing->fields) {
      FormFillRow r{f, "", "", "", false, "filled", {}};
      if (f.Name == "veg") r.Answer = c.veg;
      if (f.Name == "country") r.Answer = c.country;
      if (f.Name == "colour") r.Answer = c.colour;
      rows.push_back(r);
    }
    auto res = ApplyFormFillPlan(form, rows);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->FieldsWritten, 3);
    EXPECT_TRUE(res->Refused.empty()) << res->Refused.front();
    auto values = qpdfValues(res->OutPath);
    for (const auto& [name, want] : c.written) EXPECT_EQ(values[name], want) << name;
    auto back = ListFormFieldsPDF(res->OutPath);
    ASSERT_TRUE(back);
    for (const auto& [name, want] : c.shown)
      EXPECT_EQ(byName(back->fields, name)->CurrentValue, want) << name;
  }
  // An answer that is neither an option's name nor its value is refused by name.
  std::vector<FormFillRow> rows;
  for (const auto& f : listing->fields) {
    FormFillRow r{f, "", "", "", false, "filled", {}};
    if (f.Name == "country") r.Answer = "Mexico";
    if (f.Name == "veg") r.Answer = "Turnip";
    if (f.Name == "note") r.Answer = "kept";
    rows.push_back(r);
  }
  auto res = ApplyFormFillPlan(form, rows);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->FieldsWritten, 1);
  EXPECT_EQ(res->Refused,
            (std::vector<std::string>{"Vegetable: \"Turnip\" is not one of the field's options",
                                      "Country: \"Mexico\" is not one of the field's options"}));
}

// One field whose answer it cannot take is named; the other fields are written.
TEST_F(PlanFixture, ABadAnswerCostsOnlyItsField) {
  writeFile(profile_, R"({"name": "Jane Doe"})");
  auto plan = BuildFormFillPlan(form_, profile_, "");
  ASSERT_TRUE(plan);
  std::vector<FormFillRow> rows = plan->Rows;
  for (auto& r : rows) {
    if (r.Field.Name == "agree") r.Answer = "maybe";
    if (r.Field.Name == "pay") r.Answer = "Bitcoin";
    if (r.Field.Name == "size") r.Answer = "Large";
  }
  int64_t answered = 0;
  for (const auto& r : rows) answered += platform::Trimmed(r.Answer).empty() ? 0 : 1;
  const std::string before = readFile(form_);
  auto res = ApplyFormFillPlan(form_, rows);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->FieldsWritten, answered - 2);
  ASSERT_EQ(res->Refused.size(), 2u);
  EXPECT_NE(res->Refused[0].find("\"maybe\" is neither a checked nor an unchecked answer"),
            std::string::npos);
  EXPECT_NE(res->Refused[1].find("\"Bitcoin\" is not one of the field's options"), std::string::npos);
  EXPECT_TRUE(res->ToJSON().contains("refused"));
  auto values = qpdfValues(res->OutPath);
  EXPECT_EQ(values["full_name"], "u:Jane Doe");
  EXPECT_EQ(values["size"], "u:Large");
  EXPECT_NE(values["pay"], "/Bitcoin");
  EXPECT_EQ(readFile(form_), before);

  // When every answer is refused nothing is written, and the refusals still come back as data.
  std::vector<FormFillRow> onlyBad = plan->Rows;
  for (auto& r : onlyBad) {
    r.Answer.clear();
    if (r.Field.Name == "agree") r.Answer = "maybe";
    if (r.Field.Name == "pay") r.Answer = "Bitcoin";
  }
  std::vector<std::string> refused = {"left from an earlier call"};
  auto none = ApplyFormFillPlan(form_, onlyBad, &refused);
  ASSERT_FALSE(none);
  EXPECT_TRUE(platform::Is(none.error(), platform::ErrorKind::kNothingToFill));
  EXPECT_EQ(refused, res->Refused);
  std::vector<std::string> clean = {"left from an earlier call"};
  ASSERT_TRUE(ApplyFormFillPlan(form_, rows, &clean));
  EXPECT_EQ(clean, res->Refused);
}

TEST_F(PlanFixture, ApplyWritesANewCopyAndLeavesTheFormAlone) {
  writeFile(profile_, R"({"name": "Jane Doe", "email": "jane@example.org"})");
  auto plan = BuildFormFillPlan(form_, profile_, "");
  ASSERT_TRUE(plan);
  std::vector<FormFillRow> rows = plan->Rows;
  for (auto& r : rows) {
    if (r.Field.Name == "notes") r.Answer = "Zoë — ünïcode";
    if (r.Field.Name == "agree") r.Answer = "yes";
    if (r.Field.Name == "size") r.Answer = "Large";
    if (r.Field.Name == "pay") r.Answer = "Cash";
    if (r.Field.Name == "dob") r.Answer = "1990-01-02";
    if (r.Field.Name == "color") r.Answer = "Blue";
  }
  const std::string before = readFile(form_);
  auto res = ApplyFormFillPlan(form_, rows);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->OutPath, dir_.Join("application (filled).pdf"));
  EXPECT_EQ(res->FieldsWritten, 8);
  EXPECT_EQ(readFile(form_), before);
  EXPECT_EQ(res->OriginalSHA, *fileSHA256(form_));
  EXPECT_EQ(res->FilledSHA, *fileSHA256(res->OutPath));
  EXPECT_EQ(res->OriginalSHA.size(), 64u);
  EXPECT_NE(res->OriginalSHA, res->FilledSHA);

  auto values = qpdfValues(res->OutPath);
  EXPECT_EQ(values["full_name"], "u:Jane Doe");
  EXPECT_EQ(values["email"], "u:jane@example.org");
  // qpdf stores this one in PDFDocEncoding, which its JSON shows as bytes; our reading below
  // decodes it.
  EXPECT_EQ(values["notes"].rfind("b:5a6feb", 0), 0u);
  EXPECT_EQ(values["dob"], "u:1990-01-02");
  EXPECT_EQ(values["agree"], "/Yes");
  EXPECT_EQ(values["size"], "u:Large");
  EXPECT_EQ(values["pay"], "/Cash");
  EXPECT_EQ(values["color"], "u:Blue");
  EXPECT_TRUE(qpdfNeedAppearances(res->OutPath));
  // The form's font cannot draw "ë" or "ü": that field's appearance is left to the viewer (and
  // named), while an ASCII answer is drawn into the copy.
  ASSERT_EQ(res->ViewerDrawn.size(), 1u);
  for (const auto& r : rows) {
    if (r.Field.Name == "notes") {
      EXPECT_EQ(res->ViewerDrawn[0], fieldLabelText(r.Field));
    }
  }
  EXPECT_FALSE(qpdfHasAppearance(res->OutPath, "notes"));
  EXPECT_TRUE(qpdfHasAppearance(res->OutPath, "full_name"));

  // Our own listing reads the same values back.
  auto again = ListFormFieldsPDF(res->OutPath);
  ASSERT_TRUE(again);
  EXPECT_EQ(byName(again->fields, "agree")->CurrentValue, "true");
  EXPECT_EQ(byName(again->fields, "pay")->CurrentValue, "Cash");
  EXPECT_EQ(byName(again->fields, "notes")->CurrentValue, "Zoë — ünïcode");

  // A second apply takes the next free name; blank answers write no copy at all.
  for (auto& r : rows) r.Answer = "";
  auto blank = ApplyFormFillPlan(form_, rows);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), kNothingToFillMessage);
  EXPECT_FALSE(fs::exists(dir_.Join("application (2).pdf")));
  rows[0].Answer = "Jane Roe";
  auto second = ApplyFormFillPlan(form_, rows);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->OutPath, dir_.Join("application (2).pdf"));
  EXPECT_EQ(second->FieldsWritten, 1);
  EXPECT_EQ(readFile(form_), before);
}

// A copy that a killed earlier fill left under its temporary name goes at the next fill of that
// form; other hidden files and fresh temporaries stay.
TEST_F(PlanFixture, StaleFillTemporariesGoAtTheNextFill) {
  const std::string base = platform::BaseName(form_);
  const std::string stale = dir_.Join("." + base + ".tmp-123456789");
  const std::string other = dir_.Join("." + base + ".tmp-notours");
  const std::string fresh = dir_.Join("." + base + ".tmp-42");
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& p : {stale, other}) {
    writeFile(p, "half a copy");
    std::filesystem::last_write_time(p, old);
  }
  writeFile(fresh, "a fill running now");
  writeFile(profile_, R"({"name": "Jane Doe"})");
  auto plan = BuildFormFillPlan(form_, profile_, "");
  ASSERT_TRUE(plan);
  auto res = ApplyFormFillPlan(form_, plan->Rows);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::exists(fresh));
}

TEST_F(PlanFixture, ApplyFailures) {
  auto none = ApplyFormFillPlan(kEmptyForm, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no form data to fill");
  auto missing = ApplyFormFillPlan(dir_.Join("gone.pdf"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_.Join("gone.pdf") + ": no such file or directory");
  // A radio answer that is not one of its buttons fails and leaves nothing behind.
  auto l = ListFormFieldsPDF(form_);
  ASSERT_TRUE(l);
  FormFillRow row;
  row.Field = *byName(l->fields, "pay");
  row.Answer = "Cheque";
  auto bad = ApplyFormFillPlan(form_, {row});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("\"Cheque\" is not one of the field's options"), std::string::npos)
      << bad.error().message();
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);  // the form alone
}

TEST_F(PlanFixture, CorpusFormFillsAndReadsBack) {
  std::string form = dir_.Join("field-types.pdf");
  fs::copy_file(kCorpus + "qpdf-field-types.pdf", form);
  auto l = ListFormFieldsPDF(form);
  ASSERT_TRUE(l);
  std::vector<FormFillRow> rows;
  for (const auto& f : l->fields) {
    FormFillRow r;
    r.Field = f;
    if (f.Name == "text") r.Answer = "hello";
    if (f.Name == "checkbox1") r.Answer = "true";
    if (f.Name == "checkbox2") r.Answer = "no";
    rows.push_back(r);
  }
  auto res = ApplyFormFillPlan(form, rows);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->FieldsWritten, 3);
  auto values = qpdfValues(res->OutPath);
  EXPECT_EQ(values["text"], "u:hello");
  EXPECT_EQ(values["checkbox1"], "/Yes");
  EXPECT_EQ(values["checkbox2"], "/Off");
  EXPECT_EQ(values["text2"], "u:salad πʬ");
}

// Every corpus form, damaged ones included: a fill without answers writes no copy, and a copy
// with an answer in every text field reads those answers back while every other field lists
// what the form lists. The form never changes.
TEST(FormFill, EveryCorpusFormRoundTrips) {
  auto summary = [](const std::vector<FormFieldDesc>& fields) {
    std::vector<std::string> out;
    for (const auto& f : fields)
      out.push_back(f.Name + "|" + f.Type + "|" + f.CurrentValue + "|" + f.Options);
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const auto& entry : fs::directory_iterator(kCorpus)) {
    if (entry.path().extension() != ".pdf") continue;
    SCOPED_TRACE(entry.path().filename().string());
    platform::TempDir dir("forms");
    std::string form = dir.Join("form.pdf");
    fs::copy_file(entry.path(), form);
    const std::string before = readFile(form);
    auto l = ListFormFieldsPDF(form);
    ASSERT_TRUE(l) << l.error().message();
    if (l->fields.empty()) {
      EXPECT_FALSE(ApplyFormFillPlan(form, {}));
      continue;
    }
    std::vector<FormFillRow> rows;
    auto blank = ApplyFormFillPlan(form, rows);
    ASSERT_FALSE(blank);
    EXPECT_TRUE(platform::Is(blank.error(), platform::ErrorKind::kNothingToFill)) << blank.error().message();
    EXPECT_FALSE(fs::exists(filledOutputPath(form)));
    int64_t texts = 0;
    for (const auto& f : l->fields) {
      FormFillRow r;
      r.Field = f;
      if (f.Type == "text") {
        r.Answer = "answer " + f.ID;
        texts++;
      }
      rows.push_back(r);
    }
    auto filled = ApplyFormFillPlan(form, rows);
    if (texts == 0) {
      ASSERT_FALSE(filled);
      EXPECT_TRUE(platform::Is(filled.error(), platform::ErrorKind::kNothingToFill));
      continue;
    }
    ASSERT_TRUE(filled) << filled.error().message();
    EXPECT_EQ(filled->FieldsWritten, texts);
    auto back = ListFormFieldsPDF(filled->OutPath);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->fields.size(), l->fields.size());
    std::vector<FormFieldDesc> others, othersBack;
    for (size_t i = 0; i < l->fields.size(); i++) {
      if (l->fields[i].Type == "text") {
        EXPECT_EQ(back->fields[i].CurrentValue, "answer " + l->fields[i].ID);
      } else {
        others.push_back(l->fields[i]);
        othersBack.push_back(back->fields[i]);
      }
    }
    EXPECT_EQ(summary(othersBack), summary(others));
    EXPECT_EQ(readFile(form), before);
  }
}

// Button fields that setting a value alone leaves unset: a radio field that is its own widget,
// a radio group below a section parent, a check-box group whose boxes have their own on-states,
// a check box shown twice and one whose on-state is /On. Each is filled through /V on the field
// and /AS on every widget, and qpdf reads the values back from the copy.
TEST(FormFill, ButtonGroupsReallyFill) {
  platform::TempDir dir("forms-buttons");
  const std::string form = dir.Join("buttons.pdf");
  fs::copy_file(kButtons, form);
  auto l = ListFormFieldsPDF(form);
  ASSERT_TRUE(l) << l.error().message();
  std::vector<std::string> seen;
  for (const auto& f : l->fields) seen.push_back(f.Name + "|" + f.Type + "|" + f.Options);
  EXPECT_EQ(seen, (std::vector<std::string>{"solo|radio|Only", "section.shipping|radio|Road, Air",
                                            "extras|checkbox|Wifi, Parking, Breakfast",
                                            "newsletter|checkbox|", "terms|checkbox|"}));
  struct Case {
    const char* name;
    const char* answer;
    const char* value;   // /V as qpdf shows it
    const char* states;  // /AS of each widget
    const char* listed;  // our listing's current value
  };
  const Case cases[] = {
      {"solo", "Only", "/Only", "/Only", "Only"},
      {"section.shipping", "Air", "/Air", "/Off,/Air", "Air"},
      {"extras", "parking", "/Parking", "/Off,/Parking,/Off", "Parking"},
      {"newsletter", "yes", "/Yes", "/Yes,/Yes", "true"},
      {"terms", "true", "/On", "/On", "true"},
  };
  std::vector<FormFillRow> rows;
  for (const auto& c : cases) {
    FormFillRow r;
    r.Field = *byName(l->fields, c.name);
    r.Answer = c.answer;
    rows.push_back(r);
  }
  auto res = ApplyFormFillPlan(form, rows);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->FieldsWritten, 5);
  EXPECT_TRUE(res->NotTaken.empty());
  auto values = qpdfValues(res->OutPath);
  auto states = qpdfStates(res->OutPath);
  auto again = ListFormFieldsPDF(res->OutPath);
  ASSERT_TRUE(again);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(values[c.name], c.value);
    EXPECT_EQ(states[c.name], c.states);
    EXPECT_EQ(byName(again->fields, c.name)->CurrentValue, c.listed);
  }

  // Turning them off again from the filled copy: every widget goes to /Off.
  std::vector<FormFillRow> off;
  for (const auto& f : again->fields) {
    FormFillRow r;
    r.Field = f;
    r.Answer = f.Type == "radio" ? "" : "no";
    off.push_back(r);
  }
  auto offRes = ApplyFormFillPlan(res->OutPath, off);
  ASSERT_TRUE(offRes) << offRes.error().message();
  EXPECT_EQ(offRes->FieldsWritten, 3);  // blank radio answers are not written
  auto offStates = qpdfStates(offRes->OutPath);
  EXPECT_EQ(offStates["extras"], "/Off,/Off,/Off");
  EXPECT_EQ(offStates["newsletter"], "/Off,/Off");
  EXPECT_EQ(offStates["terms"], "/Off");
  EXPECT_EQ(qpdfValues(offRes->OutPath)["extras"], "/Off");

  // A group answered with something that is none of its boxes is refused by name; the other
  // fields are written.
  rows[2].Answer = "yes";
  auto bad = ApplyFormFillPlan(form, rows);
  ASSERT_TRUE(bad) << bad.error().message();
  ASSERT_EQ(bad->Refused.size(), 1u);
  EXPECT_NE(bad->Refused[0].find("\"yes\" is neither an option of the box nor a checked or unchecked answer"),
            std::string::npos)
      << bad->Refused[0];
  EXPECT_GT(bad->FieldsWritten, 0);
}

// Every field kind of the corpus forms (text, combo and list choices, check boxes, radio
// groups) filled at once; qpdf reads each value back from the copy, widgets included.
TEST(FormFill, CorpusFormsFillEveryFieldKind) {
  struct Want {
    const char* name;
    const char* answer;
    const char* value;
    const char* states;  // "" when not checked
  };
  struct Form {
    const char* file;
    std::vector<Want> wants;
  };
  const Form forms[] = {
      {"qpdf-field-types.pdf",
       {{"text", "hello", "u:hello", ""},
        {"text2", "Zoë", "b:5a6feb", ""},  // qpdf shows PDFDocEncoding as bytes
        {"combolist1", "pi", "u:pi", ""},
        {"list1", "six", "u:six", ""},
        {"drop1", "elephant", "u:elephant", ""},
        {"combodrop1", "something else", "u:something else", ""},
        {"checkbox1", "yes", "/Yes", "/Yes"},
        {"checkbox2", "no", "/Off", "/Off"},
        {"r1", "3", "/3", "/Off,/Off,/3"},
        {"r2", "1", "/1", "/1,/Off,/Off"}}},
      {"qpdf-sample-form.pdf",
       {{"Given Name Text Box", "Jane", "u:Jane", ""},
        {"Country Combo Box", "Malta", "u:Malta", ""},
        {"Gender List Box", "Woman", "u:Woman", ""},
        {"Driving License Check Box", "false", "/Off", "/Off"},
        {"Language 1 Check Box", "true", "/Yes", "/Yes"},
        {"Favourite Colour List Box", "Green", "u:Green", ""}}},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.file);
    platform::TempDir dir("forms-kinds");
    const std::string form = dir.Join("form.pdf");
    fs::copy_file(kCorpus + f.file, form);
    const std::string before = readFile(form);
    auto l = ListFormFieldsPDF(form);
    ASSERT_TRUE(l) << l.error().message();
    std::vector<FormFillRow> rows;
    for (const auto& w : f.wants) {
      const FormFieldDesc* d = byName(l->fields, w.name);
      ASSERT_NE(d, nullptr) << w.name;
      FormFillRow r;
      r.Field = *d;
      r.Answer = w.answer;
      rows.push_back(r);
    }
    auto res = ApplyFormFillPlan(form, rows);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->FieldsWritten, static_cast<int64_t>(f.wants.size()));
    EXPECT_TRUE(res->NotTaken.empty());
    auto values = qpdfValues(res->OutPath);
    auto states = qpdfStates(res->OutPath);
    for (const auto& w : f.wants) {
      SCOPED_TRACE(w.name);
      EXPECT_EQ(values[w.name], w.value);
      if (*w.states != 0) {
        EXPECT_EQ(states[w.name], w.states);
      }
    }
    EXPECT_EQ(readFile(form), before);
  }
}

// Only answers the copy holds count; the others are named by their label.
TEST(FormFill, AnswersThatDidNotTakeAreNamed) {
  auto edited = json::Parse(R"({"textfield": [{"id": "1", "value": "a"}, {"id": "2", "value": "b"}],
                                "checkbox": [{"id": "3", "value": true}],
                                "listbox": [{"id": "4", "values": ["x"]}]})");
  auto filled = json::Parse(R"({"textfield": [{"id": "1", "value": "a"}, {"id": "2", "value": ""}],
                                "checkbox": [{"id": "3", "value": false}],
                                "listbox": [{"id": "4", "values": ["x"]}]})");
  ASSERT_TRUE(edited && filled);
  std::vector<FormFillRow> rows(5);
  const char* ids[] = {"1", "2", "3", "4", "9"};
  const char* labels[] = {"First", "Second", "Tick", "Pick", "Gone"};
  for (int i = 0; i < 5; i++) {
    rows[i].Field.ID = ids[i];
    rows[i].Field.Label = labels[i];
    rows[i].Answer = "answer";
  }
  FormFillApplyResult res;
  countAnswersThatTook(*edited, *filled, rows, &res);
  EXPECT_EQ(res.FieldsWritten, 2);
  EXPECT_EQ(res.NotTaken, (std::vector<std::string>{"Second", "Tick"}));
  EXPECT_EQ(json::Marshal(res.ToJSON()),
            R"({"out_path":"","original_sha256":"","filled_sha256":"","fields_written":2,)"
            R"("not_taken":["Second","Tick"]})");
}

TEST(FormFill, RecordsRoundTripThroughJSON) {
  FormFillRow r;
  r.Field = FormFieldDesc{"7", "email", "Email", "", "text", "", ""};
  r.Answer = "a@b.c";
  r.Source = "your profile";
  r.Status = "filled";
  r.Candidates = {{"a@b.c", "your profile"}};
  std::string js = json::Marshal(r.ToJSON());
  EXPECT_EQ(
      js,
      R"({"field":{"id":"7","name":"email","label":"Email","type":"text"},"answer":"a@b.c",)"
      R"("source":"your profile","status":"filled","candidates":[{"value":"a@b.c","source":"your profile"}]})");
  auto back = FormFillRow::FromJSON(*json::Parse(js));
  ASSERT_TRUE(back);
  EXPECT_EQ(json::Marshal(back->ToJSON()), js);
  auto loose =
      FormFillRow::FromJSON(*json::Parse(R"({"FIELD":{"ID":"9"},"Answer":"x","extra":1,"sensitive":null})"));
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->Field.ID, "9");
  EXPECT_EQ(loose->Answer, "x");
  EXPECT_FALSE(FormFillRow::FromJSON(*json::Parse(R"({"answer":5})")));
  FormFillApplyResult a{"/x (filled).pdf", "aa", "bb", 2};
  EXPECT_EQ(
      json::Marshal(a.ToJSON()),
      R"({"out_path":"/x (filled).pdf","original_sha256":"aa","filled_sha256":"bb","fields_written":2})");
}

TEST(FormFill, SortForDisplay) {
  std::vector<FormFieldDesc> f = {{"1", "b", "", "", "text", "", ""},
                                  {"2", "x", "", "Alpha", "text", "", ""},
                                  {"3", "", "", "", "text", "", ""},
                                  {"4", "C", "", "", "text", "", ""}};
  SortFormFieldsForDisplay(f);
  std::vector<std::string> ids;
  for (auto& x : f) ids.push_back(x.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "2", "1", "4"}));
}

}  // namespace
}  // namespace tools::filing
