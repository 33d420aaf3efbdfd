#include "internal/tools/filing/tidy_apply.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/platform/base64.h"
#include "internal/platform/compiler.h"
#include "internal/platform/files.h"
#include "internal/platform/folder_claim.h"
#include "internal/platform/json.h"
#include "internal/platform/strings.h"
#include "internal/platform/testmanifest.h"
#include "internal/platform/unicode.h"

namespace tools::filing {
namespace {

namespace fs = std::filesystem;

void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every regular file below root (relative path -> bytes).
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = readFile(e.path().string());
  }
  return out;
}

std::string copyMessy(const platform::TempDir& dir) {
  std::string root = dir.Join("messy");
  fs::copy(CORVALEN_TESTDATA_DIR "/tidy/messy", root);
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(root + "/IMG_0001.txt", now - std::chrono::hours(2));
  fs::last_write_time(root + "/receipt-copy.txt", now - std::chrono::hours(1));
  return root;
}

TEST(TidyApply, MessyFolderMovesAndUndoRestoresEveryByte) {
  platform::TempDir dir("tidy-apply");
  std::string root = copyMessy(dir);
  auto before = snapshot(root);
  auto plan = BuildTidyPlan(root, false, "", "", "");
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->Moves.size(), 10u);

  testing::internal::CaptureStdout();
  auto applied = ApplyTidyPlan(&*plan);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(applied.error) << applied.error->message();
  EXPECT_EQ(applied.moved, 10);
  EXPECT_EQ(platform::DirName(applied.undoPath), root);
  std::string name = platform::BaseName(applied.undoPath);
  EXPECT_EQ(name.rfind(".corvalen-undo-", 0), 0u);
  EXPECT_EQ(name.size(), std::string(".corvalen-undo-2024-03-15-14-05-09.json").size()) << name;
  EXPECT_NE(out.find("moved IMG_0001.txt -> " + plan->Moves[0].To + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Applied 10 moves. Undo file: " + applied.undoPath + "\n"), std::string::npos) << out;

  for (const auto& mv : plan->Moves) {
    EXPECT_FALSE(fs::exists(mv.From)) << mv.From;
    EXPECT_EQ(readFile(mv.To), before.at(platform::BaseName(mv.From))) << mv.To;
  }
  EXPECT_TRUE(fs::exists(root + "/empty.txt"));  // left alone

  struct stat st;
  ASSERT_EQ(::stat(applied.undoPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::string recText = readFile(applied.undoPath);
  EXPECT_NE(recText.back(), '\n');
  auto rec = platform::json::Parse(recText);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["root"], root);
  ASSERT_EQ((*rec)["moves"].size(), 10u);
  EXPECT_EQ((*rec)["moves"][0]["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ((*rec)["moves"][0]["reason"], "receipt");
  std::vector<std::string> dirs = (*rec)["created_dirs"].get<std::vector<std::string>>();
  EXPECT_EQ(dirs.front(), root + "/Bank statements");
  EXPECT_TRUE(std::is_sorted(dirs.begin(), dirs.end()));
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), root + "/Bills/Invoices/2024/Acme Corp"), dirs.end());
  std::string createdAt = (*rec)["created_at"];
  EXPECT_EQ(createdAt.size() >= 20, true) << createdAt;

  // A new plan of the tidied folder leaves the record and the filed folders alone.
  auto again = BuildTidyPlan(root, false, "", "", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->FileCount, 1);  // empty.txt

  // The user puts a file of their own into Bills: undo keeps that folder.
  writeFile(root + "/Bills/mine.txt", "mine");
  testing::internal::CaptureStdout();
  auto st2 = UndoTidy(applied.undoPath);
  out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st2) << st2.error().message();
  EXPECT_EQ(out, "Undo complete (10 files restored).\n");
  auto after = snapshot(root);
  after.erase(name);
  after.erase("Bills/mine.txt");
  EXPECT_EQ(after, before);
  EXPECT_FALSE(fs::exists(root + "/Bank statements"));
  EXPECT_FALSE(fs::exists(root + "/Bills/Invoices"));
  EXPECT_TRUE(fs::exists(root + "/Bills"));
  EXPECT_FALSE(fs::exists(root + "/Documents"));
  EXPECT_TRUE(fs::exists(applied.undoPath));  // the record stays

  // A second undo of the same record says it was done already, and moves nothing.
  auto restoredManifest = platform::testfiles::FolderManifest(root);
  auto twice = UndoTidy(applied.undoPath);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message().rfind("undo refused: this tidy was already undone (", 0), 0u)
      << twice.error().message();
  EXPECT_NE(twice.error().message().find("). Nothing was moved."), std::string::npos);
  EXPECT_EQ(platform::testfiles::FolderManifest(root), restoredManifest);
}

// A file another program writes to between the hashing and its move is skipped with the warning
// of an exchanged file, the others move, and undo then restores every byte.
TEST(TidyApply, AFileChangedBeforeItsMoveIsSkippedAndUndoStaysExact) {
  platform::TempDir dir("tidy-changed");
  TidyPlan plan;
  plan.Root = dir.path();
  for (int i = 0; i < 6; i++) {
    std::string name = "n-" + std::to_string(i) + ".txt";
    writeFile(dir.Join(name), "note " + std::to_string(i));
    plan.addMove(dir.Join(name), dir.Join("Documents/" + name), "document");
  }
  auto before = platform::testfiles::FolderManifest(dir.path());
  internal::tidyBeforeMoveHook = [&](const std::string& from) {
    if (from == dir.Join("n-3.txt")) std::ofstream(from, std::ios::app) << "\na line appended";
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto r = ApplyTidyPlan(&plan);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  internal::tidyBeforeMoveHook = nullptr;
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.moved, 5);
  EXPECT_EQ(r.skipped, std::vector<std::string>{dir.Join("n-3.txt")});
  EXPECT_NE(err.find("tidy: skipped " + dir.Join("n-3.txt") + ": it is no longer the file the plan named"),
            std::string::npos)
      << err;
  EXPECT_NE(out.find("Applied 5 moves, skipped 1."), std::string::npos) << out;
  before.erase("n-3.txt");
  testing::internal::CaptureStdout();
  auto undone = UndoTidy(r.undoPath);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Undo complete (5 files restored).\n");
  ASSERT_TRUE(undone) << undone.error().message();
  auto after = platform::testfiles::FolderManifest(dir.path());
  after.erase(platform::BaseName(r.undoPath));
  EXPECT_EQ(readFile(dir.Join("n-3.txt")), "note 3\na line appended");
  after.erase("n-3.txt");
  EXPECT_EQ(after, before);
}

