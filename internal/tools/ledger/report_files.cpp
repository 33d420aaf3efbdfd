#include "internal/tools/ledger/report_files.h"

#include <unistd.h>

#include <new>

#include "internal/platform/files.h"
#include "internal/platform/strings.h"
#include "internal/tools/ledger/folder_helpers.h"

namespace tools::ledger {

platform::Result<std::string> resolveReportOutDir(const std::string& scanned, const std::string& name,
                                                  const std::string& requested) {
  std::string req = platform::Trimmed(requested);
  if (!req.empty()) {
    std::string abs = platform::AbsPath(req);
    if (auto st = platform::MkdirAll(abs, 0755); !st) return st.error();
    return abs;
  }
  return claimOutputFolder(scanned, name);
}

platform::Result<ReportFiles> writeReportFiles(
    const std::string& scanned, const std::string& name, const std::string& requested,
    const std::function<platform::Result<std::string>()>& workbook,
    const std::function<platform::Status(const std::string&)>& writeCSV) {
  bool claimed = platform::Trimmed(requested).empty();
  auto dir = resolveReportOutDir(scanned, name, requested);
  if (!dir) return dir.error();
  ReportFiles files;
  files.out_dir = *dir;
  files.xlsx_path = platform::JoinPath(files.out_dir, name + ".xlsx");
  files.csv_path = platform::JoinPath(files.out_dir, name + ".csv");
  platform::Status st = platform::OkStatus();
  try {
    auto bytes = workbook();
    if (!bytes) st = bytes.error();
    if (st) st = platform::WriteFileAtomic(files.xlsx_path, *bytes);
    if (st) st = writeCSV(files.csv_path);
  } catch (const std::bad_alloc&) {
    st = platform::Error(files.xlsx_path + ": not enough memory to write the workbook and CSV file");
  }
  if (!st) {
    if (claimed) ::rmdir(files.out_dir.c_str());
    return st.error();
  }
  return files;
}

}  // namespace tools::ledger
