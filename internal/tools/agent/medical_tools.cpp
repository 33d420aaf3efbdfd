/*
 * Provides three agent tools over clinical text: chart_template writes a boxed plain-text note
 * from the section list of one chart type, icd10_lookup searches a small built-in code table by
 * substring, and fhir_export builds a FHIR document Bundle as JSON. Each tool reads its inputs
 * with argText and answers through ok or fail under its own tool name. The chart types and the
 * code table are function-local statics, built on first use and then only read. writeSection is
 * the one shared step that frames each chart section's text.
 */
#include "internal/tools/agent/medical_tools.h"

#include <fmt/format.h>

#include <cmath>

#include "internal/platform/base64.h"
#include "internal/platform/json.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/platform/timefmt.h"
#include "internal/platform/unicode.h"
#include "internal/tools/agent/agent_files.h"
#include "internal/tools/agent/clinical.h"
#include "internal/tools/base/tool_answer.h"

namespace tools::agent {

namespace {

using base::answer::fail;
using base::answer::ok;

// Repeats a string rather than a char because the box rule "═" takes several bytes in UTF-8; n of
// zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Left-aligned in `width` characters (code points), never cut.
struct chartSection {
  // Printed after "┌─ " as the section's first line.
  const char* heading;
  // The argument key whose text fills the section; the same key can sit under different headings,
  // as "subjective" does in soap and progress.
  const char* arg;
};

// The title is written once, then the sections in vector order, so the vector's order is the
// note's order.
struct chartType {
  const char* title;
  std::vector<chartSection> sections;
};

// Keyed by lowercase name, which matches toolChartTemplate lowercasing the caller's type before
// the lookup.
const std::map<std::string, chartType>& chartTypes() {
  static const std::map<std::string, chartType> kTypes = {
      {"soap",
       {"═══ SOAP NOTE ═══\n\n",
        {{"CHIEF COMPLAINT", "chief_complaint"},
         {"S — SUBJECTIVE", "subjective"},
         {"O — OBJECTIVE", "objective"},
         {"A — ASSESSMENT", "assessment"},
         {"P — PLAN", "plan"},
         {"MEDICATIONS", "medications"},
         {"ALLERGIES", "allergies"},
         {"ADDITIONAL NOTES", "notes"}}}},
      {"hp",
       {"═══ HISTORY & PHYSICAL ═══\n\n",
        {{"CHIEF COMPLAINT", "chief_complaint"},
         {"HISTORY OF PRESENT ILLNESS", "subjective"},
         {"PAST MEDICAL HISTORY", "history"},
         {"MEDICATIONS", "medications"},
         {"ALLERGIES", "allergies"},
         {"PHYSICAL EXAMINATION", "physical_exam"},
         {"ASSESSMENT", "assessment"},
         {"PLAN", "plan"},
         {"ADDITIONAL NOTES", "notes"}}}},
      {"progress",
       {"═══ PROGRESS NOTE ═══\n\n",
        {{"INTERVAL HISTORY", "subjective"},
         {"CURRENT STATUS", "objective"},
         {"ASSESSMENT", "assessment"},
         {"PLAN", "plan"},
         {"MEDICATIONS", "medications"},
         {"ADDITIONAL NOTES", "notes"}}}},
  };
  return kTypes;
}

// The default for a missing date in both chart_template and fhir_export; fhir_export still checks
// it with isFHIRDate like a caller's date.
std::string today() { return platform::FormatDate(platform::Clock::now()); }

// A calendar date written YYYY-MM-DD, the one form of a FHIR date with a day.
bool isFHIRDate(std::string_view d) {
  // The length and dash checks come first so every index below is in range, and stoi then sees
  // only digits, so it cannot throw.
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (d[i] < '0' || d[i] > '9') return false;
  }
  int year = std::stoi(std::string(d.substr(0, 4)));
  int month = std::stoi(std::string(d.substr(5, 2)));
  int day = std::stoi(std::string(d.substr(8, 2)));
  // Rejects year 0000, month 00 or 13, and a day past the month's end, such as day 31 in a 30-day
  // month.
  return year >= 1 && month >= 1 && month <= 12 && day >= 1 && day <= platform::DaysInMonth(year, month);
}

}  // namespace

