// What every writer leaves on disk, command by command: under the user's umask no file or
// folder is open to anyone it keeps out, a file of the user's that a run replaces keeps its
// permissions, and the commands write to disks whose file systems lack operations (NTFS, exFAT
// and FAT through FUSE) as they write anywhere else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vasquil/testsupport.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/strings.h"
#include "internal/tools/markdown/markdown_test_pdf.h"
#include "internal/tools/testsupport_pdf.h"

namespace vasquil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The umask of the test (and of the runs it starts), set for one scope.
class withUmask {
 public:
  explicit withUmask(mode_t mask) : old_(::umask(mask)) {}
  ~withUmask() { ::umask(old_); }
  withUmask(const withUmask&) = delete;
  withUmask& operator=(const withUmask&) = delete;

 private:
  mode_t old_;
};

// One page with a 64 x 64 picture and a line of text: the Markdown export writes a picture folder.
std::string pictureDocument() {
  tools::testing::TestPage page{tools::testing::textContent({{12, 72, 700, "A page with a photo."}}),
                                "/Im1 100 0 R"};
  return tools::testing::pdfWithPages({page}, [](pdf::testing::PdfBuilder& b) {
    std::string px;
    for (int k = 0; k < 64 * 64 * 3; k++) px.push_back(static_cast<char>((k * 37) & 0xff));
    b.stream(100,
             "/Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceRGB /BitsPerComponent 8",
             px, true);
  });
}

// The documents the writers read: text invoices and a bank statement in in/ (months old, so a
// watch takes them as settled), a picture PDF, a damaged PDF for heal, a form and a profile.
void prepare(const std::string& dir) {
  fs::create_directories(dir + "/in");
  for (int i = 1; i <= 3; i++) {
    testsupport::PutFile(dir + "/in/invoice-" + std::to_string(i) + ".txt",
                         "ACME SUPPLY CO.\nInvoice No: INV-100" + std::to_string(i) + "\nDate: 2026-03-0" +
                             std::to_string(i) + "\nTotal: $" + std::to_string(10 * i) + ".50\n");
  }
  // Written, not copied: a copy sets permissions, which a FAT disk cannot.
  testsupport::PutFile(
      dir + "/in/statement.csv",
      testsupport::ReadAll(CORVALEN_SOURCE_DIR "/internal/tools/ledger/testdata/statements/in-out.csv"));
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  for (const auto& e : fs::directory_iterator(dir + "/in")) fs::last_write_time(e.path(), old);
  testsupport::PutFile(dir + "/docs/pictures.pdf", pictureDocument());
  testsupport::PutFile(dir + "/docs/broken.pdf", tools::testsupport::TextPDF({"Invoice 99 from Acme"}, true));
  fs::create_directories(dir + "/form");
  testsupport::PutFile(
      dir + "/form/application.pdf",
      testsupport::ReadAll(CORVALEN_SOURCE_DIR "/internal/tools/filing/testdata/forms/application.pdf"));
  std::string notes;
  for (int i = 0; i < 40; i++)
    notes += "The team meets on Tuesdays to plan the week and share what was learned. ";
  testsupport::PutFile(dir + "/docs/notes.txt", notes + "\n");
  testsupport::PutFile(dir + "/ws/profile.json", R"({"name": "Jane Doe", "email": "jane@example.org"})");
  fs::create_directories(dir + "/out");
  fs::create_directories(dir + "/tmp");
}

std::vector<std::string> runEnv(const std::string& dir) {
  std::vector<std::string> env =
      testsupport::EnvWithout({"TMPDIR=", "LM_STUDIO_BASE_URL=", "CORVALEN_", "HOME=", "LOCALAPPDATA="});
  env.push_back("TMPDIR=" + dir + "/tmp");
  env.push_back("HOME=" + dir + "/home");
  env.push_back("CORVALEN_WORKSPACE=" + dir + "/ws");
  env.push_back("LM_STUDIO_BASE_URL=http://127.0.0.1:9/v1");
  return env;
}

struct writerCase {
  const char* name;
  std::vector<std::string> args;  // run in the case's folder
};

