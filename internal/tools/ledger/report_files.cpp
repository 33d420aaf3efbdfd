#include "internal/tools/ledger/report_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/tools/ledger/folder_helpers.h"

namespace tools::ledger {

namespace {

// The folders MkdirAll would make for `dir`: those on its path that do not exist yet, the
// deepest first.
std::vector<std::string> missingFolders(const std::string& dir) {
  std::vector<std::string> out;
  std::string at = dir;
  for (int depth = 0; depth < 256 && !at.empty(); depth++) {
    struct stat info;
    if (::lstat(at.c_str(), &info) == 0 || errno != ENOENT) break;
    out.push_back(at);
    std::string parent = platform::DirName(at);
    if (parent == at) break;
    at = parent;
  }
  return out;
}

platform::Result<std::string> resolveOutDir(const std::string& scanned, const std::string& name,
                                            const std::string& requested, std::vector<std::string>* made) {
  std::string req = platform::Trimmed(requested);
  if (!req.empty()) {
    std::string abs = platform::AbsPath(req);
    std::vector<std::string> missing = missingFolders(abs);
    if (auto st = platform::MkdirAll(abs, 0755); !st) return st.error();
    if (made) *made = std::move(missing);
    return abs;
  }
  auto dir = claimOutputFolder(scanned, name);
  if (dir && made) *made = {*dir};
  return dir;
}

}  // namespace

platform::Result<std::string> resolveReportOutDir(const std::string& scanned, const std::string& name,
                                                  const std::string& requested) {
  return resolveOutDir(scanned, name, requested, nullptr);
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

// The error with the temporaries' paths in its message replaced by the outputs' own.
platform::Error namingOutput(const platform::Error& e, const std::string& xlsxTmp, const std::string& xlsx,
                             const std::string& csvTmp, const std::string& csv) {
  std::string msg = e.message();
  for (const auto& [tmp, out] : {std::pair{&xlsxTmp, &xlsx}, std::pair{&csvTmp, &csv}}) {
    if (tmp->empty()) continue;
    for (size_t at = msg.find(*tmp); at != std::string::npos; at = msg.find(*tmp, at + out->size()))
      msg.replace(at, tmp->size(), *out);
  }
  if (msg == e.message()) return e;
  return platform::WrapAs(std::move(msg), e);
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
        return platform::WriteFile(path, *bytes);
      },
      writeCSV, false);
}

platform::Result<ReportFiles> writeReportFilesStreamed(
    const std::string& scanned, const std::string& name, const std::string& requested,
    const std::function<platform::Status(const std::string&)>& writeWorkbook,
    const std::function<platform::Status(const std::string&)>& writeCSV, bool sideBySide) {
  // The folders this run made (the claimed report folder, or the parts of --out that were not
  // there): a run that writes nothing takes them away again, so the user's folder is as it was.
  std::vector<std::string> made;
  auto dir = resolveOutDir(scanned, name, requested, &made);
  if (!dir) return dir.error();
  ReportFiles files;
  files.out_dir = *dir;
  files.xlsx_path = platform::JoinPath(files.out_dir, name + ".xlsx");
  files.csv_path = platform::JoinPath(files.out_dir, name + ".csv");
  platform::Status st = platform::OkStatus();
  // The pair is replaced together or not at all: each file is written whole under a claimed
  // temporary name beside its place (the one temporary of its file), and both are renamed only
  // once both are written and no stop came. A temporary not put in place goes with its object.
  platform::ClaimedTemporary xlsxTmp, csvTmp;
  bool xlsxPlaced = false;  // the workbook has taken its place
  try {
    {
      auto tmp = platform::TemporaryBeside(files.xlsx_path);
      if (tmp)
        xlsxTmp = std::move(*tmp);
      else
        st = tmp.error();
    }
    if (st) {
      auto tmp = platform::TemporaryBeside(files.csv_path);
      if (tmp)
        csvTmp = std::move(*tmp);
      else
        st = tmp.error();
    }
    if (st && sideBySide) {
      st = writeBothAtOnce(writeWorkbook, xlsxTmp.path(), writeCSV, csvTmp.path());
    } else {
      if (st) st = writeWorkbook(xlsxTmp.path());
      if (st) st = writeCSV(csvTmp.path());
    }
    if (st) st = xlsxTmp.Sync(files.xlsx_path);
    if (st) st = csvTmp.Sync(files.csv_path);
  } catch (const std::bad_alloc&) {
    st = platform::Error(files.xlsx_path + ": not enough memory to write the workbook and CSV file");
  }
  // A failure names the file the user asked for, not the temporary it was written under.
  if (!st) st = namingOutput(st.error(), xlsxTmp.path(), files.xlsx_path, csvTmp.path(), files.csv_path);
  if (st && platform::StopRequested())
    st = platform::Error("write " + files.xlsx_path + ": stopped", platform::ErrorKind::kStopped);
  if (st) {
    st = xlsxTmp.PutInPlace(files.xlsx_path);
    if (st) {
      xlsxPlaced = true;
      st = csvTmp.PutInPlace(files.csv_path);
    }
  }
  if (!st) {
    xlsxTmp.Discard();
    csvTmp.Discard();
    for (const std::string& folder : made) {
      if (::rmdir(folder.c_str()) != 0) break;
    }
    // A stop says what it means for the user's files, not which temporary it was writing.
    if (!xlsxPlaced && (platform::Is(st.error(), platform::ErrorKind::kStopped) || platform::StopRequested()))
      return platform::StoppedWriting();
    return st.error();
  }
  return files;
}

}  // namespace tools::ledger
