// The label rules, the sensitive-word test and the profile file, as form filling uses them.
#include "internal/tools/filing/form_rules.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/files.h"
#include "internal/tools/base/startup.h"
#include "internal/tools/filing/formfill.h"

namespace tools::filing {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

// Each label goes through MatchFormRule without the leftForYou and why outputs. An empty expected
// rule must give nullptr. Any other expected rule must match both the returned rule's shown text
// and its sensitive flag, which is why a case such as "Employer password" can carry false here
// even though its words are sensitive.
TEST(FormRules, LabelsMatchTheFirstRule) {
  struct Case {
    const char* label;
    const char* rule;  // "" for none
    // Compared with the matched rule's own sensitive member, not with the ruleSensitive() word
    // test. It is only read when a rule is expected.
    bool ruleSensitive;
  };
  const Case cases[] = {
      {"Full name", "name / full name / applicant name", false},
      {"name", "name / full name / applicant name", false},
      {"Applicant Name (print)", "name / full name / applicant name", false},
      {"Name of spouse", "", false},
      {"E-mail", "email", false},
      {"Email address", "email", false},  // not rule 4: "address" must stand alone
      {"Mobile phone", "phone / telephone", false},
      {"Address", "street / address line 1", false},
      // The user's own address, however the form says it is theirs.
      {"Home address", "street / address line 1", false},
      {"Address line 1", "street / address line 1", false},
      {"Town", "city", false},
      // Label words are matched whole, and a word that rules a label out keeps it unmatched.
      {"Statement date", "", false},
      {"Stateroom number", "", false},
      {"State", "state / province", false},
      {"State / Province", "state / province", false},
      {"Automobile make and model", "", false},
      {"Mobile", "phone / telephone", false},
      {"Telephone number", "phone / telephone", false},
      {"E-mail sent on (date)", "", false},
      {"Employer identification number (EIN)", "", false},
      {"Employer", "employer", false},
      {"Employer name", "employer", false},
      {"Zipper size", "", false},
      {"Cityscape", "", false},
      {"Totally agree", "", false},
      {"ZIP code", "zip / postal code", false},
      {"DOB", "date of birth / DOB", false},
      {"Company name", "employer", false},
      {"Employer password", "", false},  // not the employer's name: left for the user
      {"Invoice #", "invoice number", false},
      {"Invoice no.", "invoice number", false},
      {"Invoice date", "invoice date", false},
      {"Amount due", "total / amount due", false},
      {"SSN", "social security / national ID (sensitive)", true},
      {"  ssn ", "social security / national ID (sensitive)", true},
      {"SSN of spouse", "", false},
      {"National ID", "social security / national ID (sensitive)", true},
      {"PIN", "sensitive (profile only if you typed it)", true},
      {"Card PIN", "sensitive (profile only if you typed it)", true},
      {"Bank account", "sensitive (profile only if you typed it)", true},
      {"Spinner", "", false},
      // A profile rule answers only where the label asks for the user's own value: not beside a
      // sum's words, not for another person, not an extension, not a place of birth.
      {"Employee's social security number", "", false},  // "employee" is not a word that points at the user
      {"Your social security number", "social security / national ID (sensitive)", true},
      {"City or town, state, and ZIP code", "city, state and ZIP code", false},
      {"City of birth, state", "", false},
      {"Co-applicant name", "", false},
      {"Landlord phone", "", false},
      {"Mobile home park name", "", false},
      {"State ID number", "", false},
      {"Postal address", "street / address line 1", false},
      {"Total number of dependents", "", false},
      {"Total amount due", "total / amount due", false},
      {"Home phone", "phone / telephone", false},
      {"Social security wages", "", false},
      {"Social security tax withheld", "", false},
      {"Spouse social security number", "", false},
      {"Social security number of dependent", "", false},
      {"State wages, tips, etc.", "", false},
      {"State income tax", "", false},
      {"Phone extension", "", false},
      {"Phone ext.", "", false},
      {"Date of birth of spouse", "", false},
      {"City of birth", "", false},
      {"Telephone of employer", "", false},
      {"Emergency contact telephone", "", false},
      {"Mobile phone of spouse", "", false},
      {"Street address of employer", "", false},
      {"ZIP code of employer", "", false},
      {"Employer's name", "employer", false},
      {"Total pages attached", "", false},
      {"Total", "total / amount due", false},
      // The user's own values as forms commonly ask for them: a format hint in brackets, a
      // possessive, the word order and "legal", "full", "daytime", "mailing" are part of the label.
      {"Date of birth (MM/DD/YYYY)", "date of birth / DOB", false},
      {"Telephone number (include area code)", "phone / telephone", false},
      {"Daytime phone", "phone / telephone", false},
      {"Current employer", "employer", false},
      {"Applicant's name", "name / full name / applicant name", false},
      {"Full legal name", "name / full name / applicant name", false},
      {"Name of applicant", "name / full name / applicant name", false},
      {"Your full name", "name / full name / applicant name", false},
      {"Your e-mail", "email", false},
      {"Applicant SSN", "social security / national ID (sensitive)", true},
      {"Name of employer", "employer", false},
      {"Birth date", "date of birth / DOB", false},
      {"Mailing address", "street / address line 1", false},
      {"Phone (daytime)", "phone / telephone", false},
      {"Name of spouse (print)", "", false},
      {"Emergency contact name", "", false},
      {"Landlord's name", "", false},
      {"Reference phone", "", false},
      {"Guarantor e-mail", "", false},
      {"Text1", "", false},
      {"   ", "", false},
  };
  // SCOPED_TRACE puts the label on every failure inside this iteration, so a failing row of the
  // table can be told apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const formRule* r = MatchFormRule(c.label);
    // An expected rule of "" stands for no match: only the null result is checked and the flag is
    // skipped.
    if (*c.rule == '\0') {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    // ASSERT, not EXPECT, because the next lines dereference r. It also returns from the whole
    // test, so the cases after a null match go unchecked.
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->text, c.rule);
    EXPECT_EQ(r->sensitive, c.ruleSensitive);
  }
  // Pins the table at fifteen rules and the roles of two of them: the rule at index 9 takes its
  // document answer only from the "vendor" key, and the rule at index 10 has no profile key, so
  // only documents can answer it.
  ASSERT_EQ(formRules().size(), 15u);
  EXPECT_EQ(formRules()[9].docKeys, (std::vector<std::string>{"vendor"}));
  EXPECT_EQ(formRules()[10].profileKey, "");
}