// Entries are searched in this order and the lookup stops at its limit, so earlier entries are the
// ones kept when a query matches more than the limit.
const std::vector<icd10Entry>& icd10Table() {
  static const std::vector<icd10Entry> kTable = {
      {"I10", "Essential (primary) hypertension"},
      {"I11.9", "Hypertensive heart disease without heart failure"},
      {"I20.9", "Angina pectoris, unspecified"},
      {"I21.9", "Acute myocardial infarction, unspecified"},
      {"I25.10", "Atherosclerotic heart disease of native coronary artery without angina pectoris"},
      {"I48.91", "Unspecified atrial fibrillation"},
      {"I50.9", "Heart failure, unspecified"},
      {"I63.9", "Cerebral infarction, unspecified"},
      {"J06.9", "Acute upper respiratory infection, unspecified"},
      {"J18.9", "Pneumonia, unspecified organism"},
      {"J20.9", "Acute bronchitis, unspecified"},
      {"J44.1", "Chronic obstructive pulmonary disease with acute exacerbation"},
      {"J45.20", "Mild intermittent asthma, uncomplicated"},
      {"J45.909", "Unspecified asthma, uncomplicated"},
      {"E11.9", "Type 2 diabetes mellitus without complications"},
      {"E11.65", "Type 2 diabetes mellitus with hyperglycemia"},
      {"E03.9", "Hypothyroidism, unspecified"},
      {"E05.90", "Thyrotoxicosis, unspecified without thyrotoxic crisis"},
      {"E78.5", "Hyperlipidemia, unspecified"},
      {"F32.9", "Major depressive disorder, single episode, unspecified"},
      {"F33.0", "Major depressive disorder, recurrent, mild"},
      {"F41.1", "Generalized anxiety disorder"},
      {"F41.9", "Anxiety disorder, unspecified"},
      {"F17.210", "Nicotine dependence, cigarettes, uncomplicated"},
      {"M54.5", "Low back pain"},
      {"M54.2", "Cervicalgia (neck pain)"},
      {"M79.3", "Panniculitis, unspecified"},
      {"M25.511", "Pain in right shoulder"},
      {"M25.512", "Pain in left shoulder"},
      {"M17.11", "Primary osteoarthritis, right knee"},
      {"M17.12", "Primary osteoarthritis, left knee"},
      {"K21.0", "Gastro-esophageal reflux disease with esophagitis"},
      {"K58.9", "Irritable bowel syndrome without diarrhea"},
      {"K80.20", "Calculus of gallbladder without cholecystitis without obstruction"},
      {"N39.0", "Urinary tract infection, site not specified"},
      {"N40.0", "Benign prostatic hyperplasia without lower urinary tract symptoms"},
      {"G43.909", "Migraine, unspecified, not intractable, without status migrainosus"},
      {"G47.00", "Insomnia, unspecified"},
      {"G89.29", "Other chronic pain"},
      {"S06.0X0A", "Concussion without loss of consciousness, initial encounter"},
      {"T78.40XA", "Allergy, unspecified, initial encounter"},
      {"R05.9", "Cough, unspecified"},
      {"R06.02", "Shortness of breath"},
      {"R07.9", "Chest pain, unspecified"},
      {"R10.9", "Unspecified abdominal pain"},
      {"R50.9", "Fever, unspecified"},
      {"R51.9", "Headache, unspecified"},
      {"R53.83", "Other fatigue"},
      {"R73.09", "Other abnormal glucose"},
      {"Z00.00", "Encounter for general adult medical examination without abnormal findings"},
      {"Z23", "Encounter for immunization"},
      {"Z12.31", "Encounter for screening mammogram for malignant neoplasm of breast"},
      {"A09", "Infectious gastroenteritis and colitis, unspecified"},
      {"B34.9", "Viral infection, unspecified"},
      {"U07.1", "COVID-19"},
      {"L30.9", "Dermatitis, unspecified"},
      {"L70.0", "Acne vulgaris"},
      {"D64.9", "Anemia, unspecified"},
      {"E66.01", "Morbid (severe) obesity due to excess calories"},
      {"E66.9", "Obesity, unspecified"},
      {"G89.4", "Chronic pain syndrome"},
      {"M79.7", "Fibromyalgia"},
      {"N18.3", "Chronic kidney disease, stage 3 (moderate)"},
      {"N18.9", "Chronic kidney disease, unspecified"},
      {"C34.90", "Malignant neoplasm of unspecified part of unspecified bronchus or lung"},
      {"C50.919", "Malignant neoplasm of unspecified site of unspecified female breast"},
      {"Z85.3", "Personal history of malignant neoplasm of breast"},
  };
  return kTable;
}

