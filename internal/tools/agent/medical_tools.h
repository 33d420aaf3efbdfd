// Clinical documentation tools: a box-drawn chart note (SOAP, history and physical, progress),
// a search of a built-in list of 67 ICD-10-CM codes, and an HL7 FHIR R4 document Bundle built
// from patient and encounter fields. None writes a file or keeps state.
#pragma once

#include <string>
#include <vector>

#include "internal/tools/base/tool.h"

namespace tools::agent {

// One ICD-10-CM code and its description.
struct icd10Entry {
  std::string code;
  std::string description;
};

// The 67 codes in search order.
const std::vector<icd10Entry>& icd10Table();

// Appends one section block: "┌─ heading", one "│  " line per line of `text` (split at line
// feeds; "(not provided)" when empty), then "└─" and a blank line.
void writeSection(std::string& note, std::string_view heading, std::string_view text);

// chart_template: the note for `type` (lower-cased; "soap" when empty, else "hp" or
// "progress"), `patient_name` ("Unknown Patient"), `date` (today, local). Another type fails
// with "unknown chart type %q — use soap, hp, or progress".
base::ToolResult toolChartTemplate(const base::ToolArgs& args);

// icd10_lookup: codes whose lower-cased code or description holds the lower-cased `query`, at
// most `limit` (a number, cut toward zero; 10 otherwise): "[%d matches]\n" and "CODE — text"
// lines; a search without a hit is a success with its own sentence.
base::ToolResult toolICD10Lookup(const base::ToolArgs& args);

// fhir_export: a Bundle of Patient and Encounter, plus Condition with `diagnosis` and
// DocumentReference with `notes`, as JSON indented by two spaces with sorted members.
base::ToolResult toolFHIRExport(const base::ToolArgs& args);

}  // namespace tools::agent
