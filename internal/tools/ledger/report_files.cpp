#include "internal/tools/ledger/report_files.h"

#include <fcntl.h>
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
    if (auto st = platform::MkdirAll(abs); !st) return st.error();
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

namespace {

// Flushes a written file to disk ("write SHOWN: ..." on failure).
platform::Status syncFile(const std::string& path, const std::string& shown) {
  platform::FileDesc f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!f.ok()) return platform::PathError("write", shown, errno);
  if (::fsync(f.get()) != 0) return platform::PathError("write", shown, errno);
  return platform::OkStatus();
}

// The report's folder claimed inside `scanned`: the finished build renamed to "<name>", else
// "<name> (2)" .. "(99)", never over anything there.
platform::Result<std::string> putFolderInPlace(const std::string& build, const std::string& scanned,
                                               const std::string& name) {
  const std::string first = platform::JoinPath(scanned, name);
  for (int n = 1; n <= 99; n++) {
    std::string candidate = n == 1 ? first : first + " (" + std::to_string(n) + ")";
    auto put = platform::RenameNoReplace(build, candidate);
    if (put) return candidate;
    if (!platform::Is(put.error(), platform::ErrorKind::kExists)) {
      const std::string& msg = put.error().message();
      const size_t colon = msg.rfind(": ");
      return platform::Error(
          "write " + candidate + ": " + (colon == std::string::npos ? msg : msg.substr(colon + 2)),
          put.error().kind());
    }
  }
  return platform::Error("could not find free output folder name");
}

// The pair written where links at its names lead: each file through a claimed temporary beside
// the file its link names, both whole before the first is put in place.
platform::Status writeThroughLinks(const ReportFiles& files,
                                   const std::function<platform::Status(const std::string&)>& writeWorkbook,
                                   const std::function<platform::Status(const std::string&)>& writeCSV,
                                   bool sideBySide) {
  auto xlsxTmp = platform::TemporaryBeside(files.xlsx_path);
  if (!xlsxTmp) return xlsxTmp.error();
  auto csvTmp = platform::TemporaryBeside(files.csv_path);
  if (!csvTmp) return csvTmp.error();
  platform::Status st = platform::OkStatus();
  try {
    if (sideBySide) {
      st = writeBothAtOnce(writeWorkbook, xlsxTmp->path(), writeCSV, csvTmp->path());
    } else {
      st = writeWorkbook(xlsxTmp->path());
      if (st) st = writeCSV(csvTmp->path());
    }
    if (st) st = syncFile(xlsxTmp->path(), files.xlsx_path);
    if (st) st = syncFile(csvTmp->path(), files.csv_path);
  } catch (const std::bad_alloc&) {
    st = platform::Error(files.xlsx_path + ": not enough memory to write the workbook and CSV file");
  }
  if (!st) return namingOutput(st.error(), xlsxTmp->path(), files.xlsx_path, csvTmp->path(), files.csv_path);
  if (platform::StopRequested()) return platform::StoppedWriting();
  if (auto put = xlsxTmp->PutInPlace(files.xlsx_path); !put) return put;
  return csvTmp->PutInPlace(files.csv_path);
}

}  // namespace