// Every command that writes a file for the user, with the outputs it writes.
const std::vector<writerCase>& writers() {
  static const std::vector<writerCase> cases = {
      {"batch-json", {"batch", "-q", "--in", "in", "--out", "out/batch"}},
      {"batch-xlsx", {"batch", "-q", "--in", "in", "--out", "out/batch", "--format", "xlsx"}},
      {"markdown", {"markdown", "docs/pictures.pdf", "-o", "out/m.md", "--no-ocr"}},
      {"skill", {"skill", "--name", "papers", "-o", "out", "in"}},
      {"train", {"train", "-o", "out/train.jsonl", "docs"}},
      {"taxpack", {"taxpack", "-q", "in", "--year", "2026", "--out", "out/tax"}},
      {"taxpack-default-folder", {"taxpack", "-q", "in", "--year", "2026"}},
      {"budget", {"budget", "-q", "in", "--year", "2024", "--out", "out/budget"}},
      {"heal", {"heal", "-q", "docs/broken.pdf", "--out-dir", "out/healed"}},
      {"form-apply", {"form", "-q", "form/application.pdf", "--from", "in", "--apply"}},
      {"watch", {"watch", "-q", "in", "--once"}},
      {"tidy-apply", {"tidy", "-q", "in", "--apply"}},
  };
  return cases;
}

platform::Result<platform::RunResult> run(const writerCase& c, const std::string& dir) {
  return testsupport::RunVasquil(c.args, dir, runEnv(dir), 300s);
}

// Every file and folder below `root` (links not followed) with its permissions, the run's
// private temporary folder left out.
std::map<std::string, mode_t> modes(const std::string& root) {
  std::map<std::string, mode_t> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel == "tmp") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) out[rel] = st.st_mode & 07777;
  }
  return out;
}

// Under umask 077 every output of every writer is its user's alone, folders included; a second
// run over the outputs, after the user opened them to the group, keeps each one's permissions.
TEST(WriterFiles, FollowTheUmaskAndKeepTheModeOfWhatTheyReplace) {
  withUmask umask(077);
  for (const auto& c : writers()) {
    SCOPED_TRACE(c.name);
    platform::TempDir dir("writer-modes");
    prepare(dir.path());
    // Copies keep their source's permissions: the user's documents are the user's alone too.
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      if (e.is_regular_file()) fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write);
    auto first = run(c, dir.path());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->exit_code, 0) << first->err;
    const auto made = modes(dir.path());
    EXPECT_GT(made.size(), 12u);
    for (const auto& [rel, mode] : made) {
      EXPECT_EQ(mode & 077, 0u) << rel << " is mode " << std::oct << mode;
    }

    // The user opens every output file to the group; what a second run replaces keeps that.
    for (const auto& [rel, mode] : made) {
      const std::string p = dir.Join(rel);
      if (platform::IsRegularFile(p) && !platform::IsSymlink(p)) {
        ASSERT_EQ(::chmod(p.c_str(), 0640), 0) << rel;
      }
    }
    auto second = run(c, dir.path());
    ASSERT_TRUE(second) << second.error().message();
    for (const auto& [rel, mode] : modes(dir.path())) {
      auto was = made.find(rel);
      const bool file = platform::IsRegularFile(dir.Join(rel));
      // An export folder is built anew and put in place whole: its files are new ones.
      const bool rebuilt = rel.starts_with("out/m_images/") || rel.starts_with("out/papers/");
      if (was != made.end() && file && rebuilt) {
        EXPECT_TRUE(mode == 0640u || (mode & 077) == 0) << rel << " is mode " << std::oct << mode;
      } else if (was != made.end() && file) {
        EXPECT_EQ(mode, 0640u) << rel << " lost its mode: " << std::oct << mode;
      } else {
        EXPECT_EQ(mode & 077, 0u) << rel << " is mode " << std::oct << mode;
      }
    }
  }
}

// ---- Links ----

struct sheetRun {
  int code = -1;
  std::string err;
};

sheetRun watchOnce(const std::string& dir, const std::string& sheet) {
  auto r = testsupport::RunVasquil({"watch", "-q", "in", "--once", "--sheet", sheet}, dir, runEnv(dir), 300s);
  if (!r) return {};
  return {r->exit_code, r->err};
}