// A folder a running watch holds is not tidied: the apply refuses before anything is written.
TEST(TidyApply, AWatchedFolderIsRefused) {
  platform::TempDir dir("tidy-watched");
  writeFile(dir.Join("a.txt"), "letter a");
  TidyPlan plan;
  plan.Root = dir.path();
  plan.addMove(dir.Join("a.txt"), dir.Join("Letters/a.txt"), "letter");
  auto claim = platform::ClaimFolder(dir.path());
  ASSERT_TRUE(claim);
  auto before = platform::testfiles::FolderManifest(dir.path());
  auto r = ApplyTidyPlan(&plan);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), dir.path() + " is being watched by process " + std::to_string(::getpid()) +
                                    "; stop that watch first, then tidy it");
  EXPECT_EQ(r.moved, 0);
  EXPECT_EQ(r.undoPath, "");
  EXPECT_EQ(platform::testfiles::FolderManifest(dir.path()), before);
  // A deep tidy of the parent does not take files out of the watched folder either.
  platform::TempDir parent("tidy-watched-parent");
  writeFile(parent.Join("Inbox/b.txt"), "letter b");
  writeFile(parent.Join("c.txt"), "letter c");
  TidyPlan deep;
  deep.Root = parent.path();
  deep.addMove(parent.Join("c.txt"), parent.Join("Letters/c.txt"), "letter");
  deep.addMove(parent.Join("Inbox/b.txt"), parent.Join("Letters/b.txt"), "letter");
  auto inboxClaim = platform::ClaimFolder(parent.Join("Inbox"));
  ASSERT_TRUE(inboxClaim);
  auto parentBefore = platform::testfiles::FolderManifest(parent.path());
  auto refused = ApplyTidyPlan(&deep);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message().rfind(parent.Join("Inbox") + " is being watched by process ", 0), 0u)
      << refused.error->message();
  EXPECT_EQ(platform::testfiles::FolderManifest(parent.path()), parentBefore);

  // The watch itself, holding the claim, files.
  testing::internal::CaptureStdout();
  auto own = ApplyTidyPlan(&plan, /*watchHoldsRoot=*/true);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(own.error) << own.error->message();
  EXPECT_EQ(own.moved, 1);
}

// A file on another disk than its destination (a mount inside the tidied folder) is skipped with a
// word, and the apply goes on with the others. Needs the right to mount a memory file system.
TEST(TidyApply, AFileOnAnotherDiskIsSkippedAndTheApplyGoesOn) {
  platform::TempDir dir("tidy-xdev");
  const std::string disk = dir.Join("card");
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  writeFile(disk + "/a.txt", "letter a");
  writeFile(dir.Join("b.txt"), "letter b");
  TidyPlan plan;
  plan.Root = dir.path();
  plan.addMove(disk + "/a.txt", dir.Join("Letters/a.txt"), "letter");
  plan.addMove(dir.Join("b.txt"), dir.Join("Letters/b.txt"), "letter");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto r = ApplyTidyPlan(&plan);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.moved, 1);
  EXPECT_EQ(r.skipped, std::vector<std::string>{disk + "/a.txt"});
  EXPECT_EQ(err,
            "tidy: skipped " + disk +
                "/a.txt: it is on another disk than the folder it would go to, and a move there would be a "
                "copy; it stays where it is\n");
  EXPECT_EQ(readFile(disk + "/a.txt"), "letter a");
  EXPECT_EQ(readFile(dir.Join("Letters/b.txt")), "letter b");
  EXPECT_NE(out.find("Applied 1 move, skipped 1."), std::string::npos) << out;
}

TEST(TidyApply, NothingToDo) {
  TidyPlan plan;
  plan.Root = "/nowhere";
  auto r = ApplyTidyPlan(&plan);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.moved, 0);
  EXPECT_EQ(r.undoPath, "");
  auto none = ApplyTidyPlan(nullptr);
  EXPECT_FALSE(none.error);
}

// A plan of two invoices into Bills/Invoices/2024/Acme, applied.
struct Applied {
  platform::TempDir dir{"tidy-undo"};
  TidyPlan plan;
  TidyApplyResult result;

  Applied() {
    plan.Root = dir.path();
    writeFile(dir.Join("a.txt"), "first invoice");
    writeFile(dir.Join("b.txt"), "second invoice");
    plan.addMove(dir.Join("a.txt"), dir.Join("Bills/Invoices/2024/Acme/a.txt"), "invoice");
    plan.addMove(dir.Join("b.txt"), dir.Join("Bills/Invoices/2024/Acme/b.txt"), "invoice");
    testing::internal::CaptureStdout();
    result = ApplyTidyPlan(&plan);
    testing::internal::GetCapturedStdout();
  }
};