platform::Result<ReportFiles> writeReportFilesStreamed(
    const std::string& scanned, const std::string& name, const std::string& requested,
    const std::function<platform::Status(const std::string&)>& writeWorkbook,
    const std::function<platform::Status(const std::string&)>& writeCSV, bool sideBySide) {
  // The pair is built whole in one claimed folder and then put in place together, so that after
  // a failure, a stop or a kill both files are of one run. With --out, the build sits in that
  // folder and the two go in with the earlier pair kept in the build until the last rename
  // (platform::InstallBuild); without it, the build is the report's own new folder, renamed to
  // the first free name once both files are whole. The folders of --out this run made go again
  // when nothing was written.
  const std::string req = platform::Trimmed(requested);
  std::vector<std::string> made;
  std::string buildIn = scanned;
  if (!req.empty()) {
    const std::string abs = platform::AbsPath(req);
    made = missingFolders(abs);
    if (auto st = platform::MkdirAll(abs); !st) return st.error();
    buildIn = abs;
  }
  ReportFiles files;
  files.out_dir = req.empty() ? platform::JoinPath(scanned, name) : buildIn;
  files.xlsx_path = platform::JoinPath(files.out_dir, name + ".xlsx");
  files.csv_path = platform::JoinPath(files.out_dir, name + ".csv");
  auto takeBackFolders = [&] {
    for (const std::string& folder : made) {
      if (::rmdir(folder.c_str()) != 0) break;
    }
  };
  // With --out, each file goes where a writer puts any output: a link there stays a link and
  // the file it names gets the new bytes (where a link may be followed), a file of several names
  // or a device is refused. When a link leads elsewhere, the pair is written through claimed
  // temporaries beside the files the links name and put in place one after the other.
  if (!req.empty()) {
    auto xlsxTarget = platform::OutputTarget(files.xlsx_path);
    auto csvTarget = xlsxTarget ? platform::OutputTarget(files.csv_path) : xlsxTarget;
    if (!xlsxTarget || !csvTarget) {
      takeBackFolders();
      return !xlsxTarget ? xlsxTarget.error() : csvTarget.error();
    }
    if (*xlsxTarget != files.xlsx_path || *csvTarget != files.csv_path) {
      if (auto st = writeThroughLinks(files, writeWorkbook, writeCSV, sideBySide); !st) return st.error();
      return files;
    }
  }
  platform::FileDesc claim;
  platform::RemoveStaleBuildFolders(buildIn, name);
  auto build =
      platform::MakeClaimedBuildFolder(buildIn, name, req.empty() ? files.out_dir : files.xlsx_path, &claim);
  if (!build) {
    takeBackFolders();
    return build.error();
  }
  const std::string xlsxBuilt = platform::JoinPath(*build, name + ".xlsx");
  const std::string csvBuilt = platform::JoinPath(*build, name + ".csv");
  platform::Status st = platform::OkStatus();
  try {
    if (sideBySide) {
      st = writeBothAtOnce(writeWorkbook, xlsxBuilt, writeCSV, csvBuilt);
    } else {
      st = writeWorkbook(xlsxBuilt);
      if (st) st = writeCSV(csvBuilt);
    }
    if (st) st = syncFile(xlsxBuilt, files.xlsx_path);
    if (st) st = syncFile(csvBuilt, files.csv_path);
  } catch (const std::bad_alloc&) {
    st = platform::Error(files.xlsx_path + ": not enough memory to write the workbook and CSV file");
  }
  // A failure names the file the user asked for, not the build it was written in.
  if (!st) st = namingOutput(st.error(), xlsxBuilt, files.xlsx_path, csvBuilt, files.csv_path);
  if (st && platform::StopRequested()) st = platform::StoppedWriting();
  if (st) {
    if (req.empty()) {
      auto dir = putFolderInPlace(*build, scanned, name);
      if (dir) {
        files.out_dir = *dir;
        files.xlsx_path = platform::JoinPath(files.out_dir, name + ".xlsx");
        files.csv_path = platform::JoinPath(files.out_dir, name + ".csv");
      } else {
        st = dir.error();
      }
    } else {
      st = platform::InstallBuild(*build, {name + ".xlsx", name + ".csv"}, nullptr);
    }
  }
  if (!st) {
    (void)platform::RemoveAll(*build);
    takeBackFolders();
    // A stop says what it means for the user's files, not which file it was writing.
    if (platform::Is(st.error(), platform::ErrorKind::kStopped) || platform::StopRequested())
      return platform::StoppedWriting();
    return st.error();
  }
  return files;
}

}  // namespace tools::ledger