// A running sheet named through symbolic links into another folder (a synced one) stays where
// the links lead: the links stay links and the sheet they name gets the rows.
TEST(WriterFiles, ASheetNamedThroughALinkGetsTheRowsWhereTheLinkLeads) {
  platform::TempDir dir("sheet-link");
  prepare(dir.path());
  fs::create_directories(dir.Join("synced"));
  fs::create_directories(dir.Join("links"));
  // The sheet made in the synced folder first, then named through links from another folder.
  auto made = watchOnce(dir.path(), dir.Join("synced/Corvalen sheet.csv"));
  ASSERT_EQ(made.code, 0) << made.err;
  const std::string rows = testsupport::ReadAll(dir.Join("synced/Corvalen sheet.csv"));
  ASSERT_NE(rows.find("invoice-1.txt"), std::string::npos) << rows;
  fs::create_symlink("../synced/Corvalen sheet.csv", dir.Join("links/Corvalen sheet.csv"));
  fs::create_symlink("../synced/Corvalen sheet.xlsx", dir.Join("links/Corvalen sheet.xlsx"));
  testsupport::PutFile(dir.Join("in/invoice-4.txt"),
                       "ACME SUPPLY CO.\nInvoice No: INV-1004\nDate: 2026-03-04\nTotal: $40.50\n");
  fs::last_write_time(dir.Join("in/invoice-4.txt"),
                      fs::file_time_type::clock::now() - std::chrono::hours(48));
  const std::string xlsxBefore = testsupport::ReadAll(dir.Join("synced/Corvalen sheet.xlsx"));

  auto r = watchOnce(dir.path(), dir.Join("links/Corvalen sheet.csv"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(platform::IsSymlink(dir.Join("links/Corvalen sheet.csv")));
  EXPECT_TRUE(platform::IsSymlink(dir.Join("links/Corvalen sheet.xlsx")));
  const std::string after = testsupport::ReadAll(dir.Join("synced/Corvalen sheet.csv"));
  EXPECT_NE(after.find("invoice-4.txt"), std::string::npos) << after;
  EXPECT_NE(after.find("invoice-1.txt"), std::string::npos) << after;
  EXPECT_NE(testsupport::ReadAll(dir.Join("synced/Corvalen sheet.xlsx")), xlsxBefore);
  for (const auto& e : fs::directory_iterator(dir.Join("links"))) {
    if (e.path().filename().string()[0] == '.') continue;  // the watch's lock file
    EXPECT_TRUE(fs::is_symlink(e.symlink_status())) << e.path();
  }
}

// A sheet that is a hard link of one kept elsewhere (a snapshot made with cp -al) is the watch's
// copy: the watch writes the new rows under its own name and the other name keeps the earlier
// copy as the snapshot took it (what the watch says of it is the watch's own tests').
TEST(WriterFiles, AHardLinkedSheetIsWrittenUnderItsOwnNameOnly) {
  platform::TempDir dir("sheet-hardlink");
  prepare(dir.path());
  fs::create_directories(dir.Join("elsewhere"));
  auto made = watchOnce(dir.path(), dir.Join("in/Corvalen sheet.csv"));
  ASSERT_EQ(made.code, 0) << made.err;
  std::map<std::string, std::string> before;
  for (const char* ext : {".csv", ".xlsx"}) {
    fs::create_hard_link(dir.Join(std::string("in/Corvalen sheet") + ext),
                         dir.Join(std::string("elsewhere/Corvalen sheet") + ext));
    before[ext] = testsupport::ReadAll(dir.Join(std::string("in/Corvalen sheet") + ext));
  }
  testsupport::PutFile(dir.Join("in/invoice-4.txt"),
                       "ACME SUPPLY CO.\nInvoice No: INV-1004\nDate: 2026-03-04\nTotal: $40.50\n");
  fs::last_write_time(dir.Join("in/invoice-4.txt"),
                      fs::file_time_type::clock::now() - std::chrono::hours(48));

  auto r = watchOnce(dir.path(), dir.Join("in/Corvalen sheet.csv"));
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* ext : {".csv", ".xlsx"}) {
    const std::string here = dir.Join(std::string("in/Corvalen sheet") + ext);
    const std::string there = dir.Join(std::string("elsewhere/Corvalen sheet") + ext);
    EXPECT_NE(testsupport::ReadAll(here), before[ext]) << ext;
    EXPECT_EQ(testsupport::ReadAll(there), before[ext]) << ext << " of the other name changed";
  }
  EXPECT_NE(testsupport::ReadAll(dir.Join("in/Corvalen sheet.csv")).find("invoice-4.txt"), std::string::npos);
}

// ---- Kills between the renames ----

// Every hidden entry a writer makes beside its outputs while it works.
std::vector<std::string> leftovers(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(".tmp-") != std::string::npos || name.find(".build-") != std::string::npos ||
        name.find(".part-") != std::string::npos || name.starts_with(".corvalen-switch") ||
        name.starts_with(".corvalen-earlier"))
      out.push_back(fs::relative(it->path(), root).string());
  }
  return out;
}