TEST(TidyUndo, CreatedDirsAndRefusals) {
  {
    Applied a;
    ASSERT_FALSE(a.result.error);
    auto rec = platform::json::Parse(readFile(a.result.undoPath));
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["created_dirs"].get<std::vector<std::string>>(),
              (std::vector<std::string>{a.dir.Join("Bills"), a.dir.Join("Bills/Invoices"),
                                        a.dir.Join("Bills/Invoices/2024"),
                                        a.dir.Join("Bills/Invoices/2024/Acme")}));
    // A moved file edited after the apply stays and is named; the other goes back.
    writeFile(a.dir.Join("Bills/Invoices/2024/Acme/b.txt"), "edited");
    testing::internal::CaptureStdout();
    auto st = UndoTidy(a.result.undoPath);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Undo restored 1 file.\n");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "undo restored 1 file but left 1 file where it is: b.txt was changed after tidy (content no "
              "longer matches). The undo record " +
                  a.result.undoPath + " now lists only that one; undo again once it is as tidy left it.");
    EXPECT_EQ(readFile(a.dir.Join("a.txt")), "first invoice");
    EXPECT_EQ(readFile(a.dir.Join("Bills/Invoices/2024/Acme/b.txt")), "edited");
    // Put back as tidy left it, the rest undoes too.
    writeFile(a.dir.Join("Bills/Invoices/2024/Acme/b.txt"), "second invoice");
    testing::internal::CaptureStdout();
    auto rest = UndoTidy(a.result.undoPath);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Undo complete (1 file restored).\n");
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_EQ(readFile(a.dir.Join("b.txt")), "second invoice");
    EXPECT_FALSE(fs::exists(a.dir.Join("Bills")));
  }
  {
    Applied a;
    writeFile(a.dir.Join("a.txt"), "a new file");
    testing::internal::CaptureStdout();
    auto st = UndoTidy(a.result.undoPath);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("left 1 file where it is: original spot a.txt is occupied."),
              std::string::npos)
        << st.error().message();
    EXPECT_EQ(readFile(a.dir.Join("a.txt")), "a new file");
    EXPECT_EQ(readFile(a.dir.Join("b.txt")), "second invoice");
  }
  {
    // None of them can go back: the first one's refusal, and nothing moves.
    Applied a;
    writeFile(a.dir.Join("Bills/Invoices/2024/Acme/a.txt"), "edited");
    writeFile(a.dir.Join("Bills/Invoices/2024/Acme/b.txt"), "edited too");
    auto before = platform::testfiles::FolderManifest(a.dir.path());
    auto st = UndoTidy(a.result.undoPath);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "undo refused: a.txt was changed after tidy (content no longer matches). Nothing was moved.");
    EXPECT_EQ(platform::testfiles::FolderManifest(a.dir.path()), before);
  }
  {
    platform::TempDir dir("tidy-undo-bad");
    const std::string rec = dir.Join(".corvalen-undo-2024-03-15-14-05-09.json");
    writeFile(rec, R"({"root": "/x", "moves": []})");
    auto st = UndoTidy(rec);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "undo file has no moves");
    writeFile(rec, "not json");
    auto junk = UndoTidy(rec);
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().message(), "invalid character 'o' in literal null (expecting 'u')");
    // A part of the wrong kind names the member and what it must be.
    const std::vector<std::pair<std::string, std::string>> wrongKinds = {
        {"[]", "json: the undo record must be an object, not an array"},
        {R"({"root": 1})", "json: \"root\" must be a text, not a number"},
        {R"({"moves": {}})", "json: \"moves\" must be a list, not an object"},
        {R"({"moves": ["a"]})", "json: each move must be an object, not a string"},
        {R"({"moves": [{"to": true}]})", "json: \"to\" of a move must be a text, not a boolean"},
        {R"({"created_dirs": "x"})", "json: \"created_dirs\" must be a list of folders, not a string"},
        {R"({"created_dirs": [2]})", "json: each folder in \"created_dirs\" must be a text, not a number"},
    };
    for (const auto& [text, want] : wrongKinds) {
      writeFile(rec, text);
      auto w = UndoTidy(rec);
      ASSERT_FALSE(w) << text;
      EXPECT_EQ(w.error().message(), want) << text;
    }
    const std::string none = dir.Join(".corvalen-undo-2024-03-15-14-05-10-2.json");
    auto missing = UndoTidy(none);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "undo file \"" + none + "\" does not exist; give the undo file that tidy --apply wrote");
    EXPECT_TRUE(platform::Is(missing.error(), platform::ErrorKind::kNotFound));
  }
}

TEST(TidyUndo, RecordCannotReachOutsideItsFolder) {
  platform::TempDir outside("tidy-outside");
  writeFile(outside.Join("precious.txt"), "keep me here");
  platform::TempDir dir("tidy-undo-evil");
  auto hash = ledger::hashFile(outside.Join("precious.txt"));
  ASSERT_TRUE(hash);
  platform::json::Value mv = platform::json::Value::object();
  mv["from"] = dir.Join("stolen.txt");
  mv["to"] = outside.Join("precious.txt");
  mv["sha256"] = *hash;
  platform::json::Value rec = platform::json::Value::object();
  rec["moves"] = platform::json::Value::array({mv});
  writeFile(dir.Join(".corvalen-undo-2024-01-02-03-04-05.json"), platform::json::Marshal(rec));
  auto st = UndoTidy(dir.Join(".corvalen-undo-2024-01-02-03-04-05.json"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("is outside the folder of the undo file"), std::string::npos);
  EXPECT_TRUE(fs::exists(outside.Join("precious.txt")));

  // The same through a link inside the folder that points out of it.
  fs::create_directory_symlink(outside.path(), dir.Join("link"));
  mv["to"] = dir.Join("link/precious.txt");
  rec["moves"] = platform::json::Value::array({mv});
  writeFile(dir.Join(".corvalen-undo-2024-01-02-03-04-05.json"), platform::json::Marshal(rec));
  st = UndoTidy(dir.Join(".corvalen-undo-2024-01-02-03-04-05.json"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("is outside the folder of the undo file"), std::string::npos);
  EXPECT_TRUE(fs::exists(outside.Join("precious.txt")));
}

TEST(TidyApply, RefusesMovesOutOfTheFolderAndOntoFiles) {
  platform::TempDir outside("tidy-apply-out");
  platform::TempDir dir("tidy-apply-guard");
  writeFile(dir.Join("a.txt"), "a");
  writeFile(dir.Join("b.txt"), "b");
  fs::create_directory_symlink(outside.path(), dir.Join("link"));
  const std::pair<std::string, std::string> bad[] = {
      {dir.Join("a.txt"), outside.Join("a.txt")},  {dir.Join("a.txt"), dir.path() + "/../a.txt"},
      {dir.Join("a.txt"), dir.Join("link/a.txt")}, {outside.Join("x.txt"), dir.Join("x.txt")},
      {dir.Join("a.txt"), dir.Join("b.txt")},
  };
  for (const auto& [from, to] : bad) {
    TidyPlan plan;
    plan.Root = dir.path();
    plan.Moves.push_back(TidyMove{from, to, "invoice"});
    auto r = ApplyTidyPlan(&plan);
    ASSERT_TRUE(r.error) << to;
    EXPECT_EQ(r.undoPath, "") << to;
    EXPECT_EQ(r.moved, 0);
  }
  EXPECT_EQ(readFile(dir.Join("a.txt")), "a");
  EXPECT_EQ(readFile(dir.Join("b.txt")), "b");
  EXPECT_TRUE(fs::is_empty(outside.path()));
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_NE(e.path().filename().string().rfind(".corvalen-undo-", 0), 0u) << e.path();
  }
}

TEST(TidyApply, TwoAppliesInOneSecondKeepBothRecords) {
  platform::TempDir dir("tidy-two");
  std::vector<std::string> records;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    writeFile(dir.Join(name), name);
    TidyPlan plan;
    plan.Root = dir.path();
    plan.addMove(dir.Join(name), dir.Join(std::string("Letters/") + name), "letter");
    testing::internal::CaptureStdout();
    auto r = ApplyTidyPlan(&plan);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r.error) << r.error->message();
    records.push_back(r.undoPath);
  }
  std::sort(records.begin(), records.end());
  EXPECT_EQ(std::unique(records.begin(), records.end()), records.end());
  for (const auto& r : records) EXPECT_TRUE(fs::exists(r)) << r;
}