// A label the pattern of a rule matched but that holds another word is said to be left for the
// user; one no rule's pattern matches is not.
TEST(FormRules, LeftForYouIsSaid) {
  // matched and left are checked together: a label no pattern matches ("Notes") is neither, and a
  // bracketed hint ("Total ($)") does not stop a match.
  struct Case {
    const char* label;
    bool matched;
    bool left;
  };
  const Case cases[] = {
      {"Phone", true, false},
      {"Your phone number", true, false},
      {"Guarantor phone", false, true},
      {"Employer password", false, true},
      {"Notes", false, false},
      {"Total ($)", true, false},
      {"Total miles driven", false, true},
  };
  for (const Case& c : cases) {
    // Starts true so that a false result proves MatchFormRule wrote false itself for a matched or
    // wholly unknown label.
    bool left = true;
    // why is left as nullptr here, which the call must accept.
    EXPECT_EQ(MatchFormRule(c.label, &left) != nullptr, c.matched) << c.label;
    EXPECT_EQ(left, c.left) << c.label;
  }
  // Each label left says why.
  const std::pair<const char*, const char*> causes[] = {
      {"Co-applicant name", kAnotherPersonsValue},
      {"Guarantor phone", kAnotherPersonsValue},
      {"Spouse social security number", kAnotherPersonsValue},
      {"Emergency contact telephone", kAnotherPersonsValue},
      {"Total tax", kNoSavedAnswerFits},
      {"Phone extension", kNoSavedAnswerFits},
      {"State ID number", kNoSavedAnswerFits},
      {"Name and phone", kMoreThanOneAnswer},
  };
  // Each cause is compared with the exported constant, so the plan text and this test share one
  // spelling. "Name and phone" touches two rules' words and gets the more-than-one cause.
  for (const auto& [label, cause] : causes) {
    // Starts false, the opposite of the loop above, so each true seen here was written by the
    // call.
    bool left = false;
    std::string why;
    EXPECT_EQ(MatchFormRule(label, &left, &why), nullptr) << label;
    EXPECT_TRUE(left) << label;
    EXPECT_EQ(why, cause) << label;
  }
}

