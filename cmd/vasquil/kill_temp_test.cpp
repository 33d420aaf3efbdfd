// A run killed outright (SIGKILL) while it holds a document's pages and OCR text in the
// temporary folder: the next run of the program removes what the killed one left, and a run
// still going keeps its folder. Manifests of the temporary folder before and after.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vasquil/testsupport.h"
#include "internal/platform/files.h"
#include "internal/platform/testmanifest.h"

namespace vasquil {
namespace {

using namespace std::chrono_literals;
using testsupport::kVasquil;

const char kScan[] = CORVALEN_CORPUS_DIR "/pdf-scanned/ocrmypdf-c02-22.pdf";

std::vector<std::string> env(const std::string& tmp) {
  std::vector<std::string> e = testsupport::EnvWithout({"TMPDIR=", "LM_STUDIO_BASE_URL=", "CORVALEN_"});
  e.push_back("TMPDIR=" + tmp);
  e.push_back("LM_STUDIO_BASE_URL=http://127.0.0.1:9/v1");
  return e;
}

// Starts `vasquil text SCAN` and kills it once the temporary folder holds more than `others`.
bool killWhileItHoldsPages(const std::string& dir, const std::string& tmp, const std::string& scan,
                           const std::map<std::string, std::string>& others) {
  testsupport::Child child;
  child.Start({kVasquil, "text", scan}, dir, env(tmp), "", "");
  bool held = false;
  for (int i = 0; i < 6000 && !child.Exited(); i++) {
    auto now = platform::testfiles::FolderManifest(tmp);
    if (now.size() > others.size() + 1) {
      held = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (!child.Exited()) ::kill(child.pid(), SIGKILL);
  child.WaitExit(120s);
  return held;
}

TEST(KilledRuns, LeaveNoDocumentInTheTemporaryFolder) {
  if (!platform::IsRegularFile(kScan)) GTEST_SKIP() << "no scan in the corpus";
  platform::TempDir dir("kill-temp");
  const std::string tmp = dir.Join("tmp");
  ASSERT_TRUE(platform::MkdirAll(tmp));
  const std::string scan = dir.Join("scan.pdf");
  ASSERT_TRUE(platform::WriteFile(scan, platform::ReadFile(kScan).value_or("")));
  // A user's own file in the temporary folder, and an unmarked recent folder of a program that
  // does not claim its folders: neither is ours to take.
  ASSERT_TRUE(platform::WriteFile(tmp + "/notes.txt", "mine"));
  ASSERT_TRUE(platform::MkdirAll(tmp + "/corvalen-pages-OLDREL"));
  ASSERT_TRUE(platform::WriteFile(tmp + "/corvalen-pages-OLDREL/page-1.png", "an older release's"));
  const auto others = platform::testfiles::FolderManifest(tmp);

  int killedWithPages = 0;
  for (int k = 0; k < 3; k++) {
    if (killWhileItHoldsPages(dir.path(), tmp, scan, others)) killedWithPages++;
  }
  ASSERT_GT(killedWithPages, 0) << "the OCR never held a temporary folder";
  EXPECT_NE(platform::testfiles::FolderManifest(tmp), others);  // the killed runs left pages behind

  // A whole run: it sweeps what the killed ones left, and its own goes when it ends.
  testsupport::Child next;
  next.Start({kVasquil, "text", scan}, dir.path(), env(tmp), "", "");
  EXPECT_GE(next.WaitExit(300s), 0);
  EXPECT_EQ(platform::testfiles::FolderManifest(tmp), others);
}

void ageHours(const std::string& path, int hours) {
  struct timespec times[2] = {{::time(nullptr) - hours * 3600, 0}, {::time(nullptr) - hours * 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The sweep of the temporary folder takes only what a run of this program made and claimed: a
// user's "corvalen-..." files and folders (old, shared, sticky), an output a command wrote there,
// an entry of another account and an unmarked entry of our own shape all stay through a run;
// a claimed entry of a killed run goes, though this run makes no temporary of its own.
TEST(KilledRuns, TheSweepTakesOnlyWhatARunMadeAndClaimed) {
  platform::TempDir dir("sweep-users");
  const std::string tmp = dir.Join("tmp");
  ASSERT_TRUE(platform::MkdirAll(tmp));
  ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
  const std::string docs = dir.Join("docs");
  ASSERT_TRUE(platform::MkdirAll(docs));
  ASSERT_TRUE(platform::WriteFile(docs + "/note.txt", "Invoice 12 from Harbour Supplies, total 40.00\n"));

  ASSERT_TRUE(platform::WriteFile(tmp + "/corvalen-notes.txt", "my notes"));
  ageHours(tmp + "/corvalen-notes.txt", 2);
  ASSERT_TRUE(platform::MkdirAll(tmp + "/corvalen-myproject"));
  ASSERT_TRUE(platform::WriteFile(tmp + "/corvalen-myproject/draft.md", "written seconds ago"));
  ageHours(tmp + "/corvalen-myproject", 3);
  ASSERT_TRUE(platform::MkdirAll(tmp + "/corvalen-share"));
  ASSERT_EQ(::chmod((tmp + "/corvalen-share").c_str(), 01777), 0);
  ASSERT_TRUE(platform::WriteFile(tmp + "/corvalen-share/colleague.txt", "a colleague's"));
  ASSERT_EQ(::chown((tmp + "/corvalen-share/colleague.txt").c_str(), 65534, 65534), 0);
  ASSERT_TRUE(platform::WriteFile(tmp + "/corvalen-sticky.txt", "sticky"));
  ASSERT_EQ(::chmod((tmp + "/corvalen-sticky.txt").c_str(), 01644), 0);
  // Of our own shape, but not marked as claimed (an output, a copy), or of another account.
  ASSERT_TRUE(platform::WriteFile(tmp + "/corvalen-pdf-repair-a1B2c3.pdf", "%PDF-1.4 the user's copy"));
  ageHours(tmp + "/corvalen-pdf-repair-a1B2c3.pdf", 2);
  ASSERT_TRUE(platform::WriteFile(tmp + "/corvalen-ocr-Zz09aA", "another account's"));
  ASSERT_EQ(::chmod((tmp + "/corvalen-ocr-Zz09aA").c_str(), 01600), 0);
  ASSERT_EQ(::chown((tmp + "/corvalen-ocr-Zz09aA").c_str(), 65534, 65534), 0);
  // An output written there by a command, two hours before.
  auto batch = testsupport::RunVasquil({"batch", "-q", "--in", docs, "--out", tmp, "--format", "xlsx"},
                                       dir.path(), env(tmp), 300s);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->exit_code, 0) << batch->err;
  ASSERT_TRUE(platform::IsRegularFile(tmp + "/corvalen-batch.xlsx"));
  ageHours(tmp + "/corvalen-batch.xlsx", 2);
  const auto users = platform::testfiles::FolderManifest(tmp);

  // What a killed run left: a claimed folder of pages and a claimed file, their locks gone.
  ASSERT_TRUE(platform::MkdirAll(tmp + "/corvalen-pages-Q1w2E3"));
  ASSERT_TRUE(platform::WriteFile(tmp + "/corvalen-pages-Q1w2E3/page-1.png", "a page of a scan"));
  ASSERT_EQ(::chmod((tmp + "/corvalen-pages-Q1w2E3").c_str(), 01700), 0);
  ASSERT_TRUE(platform::WriteFile(tmp + "/corvalen-pdf-repair-R4t5Y6.pdf", "%PDF-1.4 a document"));
  ASSERT_EQ(::chmod((tmp + "/corvalen-pdf-repair-R4t5Y6.pdf").c_str(), 01600), 0);

  auto text = testsupport::RunVasquil({"text", docs + "/note.txt"}, dir.path(), env(tmp), 300s);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->exit_code, 0) << text->err;
  EXPECT_EQ(platform::testfiles::FolderManifest(tmp), users);
}

}  // namespace
}  // namespace vasquil
