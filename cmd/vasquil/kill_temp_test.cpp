// A run killed outright (SIGKILL) while it holds a document's pages and OCR text in the
// temporary folder: the next run of the program removes what the killed one left, and a run
// still going keeps its folder. Manifests of the temporary folder before and after.
#include <gtest/gtest.h>
#include <signal.h>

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

}  // namespace
}  // namespace vasquil