// A combined label gets every part it asks for, or nothing.
TEST(FormRules, CombinedAddressAnswer) {
  // Only the parts the label names are joined: a comma follows the city and a space comes before
  // the ZIP code. For example, "City, ZIP" gives "Boston, 02101" and "State / ZIP code" gives "MA
  // 02101". Street is never used.
  FormProfile p;
  p.Address = {"1 Main St", "Boston", "MA", "02101"};
  EXPECT_EQ(CombinedAddressAnswer(p, "City or town, state, and ZIP code"), "Boston, MA 02101");
  EXPECT_EQ(CombinedAddressAnswer(p, "City and state"), "Boston, MA");
  EXPECT_EQ(CombinedAddressAnswer(p, "City, ZIP"), "Boston, 02101");
  EXPECT_EQ(CombinedAddressAnswer(p, "State / ZIP code"), "MA 02101");
  // With State blank, a label that names the state gets "" rather than a partial "Boston 02101".
  p.Address.State = "";
  EXPECT_EQ(CombinedAddressAnswer(p, "City or town, state, and ZIP code"), "");
}

// The word test lower-cases the label and looks for substrings, so "SSN of spouse" and "CARD
// NUMBER" are sensitive even where no rule matches. "PIN" alone is not, yet the earlier table
// shows "PIN" matching a sensitive rule. BuildFormFillPlan marks a row sensitive when either the
// word test or the rule's flag says so.
TEST(FormRules, SensitiveWords) {
  EXPECT_TRUE(ruleSensitive("Employer password"));
  EXPECT_TRUE(ruleSensitive("SSN of spouse"));
  EXPECT_TRUE(ruleSensitive("Card PIN"));
  EXPECT_TRUE(ruleSensitive("CARD NUMBER"));
  EXPECT_FALSE(ruleSensitive("PIN"));  // " pin" needs the space before it
  EXPECT_FALSE(ruleSensitive("Email"));
}

// Sources are filled from lowest to highest priority (ID, Name, Label, Tooltip), so each step
// shows a higher source taking over. The whitespace-only Tooltip shows that a blank source is
// skipped.
TEST(FormRules, FieldLabelText) {
  FormFieldDesc f;
  f.ID = "Text1";
  EXPECT_EQ(fieldLabelText(f), "Text1");
  f.Name = " name ";
  EXPECT_EQ(fieldLabelText(f), "name");
  f.Label = "Label";
  f.Tooltip = "  ";
  EXPECT_EQ(fieldLabelText(f), "Label");
  f.Tooltip = " Tip ";
  EXPECT_EQ(fieldLabelText(f), "Tip");
  EXPECT_EQ(fieldLabelText(FormFieldDesc{}), "");
}

