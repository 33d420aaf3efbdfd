// The `tidy` command as its users meet it: the built program run on a copy of a messy folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/vasquil/testsupport.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"

namespace {

namespace fs = std::filesystem;

const std::string& kBinary = vasquil::testsupport::kVasquil;

using vasquil::testsupport::SnapshotFiles;

class TidyCommand : public testing::Test {
 protected:
  // Skips the whole test when the program is not built and executable, then copies the messy
  // folder to dir_/messy, so each test moves only its own copy.
  void SetUp() override {
    if (access(kBinary.c_str(), X_OK) != 0) GTEST_SKIP() << "the vasquil program is not built at " << kBinary;
    root_ = dir_.Join("messy");
    vasquil::testsupport::CopyMessyFolder(root_);
  }

  // Each run gets an empty CORVALEN_PACKS and a workspace inside the temporary folder, with a
  // two-minute limit. When the program cannot be run, the failure is recorded and an empty
  // RunResult is returned, so the test's own checks fail instead of reading an absent value.
  platform::RunResult run(const std::vector<std::string>& args) {
    std::vector<std::string> env = {"CORVALEN_PACKS=", "CORVALEN_WORKSPACE=" + dir_.Join("ws")};
    auto r = vasquil::testsupport::RunVasquil(args, dir_.path(), env, std::chrono::minutes(2));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : platform::RunResult{};
  }

  // Declared before root_ and built first, so SetUp can join paths under it; the folder and
  // everything in it belong to one test.
  platform::TempDir dir_{"tidy-cmd"};
  std::string root_;
};

// Exit code 2 marks a usage error: a missing folder or an unknown flag. A folder that does not
// exist is an ordinary failure with code 1. rfind(prefix, 0) == 0 checks that the text begins with
// that prefix.
TEST_F(TidyCommand, NoFolderIsAUsageError) {
  auto r = run({"tidy"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("tidy: folder path required\n\nTidy a folder \u2014 preview where files would go", 0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("Example file: {\"Gardening\": [\"garden\", \"plant\", \"soil\", \"compost\"]}\n"),
            std::string::npos);

  auto bad = run({"tidy", "--bogus", root_});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -bogus\nUsage of tidy:\n"), std::string::npos)
      << bad.err;

  auto missing = run({"tidy", dir_.Join("nope")});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err.rfind("tidy: ", 0), 0u) << missing.err;
}

// Files named on the command line that are not small regular files, or not our undo records,
// give a clear error at once.
TEST_F(TidyCommand, NamedFilesMustBeRegularFiles) {
  // rules.json becomes a named pipe, which would block a reader with no writer. The command must
  // refuse it by its file kind before opening it.
  ASSERT_EQ(::mkfifo(dir_.Join("rules.json").c_str(), 0600), 0);
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"tidy", "--rules", "/dev/zero", root_},
       "tidy: /dev/zero is a device, not a regular file, and was not read\n"},
      {{"tidy", "--rules", dir_.Join("rules.json"), root_},
       "tidy: " + dir_.Join("rules.json") + " is a pipe, not a regular file, and was not read\n"},
      {{"tidy", "--undo", "/dev/zero"},
       "tidy: undo refused: \"/dev/zero\" is not a Corvalen undo file (.corvalen-undo-....json)\n"},
      {{"tidy", "--undo", dir_.Join("rules.json")},
       "tidy: undo refused: \"" + dir_.Join("rules.json") +
           "\" is not a Corvalen undo file (.corvalen-undo-....json)\n"},
  };
  // Every case must end with code 1 and exactly that message on standard error. args[2] names the
  // failing case in the test output.
  for (const auto& [args, want] : cases) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 1) << args[2];
    EXPECT_EQ(r.err, want);
  }
}

// The preview must leave every file as it was: the snapshot taken after the run equals the one
// taken before it.
TEST_F(TidyCommand, PreviewMovesNothing) {
  auto before = SnapshotFiles(root_);
  auto r = run({"tidy", root_});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Corvalen will tidy 10 files in " + root_ + "   (nothing has moved yet)\n\n", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find("  Bills/Invoices/2024/Acme Corp/   3 files\n"), std::string::npos) << r.out;
  EXPECT_EQ(SnapshotFiles(root_), before);

  auto js = run({"tidy", "--json", root_});
  EXPECT_EQ(js.exit_code, 0);
  // The JSON plan is an array of ten moves, one for each file, and each move has three fields.
  auto moves = platform::json::Parse(js.out);
  ASSERT_TRUE(moves) << js.out;
  ASSERT_EQ(moves->size(), 10u);
  EXPECT_EQ((*moves)[0].size(), 3u);  // from, to, reason
  EXPECT_EQ(js.out.back(), '\n');
}

