// The document commands: parse (one document to its parse JSON), heal (diagnose and repair one
// file), text (the plain text of one document), batch (a folder to JSON files or one workbook)
// and check (a parse regression run over a folder of PDFs). The runners are declared in
// runners.h; these are the pieces they share, published for tests and the web routes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/export/xlsx.h"
#include "internal/platform/error.h"

namespace vasquil {

// What parseDocument got back from the parse tool.
struct documentParse {
  bool parsed = false;    // false: the tool failed; "parse failed: ERROR" went to standard error
  std::string json;       // the tool output as written (indented, no final line feed)
  bool statusOK = false;  // the answer's status is "ok" (handed back beside the JSON)
  std::string error;      // the tool's error text when !parsed
};

// Parses one document with a fresh registry through "document_parse". The pack is packs[0]
// when that is not empty, else $CORVALEN_PACKS. With autoHeal, a status other than "ok" runs
// HealDocument into the default output folder and, when heal succeeded and wrote a copy, the
// copy is parsed again on the same registry and replaces the first result.
documentParse parseDocument(const std::string& path, bool includeRaw, bool autoHeal,
                            const std::vector<std::string>& packs);

// The name of batch's result file for a document: NAME.json, or, when that would not fit a
// folder entry beside its temporary name, NAME cut at a character start followed by "~", a
// 12-digit hex hash of the whole name and ".json" (243 bytes at most).
std::string batchResultName(std::string_view documentName);

// The export row of one parse result: file name, type label, vendor, customer, invoice number,
// normalised date and due date with their on-document twins, total, and the first warning as
// notes. JSON that does not decode gives only the file name and the type "Document".
xport::Row rowsFromParseJSON(std::string_view json, const std::string& fileName);

// The fields' document_type as a label: invoice -> Invoice, receipt -> Receipt, bank_statement ->
// Bank statement, medical_record -> Medical record, letter -> Letter; any other value with "_"
// as spaces and its first letter raised; empty or missing -> Document.
std::string fieldTypeLabel(const std::map<std::string, std::string>& fields);

// "M/D/YY" or "M/D/YYYY" (exactly three "/" parts) to "YYYY-MM-DD" by position, with no check
// that the parts are digits ("a/b/c" -> "c-0a-0b"), except that a first part of digits outside
// 1-12 is no month and leaves the date as written ("25/12/2018"); anything else comes back
// trimmed.
std::string batchRowDate(std::string_view text);

// One problem line of `check` on one line: line ends, tabs and runs of white space become one
// space, the ends are trimmed, and a line longer than kMaxProblemLine bytes is cut at the last
// space before it (at a character boundary when it has none) with "..." after it.
inline constexpr size_t kMaxProblemLine = 300;
std::string foldProblemLine(std::string_view line);

// Parses every document of inDir (not folders, not dot-files) and writes one row per document
// to OUTDIR/corvalen-batch.xlsx, replacing it through a temporary file. A document whose parse
// failed gets a row with the failure in its notes. Fails when the folder cannot be listed, the
// workbook cannot be built or written, or the workbook would replace a document of inDir.
platform::Status writeBatchXLSX(const std::string& inDir, const std::string& outDir, bool includeRaw,
                                bool autoHeal, const std::string& pack);

// The text as a JSON string, quotes included, with the system's JSON escapes.
std::string jsonString(std::string_view text);

}  // namespace vasquil