// Lookups lower-case and trim the key first, so " DOB " and "Address.City" both resolve. "dob",
// "zip" and "national_id" reach BirthDate, Address.PostalCode and Sensitive["ssn"].
TEST(FormRules, ProfileKeys) {
  FormProfile p;
  p.Name = " Jane ";
  p.BirthDate = "1990-01-02";
  p.Address.City = "Springfield";
  p.Address.PostalCode = "12345";
  p.Extra = {{"favourite", " blue "}, {"Upper", "x"}};
  EXPECT_EQ(p.ProfileKey("name"), "Jane");
  EXPECT_EQ(p.ProfileKey(" DOB "), "1990-01-02");
  EXPECT_EQ(p.ProfileKey("Address.City"), "Springfield");
  EXPECT_EQ(p.ProfileKey("zip"), "12345");
  // Nothing is stored under the sensitive key yet, so this gives "".
  EXPECT_EQ(p.ProfileKey("ssn"), "");
  EXPECT_EQ(p.ProfileKey("Favourite"), "blue");
  // The key is lower-cased before the Extra lookup, and std::map compares case-sensitively, so
  // "Upper" can never be reached.
  EXPECT_EQ(p.ProfileKey("upper"), "");  // extra keys are found only when stored in lower case
  p.Sensitive = {{"ssn", " 123-45-6789 "}};
  EXPECT_EQ(p.ProfileKey("national_id"), "123-45-6789");
}

// CORVALEN_PROFILE_FILE is cleared before and after each test, so a value set by DefaultPath or
// SaveAndLoad, or one from the outer environment, cannot move another test's default path. dir_
// gives each test its own folder.
class ProfileFile : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("CORVALEN_PROFILE_FILE"); }
  void TearDown() override { unsetenv("CORVALEN_PROFILE_FILE"); }
  platform::TempDir dir_{"profile"};
};

// Without the variable the path is under the workspace root. With it, surrounding spaces are
// trimmed away.
TEST_F(ProfileFile, DefaultPath) {
  EXPECT_EQ(profileJSONPath(), platform::JoinPath(base::workspaceRoot(), "profile.json"));
  setenv("CORVALEN_PROFILE_FILE", "  /tmp/x/profile.json ", 1);
  EXPECT_EQ(profileJSONPath(), "/tmp/x/profile.json");
}

