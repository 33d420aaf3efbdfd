/*
 * Checks the three clinical tools end to end through the tool registry. Chart notes and ICD-10
 * lookups are compared as exact output text, and the FHIR export is parsed back as JSON. Each call
 * goes through run, so the tests see the same argument handling and error texts a caller does.
 * Expected chart text is rebuilt from header and the section layout. FHIR checks read single
 * members from the parsed Bundle and compare each refusal message word for word.
 */
#include "internal/tools/agent/medical_tools.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/base64.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/timefmt.h"
#include "internal/tools/agent/clinical.h"
#include "internal/tools/registry.h"

namespace tools::agent {
namespace {

// A new registry is built for every call, so no call sees state left by another.
base::ToolResult run(const char* tool, base::ToolArgs args) {
  return NewRegistry()->Dispatch(tool, std::move(args));
}

// Rebuilds the expected box heading: 58 "═" across, and each inner line is 11 characters of label,
// the value padded to 45 and two spaces, so 11 + 45 + 2 = 58 and the side bars line up with the
// corners.
std::string header(const std::string& patient, const std::string& date) {
  auto pad = [](std::string s) {
    // ASCII values in these tests: bytes are characters.
    s.resize(45, ' ');
    return s;
  };
  std::string bar;
  for (int i = 0; i < 58; ++i) bar += "═";
  return "╔" + bar + "╗\n║  PATIENT: " + pad(patient) + "  ║\n║  DATE:    " + pad(date) + "  ║\n╚" + bar +
         "╝\n\n";
}

// With no arguments the type is soap, the name is "Unknown Patient" and the date is today's as
// platform::FormatDate writes it; all eight sections read "(not provided)".
TEST(ChartTemplate, DefaultSoapNote) {
  base::ToolResult r = run("chart_template", base::ToolArgs::object());
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.tool_name, "chart_template");
  std::string today = platform::FormatDate(platform::Clock::now());
  std::string want = header("Unknown Patient", today) + "═══ SOAP NOTE ═══\n\n";
  for (const char* h : {"CHIEF COMPLAINT", "S — SUBJECTIVE", "O — OBJECTIVE", "A — ASSESSMENT", "P — PLAN",
                        "MEDICATIONS", "ALLERGIES", "ADDITIONAL NOTES"}) {
    want += std::string("┌─ ") + h + "\n│  (not provided)\n└─\n\n";
  }
  // Each section already ends in a blank line, so one more line feed comes before the footer.
  want += "\n─── End of Note ───\n";
  EXPECT_EQ(r.output, want);
}

TEST(ChartTemplate, TypesAndSections) {
  // "HP" is lower-cased to the hp type; the number given as history counts as not provided, as the
  // PAST MEDICAL HISTORY check below shows.
  base::ToolResult hp = run("chart_template", {{"type", "HP"},
                                               {"patient_name", "Ann Lee"},
                                               {"date", "2024-01-02"},
                                               {"subjective", "cough\nfever"},
                                               {"plan", "   "},
                                               {"history", 5}});
  ASSERT_TRUE(hp.success);
  EXPECT_EQ(hp.output.substr(0, header("Ann Lee", "2024-01-02").size()), header("Ann Lee", "2024-01-02"));
  EXPECT_NE(hp.output.find("═══ HISTORY & PHYSICAL ═══\n\n"), std::string::npos);
  // In hp the subjective text fills HISTORY OF PRESENT ILLNESS, one "│  " line per line of it.
  EXPECT_NE(hp.output.find("┌─ HISTORY OF PRESENT ILLNESS\n│  cough\n│  fever\n└─\n\n"), std::string::npos);
  // Text of only spaces is not treated as empty: "│  " and the three spaces are written as given.
  EXPECT_NE(hp.output.find("┌─ PLAN\n│     \n└─\n\n"), std::string::npos);
  EXPECT_NE(hp.output.find("┌─ PAST MEDICAL HISTORY\n│  (not provided)\n"), std::string::npos);

  base::ToolResult progress = run("chart_template", {{"type", "progress"}, {"notes", "line\n"}});
  ASSERT_TRUE(progress.success);
  EXPECT_NE(progress.output.find("═══ PROGRESS NOTE ═══"), std::string::npos);
  // "line\n" splits into "line" and an empty last piece, which still gets its own "│  " line.
  EXPECT_NE(progress.output.find("┌─ ADDITIONAL NOTES\n│  line\n│  \n└─\n\n"), std::string::npos);
  EXPECT_EQ(progress.output.find("CHIEF COMPLAINT"), std::string::npos);

  EXPECT_TRUE(run("chart_template", {{"type", "SOAP"}}).success);
  base::ToolResult bad = run("chart_template", {{"type", "Discharge"}});
  EXPECT_FALSE(bad.success);
  EXPECT_EQ(bad.output, "");
  // The error quotes the type after lower-casing, and a failure leaves output empty.
  EXPECT_EQ(bad.error, "unknown chart type \"discharge\" — use soap, hp, or progress");
}

TEST(ICD10Lookup, Cases) {
  // The expected lists below follow the table's order, not the order of the codes.
  EXPECT_EQ(icd10Table().size(), 67u);
  struct Case {
    base::ToolArgs args;
    bool ok;
    std::string want;
  };
  // A limit of 2.9 is cut toward zero to 2, and 1e12 lets every match through; "i10" finds I10
  // because codes are compared lower-cased too, and the count line says "matches" even for one.
  const Case cases[] = {
      {{{"query", "pain"}},
       true,
       "[8 matches]\nM54.5 — Low back pain\nM54.2 — Cervicalgia (neck pain)\nM25.511 — Pain in right "
       "shoulder\n"
       "M25.512 — Pain in left shoulder\nG89.29 — Other chronic pain\nR07.9 — Chest pain, unspecified\n"
       "R10.9 — Unspecified abdominal pain\nG89.4 — Chronic pain syndrome"},
      {{{"query", "pain"}, {"limit", 2.9}},
       true,
       "[2 matches]\nM54.5 — Low back pain\nM54.2 — Cervicalgia (neck pain)"},
      {{{"query", "i10"}}, true, "[1 matches]\nI10 — Essential (primary) hypertension"},
      {{{"query", "chronic pain"}, {"limit", 1e12}},
       true,
       "[2 matches]\nG89.29 — Other chronic pain\nG89.4 — Chronic pain syndrome"},
      {{{"query", "XYZ"}}, true, "No ICD-10 codes found for \"xyz\". Try broader terms."},
      {{{"query", ""}}, false, "query is required"},
      {{{"limit", 3}}, false, "query is required"},
  };
  for (const Case& c : cases) {
    base::ToolResult r = run("icd10_lookup", c.args);
    EXPECT_EQ(r.success, c.ok) << c.args.dump();
    EXPECT_EQ(c.ok ? r.output : r.error, c.want) << c.args.dump();
  }
  // A limit given as text is not a number: the default of 10 applies; so does 0.
  for (base::ToolArgs args :
       {base::ToolArgs{{"query", "e"}, {"limit", "3"}}, base::ToolArgs{{"query", "e"}, {"limit", 0}}}) {
    base::ToolResult r = run("icd10_lookup", args);
    // The first 13 bytes are "[10 matches]" and its line feed, so the default cut applies although
    // "e" has at least ten hits.
    EXPECT_EQ(r.output.substr(0, 13), "[10 matches]\n") << args.dump();
  }
}

TEST(FHIRExport, Bundle) {
  // The name is split at runs of spaces, ignoring those at either end: the last word "Public" is
  // the family name, and "Jane" and "Q" are the given names.
  base::ToolResult r = run("fhir_export", {{"patient_name", "  Jane Q   Public "},
                                           {"patient_dob", "1980-02-03"},
                                           {"encounter_date", "2024-05-06"},
                                           {"diagnosis", "Essential hypertension"},
                                           {"icd10_code", "I10"},
                                           {"notes", "BP high <check>"}});
  ASSERT_TRUE(r.success) << r.error;
  // The JSON ends at its closing brace, with no line feed after it.
  EXPECT_EQ(r.output.back(), '}');
  auto parsed = platform::json::Parse(r.output);
  ASSERT_TRUE(parsed.ok());
  const auto& b = *parsed;
  EXPECT_EQ(b["resourceType"], "Bundle");
  EXPECT_EQ(b["type"], "document");
  ASSERT_EQ(b["entry"].size(), 4u);
  const auto& patient = b["entry"][0]["resource"];
  EXPECT_EQ(b["entry"][0]["fullUrl"], "urn:uuid:patient-1");
  EXPECT_EQ(patient["name"][0]["family"], "Public");
  EXPECT_EQ(patient["name"][0]["given"], platform::json::Value::array({"Jane", "Q"}));
  // Without patient_gender the gender is "unknown".
  EXPECT_EQ(patient["gender"], "unknown");
  EXPECT_EQ(patient["birthDate"], "1980-02-03");
  const auto& enc = b["entry"][1]["resource"];
  // A date is widened to midnight UTC for the Encounter period and the document date, while
  // recordedDate keeps the plain date.
  EXPECT_EQ(enc["period"]["start"], "2024-05-06T00:00:00Z");
  EXPECT_EQ(enc["class"]["code"], "AMB");
  const auto& cond = b["entry"][2]["resource"];
  EXPECT_EQ(cond["code"]["coding"][0]["system"], "http://hl7.org/fhir/sid/icd-10-cm");
  EXPECT_EQ(cond["code"]["coding"][0]["code"], "I10");
  EXPECT_EQ(cond["code"]["text"], "Essential hypertension");
  EXPECT_EQ(cond["recordedDate"], "2024-05-06");
  const auto& doc = b["entry"][3]["resource"];
  // The notes are compared after base64 encoding, so the markup characters inside them never
  // appear as text here.
  EXPECT_EQ(doc["content"][0]["attachment"]["data"], platform::Base64Encode("BP high <check>"));
  EXPECT_EQ(doc["date"], "2024-05-06T00:00:00Z");
  // Members in key order, indented by two spaces, markup characters escaped as \u003c and \u003e.
  EXPECT_EQ(r.output.substr(0, 14), "{\n  \"entry\": [");
  EXPECT_LT(r.output.find("\"resourceType\": \"Bundle\""), r.output.find("\"timestamp\""));

  base::ToolResult single =
      run("fhir_export", {{"patient_name", "Cher"}, {"patient_gender", "female"}, {"icd10_code", "I10"}});
  ASSERT_TRUE(single.success);
  auto s = platform::json::Parse(single.output);
  ASSERT_TRUE(s.ok());
  // icd10_code alone adds no Condition: without diagnosis or notes only Patient and Encounter
  // remain.
  ASSERT_EQ((*s)["entry"].size(), 2u);
  // A one-word name serves as both the family name and the only given name.
  EXPECT_EQ((*s)["entry"][0]["resource"]["name"][0]["family"], "Cher");
  EXPECT_EQ((*s)["entry"][0]["resource"]["name"][0]["given"], platform::json::Value::array({"Cher"}));
  // Without patient_dob the birthDate member is left out, not written empty.
  EXPECT_EQ((*s)["entry"][0]["resource"].count("birthDate"), 0u);
  EXPECT_EQ((*s)["entry"][0]["resource"]["gender"], "female");

  base::ToolResult plainCode = run("fhir_export", {{"patient_name", "A B"}, {"diagnosis", "Cough"}});
  auto p = platform::json::Parse(plainCode.output);
  ASSERT_TRUE(p.ok());
  // A diagnosis without icd10_code gives a code that holds only its text and no coding list.
  EXPECT_EQ((*p)["entry"][2]["resource"]["code"], platform::json::Value({{"text", "Cough"}}));

  // A missing name, a name of only spaces and a name that is not text all fail with the same
  // message.
  for (base::ToolArgs args : {base::ToolArgs::object(), base::ToolArgs{{"patient_name", "   "}},
                              base::ToolArgs{{"patient_name", 7}}}) {
    base::ToolResult bad = run("fhir_export", args);
    EXPECT_FALSE(bad.success);
    EXPECT_EQ(bad.error, "patient_name is required");
  }

  // What is not a FHIR code or date is refused, never exported as valid FHIR.
  struct Refusal {
    base::ToolArgs args;
    std::string want;
  };
  // "1958-02-30" has the right shape but names no real day, and is refused like the wrongly shaped
  // dates.
  const Refusal refusals[] = {
      {{{"patient_name", "A B"}, {"patient_gender", "M"}},
       "patient_gender \"M\" is not a FHIR gender code: use male, female, other or unknown"},
      {{{"patient_name", "A B"}, {"patient_dob", "07/04/1958"}},
       "patient_dob \"07/04/1958\" is not a date written YYYY-MM-DD"},
      {{{"patient_name", "A B"}, {"patient_dob", "1958-02-30"}},
       "patient_dob \"1958-02-30\" is not a date written YYYY-MM-DD"},
      {{{"patient_name", "A B"}, {"encounter_date", "May 6, 2024"}},
       "encounter_date \"May 6, 2024\" is not a date written YYYY-MM-DD"},
  };
  for (const Refusal& c : refusals) {
    base::ToolResult bad = run("fhir_export", c.args);
    EXPECT_FALSE(bad.success) << c.args.dump();
    EXPECT_EQ(bad.error, c.want);
  }
  // Gender codes are matched ignoring case and written lower-cased.
  base::ToolResult upper = run("fhir_export", {{"patient_name", "A B"}, {"patient_gender", "Male"}});
  ASSERT_TRUE(upper.success) << upper.error;
  EXPECT_EQ((*platform::json::Parse(upper.output))["entry"][0]["resource"]["gender"], "male");
}

}  // namespace
}  // namespace tools::agent