// The bytes of each output of a group, "" for one that is not there; a folder by its files.
std::map<std::string, std::string> groupState(const std::string& root,
                                              const std::vector<std::string>& group) {
  std::map<std::string, std::string> out;
  for (const auto& rel : group) {
    const std::string p = root + "/" + rel;
    if (fs::is_directory(p)) {
      for (const auto& e : fs::recursive_directory_iterator(p))
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = testsupport::ReadAll(e.path());
    } else {
      out[rel] = testsupport::ReadAll(p);
    }
  }
  return out;
}

struct killCase {
  writerCase writer;
  std::vector<std::string> pair;  // outputs that must be of one run (empty: none)
};

// Copies the folder `from` to `to` (made anew).
void copyTree(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// What a second run has to do: a new invoice, and a Markdown source of other pictures.
void changeInputs(const std::string& dir) {
  testsupport::PutFile(dir + "/in/statement.csv", testsupport::ReadAll(dir + "/in/statement.csv") +
                                                      "2024-01-06,Corner shop,,7.00,176.00\n");
  fs::last_write_time(dir + "/in/statement.csv", fs::file_time_type::clock::now() - std::chrono::hours(48));
  testsupport::PutFile(dir + "/in/invoice-4.txt",
                       "BOLT HARDWARE\nInvoice No: INV-2004\nDate: 2026-04-04\nTotal: $44.50\n");
  fs::last_write_time(dir + "/in/invoice-4.txt", fs::file_time_type::clock::now() - std::chrono::hours(48));
  tools::testing::TestPage page{tools::testing::textContent({{12, 72, 700, "Another page, another photo."}}),
                                "/Im1 100 0 R"};
  testsupport::PutFile(
      dir + "/docs/pictures.pdf", tools::testing::pdfWithPages({page, page}, [](pdf::testing::PdfBuilder& b) {
        std::string px;
        for (int k = 0; k < 64 * 64 * 3; k++) px.push_back(static_cast<char>((k * 11) & 0xff));
        b.stream(100,
                 "/Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceRGB "
                 "/BitsPerComponent 8",
                 px, true);
      }));
}

// A run held before its Nth rename (CORVALEN_TEST_HOLD_AT_RENAME) and killed there; then the next
// run of another command. Nothing hidden stays anywhere, the temporary folder is clean, and each
// pair of outputs is of one run: both as before, or both new.
TEST(WriterFiles, AKillAtAnyRenameLeavesNothingAndKeepsPairsTogether) {
  const std::vector<killCase> cases = {
      {writers()[1], {}},  {writers()[2], {"out/m.md", "out/m_images"}},
      {writers()[4], {}},  {writers()[5], {"out/tax/Tax pack 2026.xlsx", "out/tax/Tax pack 2026.csv"}},
      {writers()[6], {}},  {writers()[7], {"out/budget/Budget 2024.xlsx", "out/budget/Budget 2024.csv"}},
      {writers()[9], {}},  {writers()[10], {}},
      {writers()[11], {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer.name);
    platform::TempDir top("kill-rename");
    const std::string base = top.Join("base"), work = top.Join("work");
    prepare(base);
    // The first run's outputs stand before the run that is killed.
    copyTree(base, work);
    auto first = run(c.writer, work);
    ASSERT_TRUE(first && first->exit_code == 0) << (first ? first->err : first.error().message());
    changeInputs(work);
    fs::remove_all(work + "/tmp");
    fs::create_directories(work + "/tmp");
    copyTree(work, base);
    const auto earlier = groupState(base, c.pair);

    // A whole run, counting its renames, from a copy as every killed run starts from one (a copy
    // has new file times, which a plan may read).
    copyTree(base, work);
    const std::string steps = top.Join("steps");
    std::vector<std::string> env = runEnv(work);
    env.push_back("CORVALEN_TEST_HOLD_AT_RENAME=0:" + steps);
    auto whole = testsupport::RunVasquil(c.writer.args, work, env, 300s);
    ASSERT_TRUE(whole && whole->exit_code == 0) << (whole ? whole->err : whole.error().message());
    const std::string listed = testsupport::ReadAll(steps);
    const size_t renames = static_cast<size_t>(std::count(listed.begin(), listed.end(), '\n'));
    ASSERT_GT(renames, 0u);
    if (!c.pair.empty()) {
      const auto now = groupState(work, c.pair);
      for (const auto& [rel, bytes] : now) EXPECT_NE(bytes, earlier.count(rel) ? earlier.at(rel) : "") << rel;
    }

    for (size_t k = 1; k <= renames && k <= 12; k++) {
      SCOPED_TRACE("killed before rename " + std::to_string(k) + " of " + std::to_string(renames));
      copyTree(base, work);
      const std::string reached = top.Join("reached");
      fs::remove(reached);
      std::vector<std::string> held = runEnv(work);
      held.push_back("CORVALEN_TEST_HOLD_AT_RENAME=" + std::to_string(k) + ":" + reached);
      std::vector<std::string> argv{testsupport::kVasquil};
      argv.insert(argv.end(), c.writer.args.begin(), c.writer.args.end());
      testsupport::Child child;
      child.Start(argv, work, held, "", "");
      // The hook writes its file, then waits for the kill: the state is read, not timed.
      for (int i = 0; i < 60000 && !child.Exited(); i++) {
        if (testsupport::ReadAll(reached).find(std::to_string(k) + " ") != std::string::npos) break;
        std::this_thread::sleep_for(5ms);
      }
      if (child.Exited()) {
        // This run made fewer renames than the counted one (a plan reads file times, and each
        // run starts from a new copy): nothing to kill, and what it left must still be whole.
        EXPECT_EQ(child.WaitExit(std::chrono::milliseconds(1000)), 0)
            << "the run ended before rename " << k << " and failed";
      } else {
        child.Kill();
      }
      // The next run of another command sweeps what the killed one left.
      auto next = testsupport::RunVasquil({"parse", "-q", "in/invoice-1.txt"}, work, runEnv(work), 300s);
      ASSERT_TRUE(next);
      EXPECT_EQ(leftovers(work), std::vector<std::string>{});
      EXPECT_TRUE(fs::is_empty(work + "/tmp"));
      if (!c.pair.empty()) {
        const auto now = groupState(work, c.pair);
        std::set<bool> asBefore;
        for (const auto& rel : c.pair) {
          bool same = true;
          for (const auto& [name, bytes] : now)
            if (name.starts_with(rel)) same = same && earlier.count(name) && earlier.at(name) == bytes;
          for (const auto& [name, bytes] : earlier)
            if (name.starts_with(rel)) same = same && now.count(name);
          asBefore.insert(same);
        }
        EXPECT_EQ(asBefore.size(), 1u) << "a pair of two runs";
      }
    }
  }
}

// ---- Links at the outputs ----

// A link another account made in a folder every account may write to (an --out of /tmp, a
// shared inbox) is never written through: the command says why, and the file the link names,
// or the place a dangling link names, is left as it was.
TEST(WriterFiles, AnotherAccountsLinkAtAnOutputInASharedFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make links of another account";
  struct linkCase {
    const char* name;
    std::vector<std::string> args;
    std::string output;  // the output the link stands at, relative to the case's folder
  };
  const std::vector<linkCase> cases = {
      {"batch", {"batch", "-q", "--in", "in", "--out", "shared"}, "shared/invoice-1.txt.json"},
      {"train", {"train", "-o", "shared/t.jsonl", "docs"}, "shared/t.jsonl"},
      {"markdown", {"markdown", "docs/pictures.pdf", "-o", "shared/m.md", "--no-ocr"}, "shared/m.md"},
  };
  for (const auto& c : cases) {
    for (bool dangling : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (dangling ? " (dangling link)" : ""));
      platform::TempDir top("shared-link");
      const std::string dir = top.path();
      prepare(dir);
      fs::create_directories(dir + "/shared");
      ASSERT_EQ(::chmod((dir + "/shared").c_str(), 01777), 0);
      fs::create_directories(dir + "/home");
      const std::string notes = dir + "/home/notes.txt";
      if (!dangling) testsupport::PutFile(notes, "the user's notes\n");
      const std::string link = dir + "/" + c.output;
      ASSERT_EQ(::symlink(notes.c_str(), link.c_str()), 0);
      ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
      auto r = testsupport::RunVasquil(c.args, dir, runEnv(dir), 300s);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_NE(r->exit_code, 0);
      EXPECT_NE(r->err.find("is a link that nobody made in a folder every account may write to"),
                std::string::npos)
          << r->err;
      if (dangling) {
        EXPECT_FALSE(fs::exists(notes)) << "a file was made where the link leads";
      } else {
        EXPECT_EQ(testsupport::ReadAll(notes), "the user's notes\n");
      }
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
      EXPECT_EQ(leftovers(dir + "/home"), std::vector<std::string>{});
    }
  }
}

// The user's own link at an output into a synced folder: a batch result and the tax pack's and
// budget's files get their new bytes where the link leads, the links stay links and the run ends
// well (the flush to disk follows the link too); a file of several names is refused by every
// writer alike, both names left as they were.
TEST(WriterFiles, TheUsersLinksAtOutputsAreWrittenThroughAndHardLinksRefused) {
  struct linkCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> outputs;
  };
  const std::vector<linkCase> cases = {
      {"batch", {"batch", "-q", "--in", "in", "--out", "out/batch"}, {"out/batch/invoice-1.txt.json"}},
      {"taxpack",
       {"taxpack", "-q", "in", "--year", "2026", "--out", "out/tax"},
       {"out/tax/Tax pack 2026.xlsx", "out/tax/Tax pack 2026.csv"}},
      {"budget",
       {"budget", "-q", "in", "--year", "2024", "--out", "out/budget"},
       {"out/budget/Budget 2024.xlsx", "out/budget/Budget 2024.csv"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TempDir top("own-links");
    const std::string dir = top.path();
    prepare(dir);
    fs::create_directories(dir + "/synced");
    auto first = testsupport::RunVasquil(c.args, dir, runEnv(dir), 300s);
    ASSERT_TRUE(first && first->exit_code == 0) << (first ? first->err : first.error().message());
    // Each output moved into the synced folder and named there by a link.
    std::map<std::string, std::string> before;
    for (const auto& rel : c.outputs) {
      const std::string kept = dir + "/synced/" + fs::path(rel).filename().string();
      fs::rename(dir + "/" + rel, kept);
      fs::create_symlink(kept, dir + "/" + rel);
      before[rel] = testsupport::ReadAll(kept);
    }
    changeInputs(dir);
    testsupport::PutFile(dir + "/in/invoice-1.txt",
                         "ACME SUPPLY CO.\nInvoice No: INV-1001\nDate: 2026-03-01\nTotal: $11.75\n");
    fs::last_write_time(dir + "/in/invoice-1.txt", fs::file_time_type::clock::now() - std::chrono::hours(48));
    auto again = testsupport::RunVasquil(c.args, dir, runEnv(dir), 300s);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->exit_code, 0) << again->err;
    bool changed = false;
    for (const auto& rel : c.outputs) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir + "/" + rel))) << rel;
      changed = changed ||
                testsupport::ReadAll(dir + "/synced/" + fs::path(rel).filename().string()) != before[rel];
    }
    EXPECT_TRUE(changed) << "no new bytes where the links lead";

    // A hard link: refused, both names as they were.
    const std::string rel = c.outputs.front();
    fs::remove(dir + "/" + rel);
    fs::copy_file(dir + "/synced/" + fs::path(rel).filename().string(), dir + "/" + rel);
    fs::create_hard_link(dir + "/" + rel, dir + "/synced/other-name");
    const std::string bytes = testsupport::ReadAll(dir + "/" + rel);
    auto refused = testsupport::RunVasquil(c.args, dir, runEnv(dir), 300s);
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_NE(refused->exit_code, 0);
    EXPECT_NE(refused->err.find("other names (hard links)"), std::string::npos) << refused->err;
    EXPECT_EQ(fs::hard_link_count(dir + "/" + rel), 2u);
    EXPECT_EQ(testsupport::ReadAll(dir + "/synced/other-name"), bytes);
    fs::remove(dir + "/synced/other-name");
  }
}

