// The report files: written as a pair, and a run that writes nothing (a failure, a stop) leaves
// the folders it was given as they were, with no temporary and no folder of its own behind.
#include "internal/tools/ledger/report_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"

namespace tools::ledger {
namespace {

namespace fs = std::filesystem;

// Every name below `root`, folders included, relative to it.
std::set<std::string> names(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.insert(fs::relative(e.path(), root).string());
  return out;
}

platform::Status writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return platform::OkStatus();
}

TEST(WriteReportFiles, AFailedRunLeavesTheFolderAsItWas) {
  platform::TempDir tmp("report-files");
  const std::string root = tmp.Join("docs");
  fs::create_directories(root);
  std::ofstream(root + "/receipt.txt") << "Total: $5.00\n";
  const std::set<std::string> before = names(root);
  struct Case {
    std::string name, requested;
  } cases[] = {
      {"claimed folder", ""},
      {"new --out folders", tmp.Join("fresh/reports")},
  };
  for (const auto& c : cases) {
    auto files = writeReportFilesStreamed(
        root, "Tax pack 2021", c.requested, [](const std::string& xlsx) { return writeText(xlsx, "PK"); },
        [](const std::string&) -> platform::Status { return platform::Error("disk full"); }, false);
    ASSERT_FALSE(files) << c.name;
    EXPECT_EQ(files.error().message(), "disk full") << c.name;
    EXPECT_EQ(names(root), before) << c.name;
    EXPECT_FALSE(fs::exists(tmp.Join("fresh"))) << c.name;
  }
  // The next run takes the report's own name, not a "(2)".
  auto files = writeReportFilesStreamed(
      root, "Tax pack 2021", "", [](const std::string& xlsx) { return writeText(xlsx, "PK"); },
      [](const std::string& csv) { return writeText(csv, "section\n"); }, true);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(files->out_dir, root + "/Tax pack 2021");
  EXPECT_EQ(names(root),
            (std::set<std::string>{"receipt.txt", "Tax pack 2021", "Tax pack 2021/Tax pack 2021.csv",
                                   "Tax pack 2021/Tax pack 2021.xlsx"}));
}

// A stop while the files are written: nothing of the run stays, and the message says so
// without naming a hidden temporary. The stop cannot be taken back within a process, so the
// run goes in a child of its own.
TEST(WriteReportFiles, AStopWritesNothingAndSaysSo) {
  platform::TempDir tmp("report-files-stop");
  const std::string root = tmp.Join("statements");
  fs::create_directories(root);
  std::ofstream(root + "/jan.csv") << "Date,Description,Amount\n";
  const std::set<std::string> before = names(root);
  const std::string said = tmp.Join("said.txt");
  EXPECT_EXIT(
      {
        auto files = writeReportFilesStreamed(
            root, "Budget 2021", "",
            [](const std::string& xlsx) {
              platform::RequestStop();
              return writeText(xlsx, "PK");
            },
            [](const std::string& csv) { return writeText(csv, "section\n"); }, false);
        std::ofstream(said) << (files ? std::string("written") : files.error().message());
        std::exit(files ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(said);
  std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(message, "stopped; nothing was written");
  EXPECT_EQ(names(root), before);
}

// While a report is written its folder holds one temporary for each of its files, of the shape
// the writers' sweep knows (".NAME.tmp-XXXXXX"); a failure names the file the user asked for,
// never the temporary; and what a killed run left goes with the next run.
TEST(WriteReportFiles, OneTemporaryEachOfTheSweepsShape) {
  platform::TempDir tmp("report-files-temps");
  const std::string out = tmp.Join("out");
  fs::create_directories(out);
  // What a run killed while it wrote left: its temporaries, their claims gone with it.
  for (const char* name : {".Tax pack 2014.xlsx.tmp-Yz5qnX", ".Tax pack 2014.csv.tmp-auxfZD"}) {
    std::ofstream(out + "/" + name) << "a whole copy of an earlier report";
    struct timespec old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (out + "/" + name).c_str(), old, 0), 0);
  }
  std::set<std::string> during;
  auto isTemporaryOf = [](const std::string& name, const std::string& file) {
    const std::string head = "." + file + ".tmp-";
    if (name.size() != head.size() + 6 || name.rfind(head, 0) != 0) return false;
    for (char c : name.substr(head.size()))
      if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
  };
  auto files = writeReportFilesStreamed(
      tmp.path(), "Tax pack 2014", out, [](const std::string& xlsx) { return writeText(xlsx, "PK"); },
      [&](const std::string& csv) {
        during = names(out);
        return writeText(csv, "section\n");
      },
      false);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(during.size(), 2u);
  EXPECT_TRUE(isTemporaryOf(*during.begin(), "Tax pack 2014.csv")) << *during.begin();
  EXPECT_TRUE(isTemporaryOf(*during.rbegin(), "Tax pack 2014.xlsx")) << *during.rbegin();
  EXPECT_EQ(names(out), (std::set<std::string>{"Tax pack 2014.csv", "Tax pack 2014.xlsx"}));

  auto failed = writeReportFilesStreamed(
      tmp.path(), "Tax pack 2014", out,
      [](const std::string& xlsx) { return platform::PathError("write", xlsx, ENOSPC); },
      [](const std::string& csv) { return writeText(csv, "section\n"); }, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "write " + out + "/Tax pack 2014.xlsx: no space left on device");
  EXPECT_EQ(names(out), (std::set<std::string>{"Tax pack 2014.csv", "Tax pack 2014.xlsx"}));
}

}  // namespace
}  // namespace tools::ledger