// Each line of text gets its own "│  " prefix; a trailing newline, as in "a\n", leaves an empty
// final line, since the search from start 2 finds nothing and substr(2) is empty.
void writeSection(std::string& note, std::string_view heading, std::string_view text) {
  note += fmt::format("┌─ {}\n", heading);
  // An empty argument still writes its heading, so every section of the type always appears.
  if (text.empty()) {
    note += "│  (not provided)\n";
  } else {
    size_t start = 0;
    for (;;) {
      size_t nl = text.find('\n', start);
      std::string_view line =
          text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      note += fmt::format("│  {}\n", line);
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  note += "└─\n\n";
}

base::ToolResult toolChartTemplate(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "chart_template";
  // Lowercased so "SOAP" or "Hp" finds its entry; an empty type falls back to soap.
  std::string type = platform::unicode::ToLower(argText(args, "type"));
  if (type.empty()) type = "soap";
  auto it = chartTypes().find(type);
  if (it == chartTypes().end()) {
    return fail(kTool,
                fmt::format("unknown chart type {} — use soap, hp, or progress", platform::Quote(type)));
  }
  std::string patient = argText(args, "patient_name");
  // Placeholders keep the header box from having an empty value.
  if (patient.empty()) patient = "Unknown Patient";
  std::string date = argText(args, "date");
  if (date.empty()) date = today();

  // 58 "═" between the corners: "║" + 2 + 9-character caption + 45 + 2 + "║".
  constexpr size_t kValueWidth = 45;
  std::string note;
  note += "╔" + repeat("═", 58) + "╗\n";
  note += "║  PATIENT: " + platform::PadRight(patient, kValueWidth) + "  ║\n";
  note += "║  DATE:    " + platform::PadRight(date, kValueWidth) + "  ║\n";
  note += "╚" + repeat("═", 58) + "╝\n\n";
  note += it->second.title;
  // A section whose argument is missing or empty shows "(not provided)".
  for (const chartSection& s : it->second.sections) writeSection(note, s.heading, argText(args, s.arg));
  note += "\n─── End of Note ───\n";
  return ok(kTool, std::move(note));
}

// Matches when the lowercased query occurs anywhere in the lowercased code or description: "e11"
// finds E11.9 and E11.65.
base::ToolResult toolICD10Lookup(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "icd10_lookup";
  std::string query = argText(args, "query");
  if (query.empty()) return fail(kTool, "query is required");
  // Ten matches unless a usable limit is given; a limit that is not a number is ignored rather
  // than refused.
  long limit = 10;
  if (args.is_object()) {
    auto it = args.find("limit");
    if (it != args.end() && it->is_number()) {
      double v = it->get<double>();
      // Cut toward zero; anything that is not a positive whole count keeps the default. The
      // table is far shorter than the cap, so a larger limit lists every match.
      if (std::isfinite(v) && v >= 1) limit = v >= 1e9 ? 1000000000L : static_cast<long>(std::trunc(v));
    }
  }
  std::string q = platform::unicode::ToLower(query);
  std::vector<std::string> lines;
  for (const icd10Entry& e : icd10Table()) {
    if (platform::unicode::ToLower(e.code).find(q) != std::string::npos ||
        platform::unicode::ToLower(e.description).find(q) != std::string::npos) {
      lines.push_back(e.code + " — " + e.description);
      // Stops on reaching the limit, so the "[n matches]" header counts the lines shown, not every
      // match in the table.
      if (static_cast<long>(lines.size()) >= limit) break;
    }
  }
  if (lines.empty()) {
    // No match is still an ok answer, not a failure; the query is echoed in its lowercased form.
    return ok(kTool, fmt::format("No ICD-10 codes found for {}. Try broader terms.", platform::Quote(q)));
  }
  std::string out = fmt::format("[{} matches]\n", lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return ok(kTool, std::move(out));
}

base::ToolResult toolFHIRExport(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "fhir_export";
  const std::string patientName = argText(args, "patient_name");
  // The last word becomes the family name and the rest the given names: "A B C" gives family "C"
  // and given ["A", "B"]; a one-word name is used as both family and the only given name.
  const std::vector<std::string_view> nameFields = platform::Fields(patientName);
  std::vector<std::string> words(nameFields.begin(), nameFields.end());
  if (words.empty()) return fail(kTool, "patient_name is required");
  std::string family = words.back();
  std::vector<std::string> given(words.begin(), words.end() - 1);
  if (given.empty()) given.push_back(family);
  std::string encounterDate = argText(args, "encounter_date");
  if (encounterDate.empty()) encounterDate = today();
  // The bundle is answered as valid FHIR, so what would make it invalid is refused: a gender
  // outside the four FHIR codes, a date not written YYYY-MM-DD.
  std::string gender = platform::unicode::ToLower(argText(args, "patient_gender"));
  if (gender.empty()) gender = "unknown";
  if (gender != "male" && gender != "female" && gender != "other" && gender != "unknown") {
    return fail(kTool, fmt::format("patient_gender {} is not a FHIR gender code: use male, female, other or "
                                   "unknown",
                                   platform::Quote(argText(args, "patient_gender"))));
  }
  std::string dob = argText(args, "patient_dob");
  // The birth date is optional and checked only when given; when absent, birthDate is left out of
  // the Patient.
  if (!dob.empty() && !isFHIRDate(dob)) {
    return fail(kTool, fmt::format("patient_dob {} is not a date written YYYY-MM-DD", platform::Quote(dob)));
  }
  // Checked after the default is applied, so a today() value not in YYYY-MM-DD form would fail
  // here too.
  if (!isFHIRDate(encounterDate)) {
    return fail(kTool, fmt::format("encounter_date {} is not a date written YYYY-MM-DD",
                                   platform::Quote(encounterDate)));
  }
  std::string diagnosis = argText(args, "diagnosis");
  std::string icd = argText(args, "icd10_code");
  std::string notes = argText(args, "notes");

  // Built as sorted maps, so every object is written with its members in key order.
  using J = nlohmann::json;
  // Entries go in a fixed order: Patient, Encounter, then Condition when a diagnosis is given and
  // DocumentReference when notes are given.
  J entries = J::array();

  // The ids are fixed, and the references and fullUrls below spell them out again, so changing one
  // id means changing each place that names it.
  J patient = {{"resourceType", "Patient"},
               {"id", "patient-1"},
               {"name", J::array({J{{"use", "official"}, {"family", family}, {"given", given}}})},
               {"gender", gender}};
  if (!dob.empty()) patient["birthDate"] = dob;
  entries.push_back(J{{"fullUrl", "urn:uuid:patient-1"}, {"resource", patient}});

  J encounter = {{"resourceType", "Encounter"},
                 {"id", "encounter-1"},
                 {"status", "finished"},
                 {"class",
                  {{"system", "http://terminology.hl7.org/CodeSystem/v3-ActCode"},
                   {"code", "AMB"},
                   {"display", "ambulatory"}}},
                 {"subject", {{"reference", "Patient/patient-1"}}},
                 {"period", {{"start", encounterDate + "T00:00:00Z"}}}};
  entries.push_back(J{{"fullUrl", "urn:uuid:encounter-1"}, {"resource", encounter}});

  // Without a diagnosis no Condition is written, and an icd10_code given alone is dropped.
  if (!diagnosis.empty()) {
    J code = {{"text", diagnosis}};
    // The ICD-10 coding is added only with a code; the code is not checked against icd10Table.
    if (!icd.empty()) {
      code["coding"] = J::array(
          {J{{"system", "http://hl7.org/fhir/sid/icd-10-cm"}, {"code", icd}, {"display", diagnosis}}});
    }
    J condition = {
        {"resourceType", "Condition"},
        {"id", "condition-1"},
        {"clinicalStatus",
         {{"coding", J::array({J{{"system", "http://terminology.hl7.org/CodeSystem/condition-clinical"},
                                 {"code", "active"}}})}}},
        {"subject", {{"reference", "Patient/patient-1"}}},
        {"encounter", {{"reference", "Encounter/encounter-1"}}},
        {"code", code},
        {"recordedDate", encounterDate}};
    entries.push_back(J{{"fullUrl", "urn:uuid:condition-1"}, {"resource", condition}});
  }

  // The notes go in as base64 attachment data with content type text/plain; without notes there is
  // no DocumentReference.
  if (!notes.empty()) {
    J docref = {
        {"resourceType", "DocumentReference"},
        {"id", "docref-1"},
        {"status", "current"},
        {"type",
         {{"coding",
           J::array(
               {J{{"system", "http://loinc.org"}, {"code", "11506-3"}, {"display", "Progress note"}}})}}},
        {"subject", {{"reference", "Patient/patient-1"}}},
        {"date", encounterDate + "T00:00:00Z"},
        {"content",
         J::array(
             {J{{"attachment", {{"contentType", "text/plain"}, {"data", platform::Base64Encode(notes)}}}}})}};
    entries.push_back(J{{"fullUrl", "urn:uuid:docref-1"}, {"resource", docref}});
  }

  J bundle = {{"resourceType", "Bundle"},
              {"type", "document"},
              {"timestamp", platform::FormatRFC3339(platform::Clock::now())},
              {"entry", entries}};
  return ok(kTool, platform::json::MarshalIndent(platform::json::FromSorted(bundle)));
}

}  // namespace tools::agent