// ---- Disks without modes, links or exchanges ----

// A program on the PATH, "" when there is none.
std::string program(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Runs a system program; its standard error when it fails, "" when it succeeds.
std::string runSystem(const std::vector<std::string>& argv) {
  platform::RunOptions o;
  o.timeout = 120s;
  auto r = platform::RunProgram(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), o);
  if (!r) return r.error().message();
  if (r->exit_code != 0) return argv[0] + " exited " + std::to_string(r->exit_code) + ": " + r->err + r->out;
  return "";
}

// A disk image mounted through FUSE for as long as the object lives ("ntfs" or "exfat"); `why`
// says why not.
class fuseDisk {
 public:
  fuseDisk(const std::string& kind, const std::string& dir) : dir_(dir) {
    if (::geteuid() != 0) {
      why_ = "mounting a disk image needs root";
      return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why_ = "/dev/fuse is missing";
      return;
    }
    const std::string image = dir + "/disk.img";
    mount_ = dir + "/disk";
    fs::create_directories(mount_);
    if (!runSystem({"/usr/bin/truncate", "-s", "96M", image}).empty()) {
      why_ = "no disk image could be made";
      return;
    }
    std::vector<std::string> format, attach;
    if (kind == "ntfs") {
      format = {program("mkntfs"), "-F", "-q", "-f", image};
      attach = {program("ntfs-3g"), image, mount_};
    } else {
      // exFAT through FUSE wants a block device: the image goes on a loop device.
      format = {program("mkfs.exfat"), image};
      if (program("losetup").empty() || program("mount.exfat-fuse").empty()) {
        why_ = "losetup or mount.exfat-fuse is not installed (exfat-fuse)";
        return;
      }
      auto r = platform::RunProgram(program("losetup"), {"-f", "--show", image}, {});
      if (!r || r->exit_code != 0) {
        why_ = "no loop device for the exFAT image";
        return;
      }
      loop_ = std::string(platform::Trimmed(r->out));
      attach = {program("mount.exfat-fuse"), loop_, mount_};
    }
    for (const auto* argv : {&format, &attach}) {
      if ((*argv)[0].empty()) {
        why_ = "the " + kind + " tools are not installed (ntfs-3g, exfat-fuse, exfatprogs)";
        return;
      }
    }
    if (auto e = runSystem(format); !e.empty()) {
      why_ = "formatting failed: " + e;
      return;
    }
    if (auto e = runSystem(attach); !e.empty()) {
      why_ = "FUSE mount failed: " + e;
      return;
    }
    mounted_ = true;
  }
  ~fuseDisk() {
    if (mounted_) (void)runSystem({program("umount").empty() ? "/bin/umount" : program("umount"), mount_});
    if (!loop_.empty()) (void)runSystem({program("losetup"), "-d", loop_});
  }
  fuseDisk(const fuseDisk&) = delete;
  fuseDisk& operator=(const fuseDisk&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return mount_; }