// An undo given the tidied folder (as in "tidy ./Downloads --undo") names the undo files found
// there, newest last, and how to undo the newest; a folder without one says so.
TEST(TidyUndo, AFolderGivenNamesItsUndoFiles) {
  platform::TempDir dir("tidy-undo-folder");
  auto none = UndoTidy(dir.path());
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message().find("is a folder, and it holds no undo file"), std::string::npos)
      << none.error().message();
  for (const char* name :
       {".corvalen-undo-2024-03-15-14-05-09.json", ".corvalen-undo-2024-03-16-09-00-00.json",
        ".corvalen-undo-2024-03-16-09-00-00-2.json", "notes.json"}) {
    writeFile(dir.Join(name), "{}");
  }
  auto st = UndoTidy(dir.path());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "undo refused: \"" + dir.path() +
                "\" is a folder, not an undo file. Its undo files, newest last: "
                ".corvalen-undo-2024-03-15-14-05-09.json, .corvalen-undo-2024-03-16-09-00-00.json, "
                ".corvalen-undo-2024-03-16-09-00-00-2.json. To undo the newest: vasquil tidy --undo \"" +
                dir.Join(".corvalen-undo-2024-03-16-09-00-00-2.json") + "\"");
}

TEST(TidyApply, PlannedNewDirsAndHeadline) {
  platform::TempDir dir("tidy-dirs");
  fs::create_directories(dir.Join("Bills"));
  EXPECT_EQ(plannedNewDirs(dir.path(), dir.Join("Bills/Invoices/2024/x.pdf")),
            (std::vector<std::string>{dir.Join("Bills/Invoices"), dir.Join("Bills/Invoices/2024")}));
  EXPECT_TRUE(plannedNewDirs(dir.path(), dir.Join("x.pdf")).empty());
  TidyPlan plan;
  for (int i = 0; i < 12; i++) plan.Moves.push_back({});
  plan.Renames.resize(3);
  plan.DuplicateOf = {{"a", "b"}, {"c", "d"}};
  EXPECT_EQ(TidySummaryHeadline(plan), "12 files, 3 renamed, 2 duplicates, nothing deleted");
  EXPECT_TRUE(pathBelow("/a/b", "/a/b/c"));
  EXPECT_FALSE(pathBelow("/a/b", "/a/bc"));
  EXPECT_FALSE(pathBelow("/a/b", "/a/b"));
  EXPECT_FALSE(pathBelow("/a/b", "/a/b/../c"));
}

// An apply killed half-way (SIGKILL, as when the machine or the user stops it hard) leaves a
// record that lists moves that never happened; undo puts back the ones that did and every byte
// is where it was. The child blocks on a small stdout pipe that the test stops reading, so it
// is certainly between two moves when it dies.
TEST(TidyUndo, ApplyKilledHalfWayIsUndoneCompletely) {
  platform::TempDir dir("tidy-killed");
  TidyPlan plan;
  plan.Root = dir.path();
  for (int i = 0; i < 3000; i++) {
    std::string name = "file-" + std::to_string(10000 + i) + ".txt";
    writeFile(dir.Join(name), "content of " + name);
    plan.addMove(dir.Join(name), dir.Join("Letters/Some folder/" + name), "letter");
  }
  auto before = snapshot(dir.path());

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::fflush(stdout);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ApplyTidyPlan(&plan);
    ::_exit(0);
  }
  ::close(fds[1]);
  // Read the first lines, then stop reading: the child fills the pipe and waits.
  std::string seen;
  char buf[256];
  while (std::count(seen.begin(), seen.end(), '\n') < 5) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    seen.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(seen.find("moved file-10000.txt -> "), std::string::npos) << seen;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  ::close(fds[0]);

  std::string record;
  size_t moved = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (isUndoRecordName(e.path().filename().string())) record = e.path().string();
  }
  for (const auto& e : fs::directory_iterator(dir.Join("Letters/Some folder"))) moved += e.is_regular_file();
  ASSERT_FALSE(record.empty());
  ASSERT_GE(moved, 5u);
  ASSERT_LT(moved, 3000u);  // really half-way

  testing::internal::CaptureStdout();
  auto st = UndoTidy(record);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(out, "Undo complete (" + platform::Counted(static_cast<int64_t>(moved), "file", "files") +
                     " restored).\n");
  fs::remove(record);
  EXPECT_EQ(snapshot(dir.path()), before);
  EXPECT_FALSE(fs::exists(dir.Join("Letters")));  // the folders it made are gone again
}