// An empty folder plans no moves, and its JSON is null followed by a line feed, not an empty
// array.
TEST_F(TidyCommand, NothingToMoveAsJSONIsNull) {
  platform::TempDir empty("tidy-cmd-empty");
  auto r = run({"tidy", empty.path(), "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
}

TEST_F(TidyCommand, ApplyThenUndoRestoresTheFolder) {
  auto before = SnapshotFiles(root_);
  auto r = run({"tidy", root_, "--apply"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The plan it prints says what it does now: nothing of a later run.
  EXPECT_EQ(r.out.rfind("Corvalen will tidy 10 files in " + root_ + "\n\n", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find("(nothing has moved yet)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Run again with --apply to do it."), std::string::npos) << r.out;
  // This line closes the printed plan; everything after it is the log of the moves.
  const std::string planEnd = "\nDuplicates (exact copies): 1 file\n";
  ASSERT_NE(r.out.find(planEnd), std::string::npos) << r.out;
  std::string after = r.out.substr(r.out.find(planEnd) + planEnd.size());
  EXPECT_EQ(after.rfind("moved IMG_0001.txt -> " + root_ + "/Bills/Receipts/2023/Corner Cafe/", 0), 0u)
      << after;
  size_t moved = 0;
  // Each of the ten files gives one "moved " line; the search starts again one byte past each
  // match. The closing "Applied 10 moves." holds no such match.
  for (size_t p = after.find("moved "); p != std::string::npos; p = after.find("moved ", p + 1)) moved++;
  EXPECT_EQ(moved, 10u);
  const std::string applied = "Applied 10 moves. Undo file: ";
  size_t a = after.find(applied);
  ASSERT_NE(a, std::string::npos) << after;
  // The undo path runs to the end of the output, so this relies on the "Applied" line being the
  // last line.
  std::string undoPath = after.substr(a + applied.size());
  ASSERT_FALSE(undoPath.empty());
  undoPath.pop_back();  // the line feed
  EXPECT_TRUE(fs::exists(undoPath)) << undoPath;
  EXPECT_NE(SnapshotFiles(root_), before);

  // The folder argument is ignored with --undo.
  auto u = run({"tidy", "--undo", undoPath, dir_.Join("elsewhere")});
  EXPECT_EQ(u.exit_code, 0) << u.err;
  EXPECT_EQ(u.out, "Undo complete (10 files restored).\n");
  EXPECT_EQ(SnapshotFiles(root_), before);

  // A second undo of the same record is refused with code 1 and leaves the folder as it was.
  auto again = run({"tidy", "--undo", undoPath});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err.rfind("tidy: undo refused: this tidy was already undone (", 0), 0u) << again.err;
  EXPECT_EQ(SnapshotFiles(root_), before);
}

// A plain tidy of an inbox a watch has written into leaves the running sheet where it is (the
// next watch of that inbox goes on with it), and the preview says so.
TEST_F(TidyCommand, ApplyLeavesTheRunningSheet) {
  // The sheet's row points at a file inside root_. After the apply, the sheet must keep its place
  // and its exact bytes.
  const std::string sheet =
      "date,vendor,category,how_decided,document_type,total,tax,currency,file,path\n"
      "2024-03-15,ACME Supply Co.,Office & supplies,,invoice,$42.50,,USD,scan.txt," +
      root_ + "/scan.txt\n";
  std::ofstream(root_ + "/Corvalen sheet.csv", std::ios::binary) << sheet;
  auto preview = run({"tidy", root_});
  EXPECT_EQ(preview.exit_code, 0) << preview.err;
  EXPECT_NE(preview.out.find("Left in place (Corvalen's own)"), std::string::npos) << preview.out;
  auto r = run({"tidy", root_, "--apply"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(vasquil::testsupport::ReadAll(root_ + "/Corvalen sheet.csv"), sheet);
  EXPECT_FALSE(fs::exists(root_ + "/Documents/Corvalen sheet.csv"));
}

// An apply stopped half-way says on standard error how many files moved and where the undo
// record is; undoing that record restores the folder byte for byte.
TEST_F(TidyCommand, AStoppedApplySaysWhatMovedAndWhereTheUndoIs) {
  // 1500 files make the apply last long enough to interrupt it while files are moving.
  const std::string folder = dir_.Join("notes");
  for (int i = 0; i < 1500; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "n-%04d.txt", i);
    vasquil::testsupport::PutFile(folder + "/" + name,
                                  "Meeting letter " + std::to_string(i) + "\nDear Jane,\nthank you.\n");
  }
  const auto before = SnapshotFiles(folder);
  // TMPDIR points into the test's folder, so the program's temporary files stay inside it.
  std::vector<std::string> env = {"CORVALEN_PACKS=", "CORVALEN_WORKSPACE=" + dir_.Join("ws"),
                                  "TMPDIR=" + dir_.path()};
  vasquil::testsupport::Child child;
  child.Start({kBinary, "tidy", folder, "--apply"}, dir_.path(), env, dir_.Join("out"), dir_.Join("err"));
  bool moving = false;
  // Waits up to 12000 × 5 ms, that is 60 seconds, for the first "moved " line in the output file.
  for (int i = 0; i < 12000 && !child.Exited() && !moving; i++) {
    moving = vasquil::testsupport::ReadAll(dir_.Join("out")).find("\nmoved ") != std::string::npos;
    if (!moving) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // When the whole apply finishes before the first poll sees a move, nothing can be tested and the
  // test is skipped.
  if (!moving || child.Exited()) GTEST_SKIP() << "the apply ended before it could be stopped";
  ::kill(child.pid(), SIGINT);
  // The program must end as if killed by the signal: 128 + SIGINT, which is 130.
  EXPECT_EQ(child.WaitExit(std::chrono::minutes(2)), 128 + SIGINT);
  const std::string err = vasquil::testsupport::ReadAll(dir_.Join("err"));
  const std::string said = "files were moved before it ended; undo them with: vasquil tidy --undo ";
  size_t at = err.find(said);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.rfind("tidy: apply: ", 0), 0u) << err;
  // The undo path is the rest of the error line after the hint text.
  std::string undo = err.substr(at + said.size());
  undo = undo.substr(0, undo.find('\n'));
  auto u = run({"tidy", "--undo", undo});
  EXPECT_EQ(u.exit_code, 0) << u.err;
  auto after = SnapshotFiles(folder);
  // The undo record stays in the folder after the undo, so its entry, keyed by its base name, is
  // dropped before the comparison.
  after.erase(platform::BaseName(undo));
  EXPECT_EQ(after, before);
}

}  // namespace
