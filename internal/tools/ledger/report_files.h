// The files a folder report (tax pack, budget) writes: the workbook and the CSV file under the
// report's name, in a folder of their own, and nothing left behind when writing fails.
//
//   auto files = tools::ledger::writeReportFiles(root, "Budget 2025", outDir,
//                                                [&] { return buildBudgetXLSX(result); },
//                                                [&](const std::string& csv) { return writeBudgetCSV(csv,
//                                                result); });
#pragma once

#include <functional>
#include <string>

#include "internal/platform/error.h"

namespace tools::ledger {

// The folder a report writes into, created: `requested` made absolute and created with its
// parents (rwxr-xr-x) when it is not blank; else a new folder `name` claimed inside `scanned`
// (claimOutputFolder: "<name>", else "<name> (2)" .. "(99)").
platform::Result<std::string> resolveReportOutDir(const std::string& scanned, const std::string& name,
                                                  const std::string& requested);

// Where the files of a report went.
struct ReportFiles {
  std::string out_dir;
  std::string xlsx_path;
  std::string csv_path;
};

// Writes "<name>.xlsx" (the bytes `workbook` makes) and "<name>.csv" (`writeCSV` is given the
// path to write, a new file in the report's claimed build folder) into the folder
// resolveReportOutDir would give. Both are built whole in that build and put in place together
// (the build renamed to the new report folder, or installed into --out with the earlier pair
// kept until the last rename), so after a failure, a stop or a kill both files are of one run;
// the next run of any command takes away what a killed one left. The first failure is the
// error; folders of --out this call made are then taken away again when still empty. Running
// out of memory reads "<xlsx path>: not enough memory to write the workbook and CSV file".
platform::Result<ReportFiles> writeReportFiles(
    const std::string& scanned, const std::string& name, const std::string& requested,
    const std::function<platform::Result<std::string>()>& workbook,
    const std::function<platform::Status(const std::string&)>& writeCSV);
// The same for a workbook too large to hold whole: `writeWorkbook` is given the path to write,
// a new file in the build, as `writeCSV` is. With `sideBySide` the two are
// written at the same time (the CSV file on a thread of its own), so both must only read what
// they share; the first failure, the workbook's before the CSV file's, is the error.
platform::Result<ReportFiles> writeReportFilesStreamed(
    const std::string& scanned, const std::string& name, const std::string& requested,
    const std::function<platform::Status(const std::string&)>& writeWorkbook,
    const std::function<platform::Status(const std::string&)>& writeCSV, bool sideBySide);

}  // namespace tools::ledger