 private:
  std::string dir_, mount_, loop_, why_;
  bool mounted_ = false;
};

// Every writer works on NTFS (ntfs-3g) and exFAT through FUSE: no modes kept there, no exchange
// or no-replace rename of two names, no hard links (exFAT), no unnamed files. Each writes its outputs, and a
// second run replaces them (a re-export, a tidy of new files), with nothing hidden left beside them.
TEST(WriterFiles, WorkOnDisksWithoutModesLinksOrExchanges) {
  // FAT through FUSE (fusefat) hangs on its own under a few runs' work, so the FAT driver's
  // refused chmod is shown with a fake of that one call (Files.AChmodTheDiskCannotDoIsSkipped).
  for (const std::string kind : {"ntfs", "exfat"}) {
    SCOPED_TRACE(kind);
    platform::TempDir top("fuse-" + kind);
    fuseDisk disk(kind, top.path());
    if (!disk.ok()) {
      std::printf("[  SKIPPED ] %s disk: %s\n", kind.c_str(), disk.why().c_str());
      continue;
    }
    for (const auto& c : writers()) {
      SCOPED_TRACE(c.name);
      const std::string dir = disk.path() + "/" + c.name;
      prepare(dir);
      auto first = run(c, dir);
      ASSERT_TRUE(first) << first.error().message();
      EXPECT_EQ(first->exit_code, 0) << first->err;
      changeInputs(dir);
      auto second = run(c, dir);
      ASSERT_TRUE(second) << second.error().message();
      EXPECT_EQ(second->exit_code, 0) << second->err;
      EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
      fs::remove_all(dir);
    }
  }
}