// A move that fails half-way (here the second file's folder is a file that the first move put
// there) leaves a record of the moves done only, and undo restores them.
TEST(TidyUndo, FailedApplyRecordListsOnlyWhatMoved) {
  platform::TempDir dir("tidy-failed");
  writeFile(dir.Join("a.txt"), "a");
  writeFile(dir.Join("b.txt"), "b");
  writeFile(dir.Join("c.txt"), "c");
  auto before = snapshot(dir.path());
  TidyPlan plan;
  plan.Root = dir.path();
  plan.addMove(dir.Join("a.txt"), dir.Join("Letters/a.txt"), "letter");
  plan.addMove(dir.Join("b.txt"), dir.Join("Docs/x"), "document");
  plan.addMove(dir.Join("c.txt"), dir.Join("Docs/x/c.txt"), "document");
  testing::internal::CaptureStdout();
  auto r = ApplyTidyPlan(&plan);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.moved, 2);
  ASSERT_FALSE(r.undoPath.empty());
  auto rec = platform::json::Parse(readFile(r.undoPath));
  ASSERT_TRUE(rec);
  ASSERT_EQ((*rec)["moves"].size(), 2u);
  EXPECT_EQ((*rec)["moves"][1]["to"], dir.Join("Docs/x"));
  testing::internal::CaptureStdout();
  auto st = UndoTidy(r.undoPath);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Undo complete (2 files restored).\n");
  ASSERT_TRUE(st) << st.error().message();
  fs::remove(r.undoPath);
  EXPECT_EQ(snapshot(dir.path()), before);
  EXPECT_FALSE(fs::exists(dir.Join("Docs")));

  // The very first move fails (a folder name over the system's limit): no record and no folder
  // of the apply stays behind.
  TidyPlan first;
  first.Root = dir.path();
  first.addMove(dir.Join("a.txt"), dir.Join("New/" + std::string(300, 'x') + "/a.txt"), "letter");
  testing::internal::CaptureStdout();
  auto f = ApplyTidyPlan(&first);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(f.error);
  EXPECT_EQ(f.moved, 0);
  EXPECT_EQ(f.undoPath, "");
  EXPECT_EQ(snapshot(dir.path()), before);
  EXPECT_FALSE(fs::exists(dir.Join("New")));
}

// A record that lists a move which never happened, while every other move did: that move is
// skipped. A folder the files came from, removed since, is made again.
TEST(TidyUndo, SkipsMovesNotDoneAndRemakesSourceFolders) {
  platform::TempDir dir("tidy-remake");
  writeFile(dir.Join("in/a.txt"), "a");
  writeFile(dir.Join("b.txt"), "b");
  TidyPlan plan;
  plan.Root = dir.path();
  plan.addMove(dir.Join("in/a.txt"), dir.Join("Letters/a.txt"), "letter");
  testing::internal::CaptureStdout();
  auto r = ApplyTidyPlan(&plan);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.error);
  fs::remove(dir.Join("in"));  // the user removed the emptied folder
  // The record also lists b.txt, which never moved (as when the apply was killed).
  auto rec = platform::json::Parse(readFile(r.undoPath));
  ASSERT_TRUE(rec);
  platform::json::Value mv = platform::json::Value::object();
  mv["from"] = dir.Join("b.txt");
  mv["to"] = dir.Join("Letters/b.txt");
  mv["sha256"] = *ledger::hashFile(dir.Join("b.txt"));
  (*rec)["moves"].push_back(mv);
  writeFile(r.undoPath, platform::json::MarshalIndent(*rec));
  testing::internal::CaptureStdout();
  auto st = UndoTidy(r.undoPath);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Undo complete (1 file restored).\n");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readFile(dir.Join("in/a.txt")), "a");
  EXPECT_EQ(readFile(dir.Join("b.txt")), "b");
  // Everything is back: a second undo says so.
  auto again = UndoTidy(r.undoPath);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message().rfind("undo refused: this tidy was already undone (", 0), 0u)
      << again.error().message();
}

// Names that are not valid UTF-8 (a Latin-1 name from an old disk) go into the record byte for
// byte, so undo puts every file back under exactly its old name, folders included.
TEST(TidyUndo, NamesThatAreNotUTF8AreUndoneByteForByte) {
  platform::TempDir dir("tidy-latin1");
  const std::string latin = "caf\xe9 re\xe7u.txt", folder = "R\xe9sum\xe9s";
  writeFile(dir.Join(latin), "latin one");
  writeFile(dir.Join(folder + "/old.txt"), "in a latin folder");
  writeFile(dir.Join("plain.txt"), "plain");
  auto before = snapshot(dir.path());
  TidyPlan plan;
  plan.Root = dir.path();
  plan.addMove(dir.Join(latin), dir.Join("Letters/" + latin), "letter");
  plan.addMove(dir.Join(folder + "/old.txt"), dir.Join("Bills/" + folder + "/old.txt"), "bill");
  plan.addMove(dir.Join("plain.txt"), dir.Join("Letters/plain.txt"), "letter");
  testing::internal::CaptureStdout();
  auto r = ApplyTidyPlan(&plan);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.error) << r.error->message();
  ASSERT_EQ(r.moved, 3);
  EXPECT_TRUE(fs::exists(dir.Join("Bills/" + folder + "/old.txt")));
  // The display text stays valid UTF-8; the exact bytes sit beside it, only where needed.
  std::string text = readFile(r.undoPath);
  EXPECT_TRUE(platform::unicode::ValidUTF8(text));
  auto rec = platform::json::Parse(text);
  ASSERT_TRUE(rec);
  EXPECT_TRUE((*rec)["moves"][0].contains("from_base64"));
  EXPECT_FALSE((*rec)["moves"][2].contains("from_base64"));
  EXPECT_TRUE(rec->contains("created_dirs_base64"));

  testing::internal::CaptureStdout();
  auto st = UndoTidy(r.undoPath);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Undo complete (3 files restored).\n");
  ASSERT_TRUE(st) << st.error().message();
  fs::remove(r.undoPath);
  EXPECT_EQ(snapshot(dir.path()), before);
  EXPECT_FALSE(fs::exists(dir.Join("Bills")));
  EXPECT_FALSE(fs::exists(dir.Join("Letters")));
}