// Neither "deep" nor "er" exists, so this save also shows that the folders are created.
TEST_F(ProfileFile, SaveAndLoad) {
  std::string path = dir_.Join("deep/er/profile.json");  // the folder is created
  ASSERT_TRUE(SaveFormProfile(path, FormProfile{}));
  // An empty profile still writes "address" as an empty object, indented two spaces and ended by a
  // line feed.
  EXPECT_EQ(platform::ReadFile(path).value_or(""), "{\n  \"address\": {}\n}\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the permission bits are compared: rw------- for the new file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  FormProfile p;
  p.Name = "Jane";
  p.Email = "jane@example.org";
  p.Address.Street = "1 Main St";
  // Inserted as b then a. std::map keeps keys in order, so the file lists a first.
  p.Extra = {{"b", "2"}, {"a", "1"}};
  p.Sensitive = {{"ssn", "123-45-6789"}};
  ASSERT_TRUE(SaveFormProfile(path, p));
  // Empty members such as phone are left out. The order is name, email, address, extra, sensitive,
  // and the sensitive map is written in full.
  EXPECT_EQ(platform::ReadFile(path).value_or(""),
            "{\n  \"name\": \"Jane\",\n  \"email\": \"jane@example.org\",\n  \"address\": {\n    \"street\": "
            "\"1 Main St\"\n"
            "  },\n  \"extra\": {\n    \"a\": \"1\",\n    \"b\": \"2\"\n  },\n  \"sensitive\": {\n    "
            "\"ssn\": \"123-45-6789\"\n"
            "  }\n}\n");
  // Checked again after the second save: the file that replaced the first one is still 0600.
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = LoadFormProfile(path);
  ASSERT_TRUE(back) << back.error().message();
  // The round trip is compared through the marshalled JSON, so every member is covered without
  // naming each one.
  EXPECT_EQ(json::Marshal(back->ToJSON()), json::Marshal(p.ToJSON()));

  // The default path follows CORVALEN_PROFILE_FILE.
  setenv("CORVALEN_PROFILE_FILE", path.c_str(), 1);
  // A blank path falls back to profileJSONPath, which now follows the variable set above.
  auto viaEnv = LoadFormProfile("  ");
  ASSERT_TRUE(viaEnv);
  EXPECT_EQ(viaEnv->Name, "Jane");
}

TEST_F(ProfileFile, LoadRules) {
  // Each call overwrites the same p.json and loads it, so the cases below stay independent.
  auto write = [this](const std::string& text) {
    std::ofstream(dir_.Join("p.json")) << text;
    return LoadFormProfile(dir_.Join("p.json"));
  };
  // A file that is not there is no error: it loads as an empty profile, whose JSON is just the
  // empty address.
  auto missing = LoadFormProfile(dir_.Join("none.json"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(json::Marshal(missing->ToJSON()), "{\"address\":{}}");
  auto empty = write("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Name, "");
  // "NAME" and "Postal_Code" are matched ignoring case, "other" is ignored even though it is an
  // array, and null leaves phone empty.
  auto loose = write(R"({"NAME": "Jane", "Address": {"Postal_Code": "1"}, "other": [1], "phone": null})");
  ASSERT_TRUE(loose) << loose.error().message();
  EXPECT_EQ(loose->Name, "Jane");
  EXPECT_EQ(loose->Address.PostalCode, "1");
  auto bad = write("{not json");
  ASSERT_FALSE(bad);
  // rfind with position 0 only tests whether the message starts with the decoder prefix.
  EXPECT_EQ(bad.error().message().rfind("profile: ", 0), 0u);
  // A member of the wrong kind names the member and what it must be.
  const std::vector<std::pair<std::string, std::string>> wrongKinds = {
      {R"({"extra": {"a": 1}})", "profile: json: each value in \"extra\" must be a text, not a number"},
      {R"({"sensitive": []})", "profile: json: \"sensitive\" must be an object of texts, not an array"},
      {R"({"Email": 5})", "profile: json: \"email\" must be a text, not a number"},
      {R"({"address": "here"})", "profile: json: \"address\" must be an object, not a string"},
      {R"({"address": {"city": false}})",
       "profile: json: \"city\" of the address must be a text, not a boolean"},
      {"[]", "profile: json: the profile must be an object, not an array"},
  };
  // Every message is "profile: " followed by the member's error. The member is named in lower case
  // even when the file spells it "Email".
  for (const auto& [text, want] : wrongKinds) {
    auto w = write(text);
    ASSERT_FALSE(w) << text;
    EXPECT_EQ(w.error().message(), want) << text;
  }
  // Reading a folder fails before any decoding, so the error comes back without the "profile: "
  // prefix.
  auto folder = LoadFormProfile(dir_.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message().rfind("profile: ", 0), std::string::npos);

  // A device, a pipe or a file over 1 MiB is refused at once, naming the file.
  ASSERT_EQ(::mkfifo(dir_.Join("pipe.json").c_str(), 0600), 0);
  // One byte over kMaxProfileBytes (1u << 20 = 1,048,576).
  std::ofstream(dir_.Join("big.json")) << std::string((1 << 20) + 1, ' ');
  // A device and a pipe are named by their kind, while the oversized file gets a read error that
  // gives its limit.
  const std::pair<std::string, std::string> notFiles[] = {
      {"/dev/zero", "/dev/zero is a device, not a regular file, and was not read"},
      {dir_.Join("pipe.json"), dir_.Join("pipe.json") + " is a pipe, not a regular file, and was not read"},
      {dir_.Join("big.json"), "read " + dir_.Join("big.json") + ": larger than 1 MiB"},
  };
  // The pipe has no writer, so this loop relies on the load refusing it at once instead of waiting
  // on it.
  for (const auto& [path, want] : notFiles) {
    auto r = LoadFormProfile(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), want);
  }
}

}  // namespace
}  // namespace tools::filing