// A skill re-export on a disk that cannot exchange two names (exFAT) puts the new folder in
// place with plain renames. Killed before any of them, the user's skill stays whole (in its
// place, or held in the claimed build that put it aside), and the next export's sweep puts it
// back: never none, and nothing hidden left beside it.
TEST(WriterFiles, ASkillReExportKilledAtEachRenameOnExFATKeepsAWholeExport) {
  platform::TempDir top("fuse-skill-kill");
  fuseDisk disk("exfat", top.path());
  if (!disk.ok()) GTEST_SKIP() << "exfat disk: " << disk.why();
  const writerCase& skill = writers()[3];
  ASSERT_EQ(std::string(skill.name), "skill");
  // The renames of a whole re-export, counted.
  const std::string counted = disk.path() + "/counted";
  prepare(counted);
  auto first = run(skill, counted);
  ASSERT_TRUE(first && first->exit_code == 0) << (first ? first->err : first.error().message());
  changeInputs(counted);
  const std::string steps = top.Join("steps");
  std::vector<std::string> env = runEnv(counted);
  env.push_back("CORVALEN_TEST_HOLD_AT_RENAME=0:" + steps);
  auto whole = testsupport::RunVasquil(skill.args, counted, env, 300s);
  ASSERT_TRUE(whole && whole->exit_code == 0) << (whole ? whole->err : whole.error().message());
  const std::string listed = testsupport::ReadAll(steps);
  const size_t renames = static_cast<size_t>(std::count(listed.begin(), listed.end(), '\n'));
  ASSERT_GE(renames, 2u) << listed;
  const auto newer = groupState(counted, {"out/papers"});
  fs::remove_all(counted);

  for (size_t k = 1; k <= renames; k++) {
    SCOPED_TRACE("killed before rename " + std::to_string(k) + " of " + std::to_string(renames));
    const std::string dir = disk.path() + "/k" + std::to_string(k);
    prepare(dir);
    auto made = run(skill, dir);
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().message());
    changeInputs(dir);
    const std::string reached = top.Join("reached") + std::to_string(k);
    std::vector<std::string> held = runEnv(dir);
    held.push_back("CORVALEN_TEST_HOLD_AT_RENAME=" + std::to_string(k) + ":" + reached);
    std::vector<std::string> argv{testsupport::kVasquil};
    argv.insert(argv.end(), skill.args.begin(), skill.args.end());
    testsupport::Child child;
    child.Start(argv, dir, held, "", "");
    // The hook writes its file, then waits for the kill: the state is read, not timed.
    for (int i = 0; i < 60000 && !child.Exited(); i++) {
      if (testsupport::ReadAll(reached).find(std::to_string(k) + " ") != std::string::npos) break;
      std::this_thread::sleep_for(5ms);
    }
    if (child.Exited()) {
      EXPECT_EQ(child.WaitExit(std::chrono::milliseconds(1000)), 0) << "the run ended before rename " << k;
    } else {
      child.Kill();
    }
    // Until the next export, the user's skill stands, or it is held whole in the claimed build
    // that put it aside, for that export's sweep to put back.
    bool kept = fs::is_regular_file(dir + "/out/papers/SKILL.md");
    for (const auto& e : fs::directory_iterator(dir + "/out"))
      kept = kept || fs::is_regular_file(e.path() / ".corvalen-earlier" / "papers" / "SKILL.md");
    EXPECT_TRUE(kept) << "no whole skill folder anywhere after the kill";
    // The next export sweeps what the killed one left and ends whole, nothing hidden beside it.
    auto next = run(skill, dir);
    ASSERT_TRUE(next && next->exit_code == 0) << (next ? next->err : next.error().message());
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
    std::set<std::string> now, want;
    for (const auto& [name, bytes] : groupState(dir, {"out/papers"})) now.insert(name);
    for (const auto& [name, bytes] : newer) want.insert(name);
    EXPECT_EQ(now, want);
    fs::remove_all(dir);
  }
}