// An apply stopped between writing its record and its first move leaves a record of which
// nothing moved, and maybe the empty folder it was making: undo removes both and says so, and
// touches no file. A record that a completed undo marked is refused as before.
TEST(TidyUndo, RecordOfAnApplyThatNeverMovedIsRemoved) {
  platform::TempDir dir("tidy-never");
  writeFile(dir.Join("a.txt"), "a");
  writeFile(dir.Join("b.txt"), "b");
  auto before = snapshot(dir.path());
  TidyUndoRecord rec;
  rec.Root = dir.path();
  rec.CreatedAt = "2024-03-15T14:05:09Z";
  for (const char* n : {"a.txt", "b.txt"}) {
    rec.Moves.push_back(TidyUndoMove{dir.Join(n), dir.Join(std::string("Letters/2024/") + n),
                                     *ledger::hashFile(dir.Join(n)), ""});
  }
  rec.CreatedDirs = {dir.Join("Letters"), dir.Join("Letters/2024")};
  fs::create_directories(dir.Join("Letters/2024"));
  const std::string path = dir.Join(".corvalen-undo-2024-03-15-14-05-09.json");
  writeFile(path, platform::json::MarshalIndent(rec.ToJSON()));
  testing::internal::CaptureStdout();
  auto st = UndoTidy(path);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Nothing to undo: that tidy stopped before its first move. Removed its undo record " + path +
                " and the empty folders it made.\n");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(dir.Join("Letters")));
  EXPECT_EQ(snapshot(dir.path()), before);

  rec.UndoneAt = "2024-03-15T15:00:00Z";
  writeFile(path, platform::json::MarshalIndent(rec.ToJSON()));
  auto again = UndoTidy(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "undo refused: this tidy was already undone (2024-03-15). Nothing was moved.");
  EXPECT_TRUE(fs::exists(path));
}

// While another task keeps swapping the destination folder for a link to an outside folder,
// applies (and undos) run again and again: no file ever lands outside, whichever moment the
// swap hits, and no file is lost.
TEST(TidyApply, MovesHoldAgainstADestinationSwappedForALink) {
  platform::TempDir outside("tidy-race-out");
  platform::TempDir dir("tidy-race");
  const std::string dest = dir.Join("Letters"), destLink = dir.Join("Letters.link");
  fs::create_directories(dest + "/2024");
  fs::create_directories(outside.Join("2024"));
  fs::create_directory_symlink(outside.path(), destLink);
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      ::renameat2(AT_FDCWD, dest.c_str(), AT_FDCWD, destLink.c_str(), RENAME_EXCHANGE);
      swaps++;
    }
  });
  int rounds = 0;
  int64_t moved = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    TidyPlan plan;
    plan.Root = dir.path();
    for (int i = 0; i < 5; i++) {
      CORVALEN_FALSE_RESTRICT_BEGIN
      std::string name = "r" + std::to_string(rounds) + "-" + std::to_string(i) + ".txt";
      CORVALEN_FALSE_RESTRICT_END
      writeFile(dir.Join(name), "letter " + name);
      plan.addMove(dir.Join(name), dir.Join("Letters/2024/" + name), "letter");
    }
    testing::internal::CaptureStdout();
    auto r = ApplyTidyPlan(&plan);
    if (!r.undoPath.empty()) (void)UndoTidy(r.undoPath);
    testing::internal::GetCapturedStdout();
    moved += r.moved;
    rounds++;
  }
  stop = true;
  swapper.join();
  size_t outsideFiles = 0;
  for (const auto& e : fs::recursive_directory_iterator(outside.path())) outsideFiles += e.is_regular_file();
  EXPECT_EQ(outsideFiles, 0u) << rounds << " rounds, " << moved << " moves, " << swaps << " swaps";
  // Every file is still inside: where it was, or filed.
  size_t inside = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    std::string n = e.path().filename().string();
    inside += e.is_regular_file() && n.rfind("r", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".txt";
  }
  EXPECT_EQ(inside, static_cast<size_t>(rounds) * 5);
  EXPECT_GT(swaps.load(), 100);
}

// What an apply killed while writing its record left behind goes at the next apply: only our
// own temporary names, only when older than this run; records and the user's files stay.
TEST(TidyApply, StaleRecordTemporariesGoAtTheNextApply) {
  platform::TempDir dir("tidy-stale");
  const std::vector<std::string> stale = {".corvalen-undo-2024-01-02-03-04-05.part-4242-0",
                                          "..corvalen-undo-2024-01-02-03-04-05.part-4242-0.tmp-Ab12Cd"};
  const std::vector<std::string> kept = {".corvalen-undo-2024-01-02-03-04-05.json",
                                         ".corvalen-undo-notes.txt", ".hidden.part-1", "fresh-dummy"};
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& n : stale) {
    writeFile(dir.Join(n), std::string(1000, 'x'));
    fs::last_write_time(dir.Join(n), old);
  }
  for (const auto& n : kept) {
    writeFile(dir.Join(n), "keep");
    fs::last_write_time(dir.Join(n), old);
  }
  // A fresh one may belong to an apply running now: it stays.
  const std::string fresh = ".corvalen-undo-2024-01-02-03-04-06.part-4243-0";
  writeFile(dir.Join(fresh), "being written");
  writeFile(dir.Join("a.txt"), "a");
  TidyPlan plan;
  plan.Root = dir.path();
  plan.addMove(dir.Join("a.txt"), dir.Join("Letters/a.txt"), "letter");
  testing::internal::CaptureStdout();
  auto r = ApplyTidyPlan(&plan);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.error) << r.error->message();
  for (const auto& n : stale) EXPECT_FALSE(fs::exists(dir.Join(n))) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir.Join(n))) << n;
  EXPECT_TRUE(fs::exists(dir.Join(fresh)));
}

