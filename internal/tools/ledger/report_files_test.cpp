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

// While a report is written its folder holds one claimed build of the pair, of the shape the
// sweeps know (".NAME.build-XXXXXX"); a failure names the file the user asked for, never the
// build; and what a killed run left goes with the next run.
TEST(WriteReportFiles, OneBuildOfThePairOfTheSweepsShape) {
  platform::TempDir tmp("report-files-temps");
  const std::string out = tmp.Join("out");
  fs::create_directories(out);
  // What a run killed while it wrote left: its build, its claim gone with it.
  const std::string left = out + "/" + platform::BuildFolderHead("Tax pack 2014") + "Yz5qnX";
  fs::create_directories(left);
  std::ofstream(left + "/Tax pack 2014.csv") << "a whole copy of an earlier report";
  for (const std::string& p : {left + "/Tax pack 2014.csv", left}) {
    struct timespec old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
  }
  std::set<std::string> during;
  auto files = writeReportFilesStreamed(
      tmp.path(), "Tax pack 2014", out, [](const std::string& xlsx) { return writeText(xlsx, "PK"); },
      [&](const std::string& csv) {
        for (const auto& n : names(out))
          if (n.find('/') == std::string::npos) during.insert(n);
        return writeText(csv, "section\n");
      },
      false);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(during.size(), 1u);
  const std::string head = platform::BuildFolderHead("Tax pack 2014");
  EXPECT_TRUE(during.begin()->size() == head.size() + 6 && during.begin()->rfind(head, 0) == 0)
      << *during.begin();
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
