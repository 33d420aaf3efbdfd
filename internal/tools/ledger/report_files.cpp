#include "internal/tools/ledger/report_files.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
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

namespace {

// The workbook written here while the CSV file is written on a thread of its own; the first
// failure in that order is the answer, and an exception of either (out of memory) is thrown
// again once both have ended. Without a thread to be had, one after the other.
platform::Status writeBothAtOnce(const std::function<platform::Status(const std::string&)>& writeWorkbook,
                                 const std::string& xlsx,
                                 const std::function<platform::Status(const std::string&)>& writeCSV,
                                 const std::string& csv) {
  platform::Status csvStatus = platform::OkStatus();
  std::exception_ptr csvFailure;
  std::thread csvWriter;
  try {
    csvWriter = std::thread([&] {
      try {
        csvStatus = writeCSV(csv);
      } catch (...) {
        csvFailure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    platform::Status st = writeWorkbook(xlsx);
    if (st) st = writeCSV(csv);
    return st;
  }
  platform::Status st = platform::OkStatus();
  std::exception_ptr failure;
  try {
    st = writeWorkbook(xlsx);
  } catch (...) {
    failure = std::current_exception();
  }
  csvWriter.join();
  if (failure) std::rethrow_exception(failure);
  if (csvFailure) std::rethrow_exception(csvFailure);
  if (!st) return st;
  return csvStatus;
}

}  // namespace

platform::Result<ReportFiles> writeReportFiles(
    const std::string& scanned, const std::string& name, const std::string& requested,
    const std::function<platform::Result<std::string>()>& workbook,
    const std::function<platform::Status(const std::string&)>& writeCSV) {
  return writeReportFilesStreamed(
      scanned, name, requested,
      [&](const std::string& path) -> platform::Status {
        auto bytes = workbook();
        if (!bytes) return bytes.error();
        return platform::WriteFileAtomic(path, *bytes);
      },
      writeCSV, false);
}

platform::Result<ReportFiles> writeReportFilesStreamed(
    const std::string& scanned, const std::string& name, const std::string& requested,
    const std::function<platform::Status(const std::string&)>& writeWorkbook,
    const std::function<platform::Status(const std::string&)>& writeCSV, bool sideBySide) {
  bool claimed = platform::Trimmed(requested).empty();
  auto dir = resolveReportOutDir(scanned, name, requested);
  if (!dir) return dir.error();
  ReportFiles files;
  files.out_dir = *dir;
  files.xlsx_path = platform::JoinPath(files.out_dir, name + ".xlsx");
  files.csv_path = platform::JoinPath(files.out_dir, name + ".csv");
  platform::Status st = platform::OkStatus();
  // The pair is replaced together or not at all: each file is written whole under a temporary
  // name beside its place, and both are renamed only once both are written and no stop came.
  std::string xlsxTmp, csvTmp;
  struct removeTemporaries {
    std::string& a;
    std::string& b;
    ~removeTemporaries() {
      if (!a.empty()) ::unlink(a.c_str());
      if (!b.empty()) ::unlink(b.c_str());
    }
  } cleanup{xlsxTmp, csvTmp};
  try {
    {
      auto tmp = platform::TemporaryBeside(files.xlsx_path);
      if (tmp)
        xlsxTmp = *tmp;
      else
        st = tmp.error();
    }
    if (st) {
      auto tmp = platform::TemporaryBeside(files.csv_path);
      if (tmp)
        csvTmp = *tmp;
      else
        st = tmp.error();
    }
    if (st && sideBySide) {
      st = writeBothAtOnce(writeWorkbook, xlsxTmp, writeCSV, csvTmp);
    } else {
      if (st) st = writeWorkbook(xlsxTmp);
      if (st) st = writeCSV(csvTmp);
    }
  } catch (const std::bad_alloc&) {
    st = platform::Error(files.xlsx_path + ": not enough memory to write the workbook and CSV file");
  }
  if (st && platform::StopRequested())
    st = platform::Error("write " + files.xlsx_path + ": stopped", platform::ErrorKind::kStopped);
  if (st) {
    if (::rename(xlsxTmp.c_str(), files.xlsx_path.c_str()) != 0) {
      st = platform::PathError("rename", files.xlsx_path, errno);
    } else {
      xlsxTmp.clear();
      if (::rename(csvTmp.c_str(), files.csv_path.c_str()) != 0) {
        st = platform::PathError("rename", files.csv_path, errno);
      } else {
        csvTmp.clear();
      }
    }
  }
  if (!st) {
    if (claimed) ::rmdir(files.out_dir.c_str());
    return st.error();
  }
  return files;
}

}  // namespace tools::ledger