// A failure names the output the user asked for, once, with the cause as the system gave it:
// never a hidden build folder, a "mkdir" of a file, or the path twice.
TEST(WriterFiles, AFailureOnAReadOnlyDiskNamesTheOutputOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a read-only disk needs root";
  platform::TempDir top("ro-disk");
  const std::string dir = top.path();
  prepare(dir);
  fs::create_directories(dir + "/ro");
  if (!runSystem({program("mount"), "-t", "tmpfs", "-o", "size=4m", "tmpfs", dir + "/ro"}).empty())
    GTEST_SKIP() << "no tmpfs could be mounted";
  fs::create_directories(dir + "/ro/out");
  const bool readOnly = runSystem({program("mount"), "-o", "remount,ro", dir + "/ro"}).empty();
  struct failCase {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<failCase> cases = {
      {{"taxpack", "-q", "in", "--year", "2026", "--out", "ro/out"},
       "taxpack: write " + dir + "/ro/out/Tax pack 2026.xlsx: read-only file system\n"},
      {{"budget", "-q", "in", "--year", "2024", "--out", "ro/out"},
       "budget: write " + dir + "/ro/out/Budget 2024.xlsx: read-only file system\n"},
      {{"markdown", "docs/notes.txt", "-o", "ro/out/m.md", "--no-ocr"},
       "markdown: write ro/out/m.md: read-only file system\n"},
      {{"skill", "--name", "notes", "-o", "ro/out", "docs/notes.txt"},
       "skill: write ro/out/notes: read-only file system\n"},
  };
  for (const auto& c : cases) {
    if (!readOnly) break;
    SCOPED_TRACE(c.args[0]);
    auto r = testsupport::RunVasquil(c.args, dir, runEnv(dir), 300s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_NE(r->exit_code, 0);
    EXPECT_EQ(r->err, c.line);
  }
  (void)runSystem({program("umount"), dir + "/ro"});
  if (!readOnly) GTEST_SKIP() << "the disk could not be made read-only";
}

}  // namespace
}  // namespace vasquil