// Only our own record names are read; any other file is refused before it is opened.
TEST(TidyUndo, OnlyOurRecordNames) {
  platform::TempDir dir("tidy-names");
  for (const char* ok :
       {".corvalen-undo-2024-03-15-14-05-09.json", ".corvalen-undo-2024-03-15-14-05-09-2.json",
        ".corvalen-undo-2024-03-15-14-05-09-137.json"}) {
    EXPECT_TRUE(isUndoRecordName(ok)) << ok;
  }
  for (const char* bad :
       {"evil.json", ".corvalen-undo-.json", ".corvalen-undo-x.json", ".corvalen-undo-2024-03-15-14-05.json",
        ".corvalen-undo-2024-03-15-14-05-09.json.bak", ".corvalen-undo-2024-03-15-14-05-09-.json",
        "corvalen-undo-2024-03-15-14-05-09.json", ".corvalen-undo-2024-03-15-14-05-09-2x.json"}) {
    EXPECT_FALSE(isUndoRecordName(bad)) << bad;
  }
  writeFile(dir.Join("evil.json"), R"({"moves": [{"from": "a", "to": "b", "sha256": "x"}]})");
  auto st = UndoTidy(dir.Join("evil.json"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "undo refused: \"" + dir.Join("evil.json") +
                                      "\" is not a Corvalen undo file (.corvalen-undo-....json)");
  // Our name on something that is not a file: a clear error at once, no hang.
  const std::string fifo = dir.Join(".corvalen-undo-2024-03-15-14-05-09.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = UndoTidy(fifo);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().message(), fifo + " is a pipe, not a regular file, and was not read");
}

// Two files of 251-byte names planned into one folder: the second gets " (2)" within the
// 255-byte limit, cut on a character boundary, and the apply succeeds.
TEST(TidyApply, NumberedNamesStayWithinTheNameLimit) {
  platform::TempDir dir("tidy-long");
  std::string stem;
  while (stem.size() < 245) stem += "\xc3\xa9";  // é, two bytes each
  stem = stem.substr(0, 246) + "x";              // 247 bytes, an odd cut lands mid-character
  const std::string name = stem + ".txt";        // 251 bytes
  ASSERT_EQ(name.size(), 251u);
  writeFile(dir.Join("one/" + name), "one");
  writeFile(dir.Join("two/" + name), "two");
  TidyPlan plan;
  plan.Root = dir.path();
  plan.addMove(dir.Join("one/" + name), dir.Join("Letters/" + name), "letter");
  plan.addMove(dir.Join("two/" + name), dir.Join("Letters/" + name), "letter");
  plan.resolveNameClashes();
  std::string second = platform::BaseName(plan.Moves[1].To);
  EXPECT_LE(second.size(), 255u);
  EXPECT_EQ(second.substr(second.size() - 8), " (2).txt");
  EXPECT_TRUE(platform::unicode::ValidUTF8(second)) << second;
  testing::internal::CaptureStdout();
  auto r = ApplyTidyPlan(&plan);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.moved, 2);
  EXPECT_EQ(readFile(plan.Moves[1].To), "two");
}

// A source exchanged for a link between the apply's checks and its move is not moved: the move
// is skipped with a warning, the others go on, the record lists only what moved, and its undo
// puts exactly that back. The link and what it points to stay where they are.
TEST(TidyApply, ASourceExchangedForALinkIsSkipped) {
  platform::TempDir outside("tidy-link-out");
  platform::TempDir dir("tidy-link");
  writeFile(outside.Join("secret.txt"), "not in the folder");
  writeFile(dir.Join("a.txt"), "letter a");
  writeFile(dir.Join("b.txt"), "letter b");
  TidyPlan plan;
  plan.Root = dir.path();
  plan.addMove(dir.Join("a.txt"), dir.Join("Letters/a.txt"), "letter");
  plan.addMove(dir.Join("b.txt"), dir.Join("Letters/b.txt"), "letter");
  internal::tidyBeforeMoveHook = [&](const std::string& from) {
    if (from != dir.Join("a.txt")) return;
    fs::rename(from, dir.Join("a-kept.txt"));
    fs::create_symlink(outside.Join("secret.txt"), from);
  };
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto r = ApplyTidyPlan(&plan);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  internal::tidyBeforeMoveHook = nullptr;
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.moved, 1);
  EXPECT_EQ(r.skipped, std::vector<std::string>{dir.Join("a.txt")});
  EXPECT_EQ(err,
            "tidy: skipped " + dir.Join("a.txt") +
                ": it is no longer the file the plan named (it was changed, or a link or another file stands "
                "there now); it stays where it is\n");
  EXPECT_EQ(out, "moved b.txt -> " + dir.Join("Letters/b.txt") +
                     "\nApplied 1 move, skipped 1. Undo file: " + r.undoPath + "\n");
  EXPECT_TRUE(fs::is_symlink(dir.Join("a.txt")));
  EXPECT_FALSE(fs::exists(dir.Join("Letters/a.txt")));
  auto record = platform::json::Parse(readFile(r.undoPath));
  ASSERT_TRUE(record);
  ASSERT_EQ((*record)["moves"].size(), 1u);
  EXPECT_EQ((*record)["moves"][0]["from"].get<std::string>(), dir.Join("b.txt"));
  testing::internal::CaptureStdout();
  auto undone = UndoTidy(r.undoPath);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Undo complete (1 file restored).\n");
  ASSERT_TRUE(undone) << undone.error().message();
  EXPECT_EQ(readFile(dir.Join("b.txt")), "letter b");
  EXPECT_EQ(readFile(outside.Join("secret.txt")), "not in the folder");
}

// The same against a swapper that exchanges a source and a link to a file outside, without
// pause: whatever the timing, no link is ever filed, nothing outside moves, and every record
// an apply leaves undoes.
TEST(TidyApply, MovesHoldAgainstASourceSwappedForALink) {
  platform::TempDir outside("tidy-srcrace-out");
  platform::TempDir dir("tidy-srcrace");
  writeFile(outside.Join("secret.txt"), "outside");
  const std::string victim = dir.Join("victim.txt"), link = dir.Join("victim.link");
  writeFile(victim, "the victim");
  fs::create_symlink(outside.Join("secret.txt"), link);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, victim.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  });
  int rounds = 0, refusedUndo = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    TidyPlan plan;
    plan.Root = dir.path();
    plan.addMove(victim, dir.Join("Letters/victim-" + std::to_string(rounds) + ".txt"), "letter");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto r = ApplyTidyPlan(&plan);
    if (!r.undoPath.empty()) {
      for (const auto& e : fs::recursive_directory_iterator(dir.Join("Letters")))
        EXPECT_FALSE(e.is_symlink()) << e.path();
      // The filed victim goes back, so the next round has it again.
      refusedUndo += !UndoTidy(r.undoPath);
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    rounds++;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(refusedUndo, 0) << rounds << " rounds";
  EXPECT_EQ(readFile(outside.Join("secret.txt")), "outside");
  size_t links = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) links += e.is_symlink();
  EXPECT_EQ(links, 1u);
}

// A record whose exact bytes hold a NUL (a hand-edited "from_base64") would bring a file back
// under a name cut at it: the record is refused and nothing moves.
TEST(TidyUndo, ARecordNamingANulIsRefused) {
  platform::TempDir dir("tidy-nul");
  writeFile(dir.Join("a.txt"), "a");
  TidyPlan plan;
  plan.Root = dir.path();
  plan.addMove(dir.Join("a.txt"), dir.Join("Letters/a.txt"), "letter");
  testing::internal::CaptureStdout();
  auto r = ApplyTidyPlan(&plan);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.error);
  auto record = platform::json::Parse(readFile(r.undoPath));
  ASSERT_TRUE(record);
  for (const char* key : {"from_base64", "to_base64"}) {
    SCOPED_TRACE(key);
    auto edited = *record;
    std::string cut = std::string(key).substr(0, 2) == "fr" ? dir.Join("a.txt") : dir.Join("Letters/a.txt");
    edited["moves"][0][key] = platform::Base64Encode(cut + std::string("\0.evil", 6));
    writeFile(r.undoPath, platform::json::MarshalIndent(edited));
    auto before = platform::testfiles::FolderManifest(dir.path());
    auto st = UndoTidy(r.undoPath);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "undo refused: the undo record names a path with a NUL byte in it, which no file name holds. "
              "Nothing was moved.");
    EXPECT_EQ(platform::testfiles::FolderManifest(dir.path()), before);
  }
}

// What a move needs, told before anything is written: the reason a watch records for a file it
// cannot file, and whose going it watches for.
TEST(TidyApply, ObstaclesOfAMove) {
  platform::TempDir dir("tidy-obstacle");
  writeFile(dir.Join("a.txt"), "a");
  writeFile(dir.Join("taken/a.txt"), "taken");
  writeFile(dir.Join("Plain"), "a file where a folder would go");
  fs::create_directories(dir.Join("real"));
  fs::create_directory_symlink(dir.Join("real"), dir.Join("Bills"));
  struct Case {
    std::string to;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {dir.Join("Letters/2024/a.txt"), std::nullopt},
      {dir.Join("Bills/Invoices/a.txt"), dir.Join("Bills") + " is a link, not a folder"},
      {dir.Join("Plain/a.txt"), dir.Join("Plain") + " is a file, not a folder"},
      {dir.Join("taken/a.txt"), dir.Join("taken/a.txt") + " already exists"},
      {"/elsewhere/a.txt", "the move leaves " + dir.path()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tidyMoveObstacle(dir.path(), TidyMove{dir.Join("a.txt"), c.to, "letter"}), c.want) << c.to;
  }
}

}  // namespace
}  // namespace tools::filing

namespace tools::filing {
namespace {

// A record of 36,000 moves of long names (larger than 16 MiB) is written by apply and read back
// whole by undo: every file goes back, byte for byte.
TEST(TidyUndo, ALargeRecordApplyWritesIsUndoneWhole) {
  platform::TempDir dir("tidy-large");
  TidyPlan plan;
  plan.Root = dir.path();
  const std::string pad(130, 'x');
  constexpr int kFiles = 36000;
  for (int i = 0; i < kFiles; i++) {
    const std::string name = fmt::format("{}-{:06d}.txt", pad, i);  // 141 bytes
    ASSERT_TRUE(platform::WriteFile(dir.Join(name), std::to_string(i)));
    plan.addMove(dir.Join(name), dir.Join("Documents/" + name), "document");
  }
  const auto before = platform::testfiles::FolderManifest(dir.path());
  testing::internal::CaptureStdout();
  auto applied = ApplyTidyPlan(&plan);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(applied.error) << applied.error->message();
  ASSERT_EQ(applied.moved, kFiles);
  EXPECT_GT(platform::FileSize(applied.undoPath).value_or(0), uint64_t{16} << 20);
  testing::internal::CaptureStdout();
  auto undone = UndoTidy(applied.undoPath);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Undo complete (36000 files restored).\n");
  ASSERT_TRUE(undone) << undone.error().message();
  auto after = platform::testfiles::FolderManifest(dir.path());
  after.erase(platform::BaseName(applied.undoPath));
  EXPECT_EQ(after, before);
}

// A tidy whose undo record would be too large is refused from the folder's listing, before a
// plan is made: the estimate counts each file with its destination as long as the folder and its
// name, which no real record undercuts; a folder whose estimate fits goes on.
TEST(TidyApply, ATooLargeUndoRecordIsRefusedFromTheListing) {
  platform::TempDir dir("tidy-estimate");
  const std::string pad(130, 'x');
  auto fill = [&](int from, int to) {
    for (int i = from; i < to; i++)
      ASSERT_TRUE(platform::WriteFile(dir.Join(fmt::format("{}-{:06d}.txt", pad, i)), std::to_string(i)));
  };
  fill(0, 1000);
  const uint64_t limit = uint64_t{1} << 20;
  ASSERT_TRUE(internal::checkUndoRecordFits(dir.path(), false, limit));
  // The real record of those files, each moved one folder down, is larger than their estimate.
  TidyPlan plan;
  plan.Root = dir.path();
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    plan.addMove(e.path().string(), dir.Join("Documents/" + e.path().filename().string()), "document");
  const uint64_t perFile = 66 + 64 + 2 * (dir.path().size() + 1 + 141);
  testing::internal::CaptureStdout();
  auto applied = ApplyTidyPlan(&plan);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(applied.error) << applied.error->message();
  EXPECT_GE(platform::FileSize(applied.undoPath).value_or(0), 1000 * perFile);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(UndoTidy(applied.undoPath));
  testing::internal::GetCapturedStdout();

  fill(1000, 3000);
  auto refused = internal::checkUndoRecordFits(dir.path(), false, limit);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(platform::Is(refused.error(), platform::ErrorKind::kTooLarge));
  EXPECT_EQ(
      refused.error().message(),
      "refusing to tidy: the undo record of about 3000 moves would be larger than 1 MiB; tidy the folder "
      "in parts");
  EXPECT_TRUE(checkUndoRecordFits(dir.path(), false));  // the real limit holds them easily
}

}  // namespace
}  // namespace tools::filing
