// Scans given to the built program: pages built to make the renderer or Tesseract run for
// minutes or take gigabytes end in seconds within a memory cap, and a termination request
// during OCR ends the program at once, its OCR programs and temporary folders with it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vasquil/testsupport.h"
#include "internal/platform/files.h"
#include "pdf/testbuilder.h"

namespace vasquil {
namespace {

using namespace std::chrono_literals;
using testsupport::kVasquil;
using testsupport::ReadAll;

// A document of `pages` pages, each with `pageEntries` and the content stream `content`, and
// the objects in `extra` (numbered from 3).
std::string pagesPDF(int pages, const std::string& pageEntries, const std::string& content,
                     const std::vector<std::string>& extra = {}) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  const uint32_t first = 3 + static_cast<uint32_t>(extra.size()) + 1;
  for (int i = 0; i < pages; i++) kids += std::to_string(first + i) + " 0 R ";
  b.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  for (size_t i = 0; i < extra.size(); i++) b.obj(3 + static_cast<uint32_t>(i), extra[i]);
  const uint32_t contentNum = first - 1;
  b.stream(contentNum, "", content);
  for (int i = 0; i < pages; i++) {
    b.obj(first + i, "<< /Type /Page /Parent 2 0 R " + pageEntries + " /Contents " +
                         std::to_string(contentNum) + " 0 R >>");
  }
  return b.finishTable("/Root 1 0 R");
}

struct timedRun {
  int code = -1;  // 128 + signal after a signal; -1 when it had to be killed at the deadline
  std::chrono::milliseconds took{0};
  double cpuSeconds = 0;  // the processor time of the program and the programs it ran
  std::string out, err;
};

// Runs vasquil with `args` in `dir` under an address-space cap, with TMPDIR set to `tmp`. The
// deadline only ends a hang; what the run cost is its processor time, the programs it ran
// included, which a busy machine does not stretch.
timedRun runCapped(const std::string& dir, const std::string& tmp, const std::vector<std::string>& args,
                   rlim_t capBytes, std::chrono::seconds deadline) {
  const std::string outPath = dir + "/.run-out", errPath = dir + "/.run-err";
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    ::dup2(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    struct rlimit lim {
      capBytes, capBytes
    };
    ::setrlimit(RLIMIT_AS, &lim);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("LM_STUDIO_BASE_URL", "http://127.0.0.1:9/v1", 1);
    testsupport::ExecVasquil(args);
  }
  timedRun r;
  int status = 0;
  struct rusage ru {};
  while (::wait4(pid, &status, WNOHANG, &ru) == 0) {
    if (std::chrono::steady_clock::now() - start > deadline) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &ru);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  r.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  if (status != -1) r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadAll(outPath);
  r.err = ReadAll(errPath);
  return r;
}

// The names in a folder.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (auto entries = platform::ReadDir(dir)) {
    for (const auto& e : *entries) out.push_back(e.name);
  }
  return out;
}

// Processes whose command line names something below `dir` (the OCR programs get the page
// pictures' paths).
int programsUsing(const std::string& dir) {
  int n = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string cmdline = ReadAll(std::string("/proc/") + e->d_name + "/cmdline");
    if (cmdline.find(dir) != std::string::npos) n++;
  }
  ::closedir(proc);
  return n;
}

TEST(OCRPages, PagesBuiltToExhaustTheRendererEndInSeconds) {
  platform::TempDir dir("ocr-hostile");
  const std::string tmp = dir.Join("tmp");
  ASSERT_TRUE(platform::MkdirAll(tmp, 0700).ok());
  const std::string hugePicture =
      "<< /Type /XObject /Subtype /Image /Width 1000000 /Height 1000000 /ColorSpace /DeviceGray "
      "/BitsPerComponent 8 /Length 1 >>\nstream\nx\nendstream";
  struct {
    const char* name;
    std::string pdf;
  } cases[] = {
      // One empty page of 86 inches a side (the renderer drew 667 million pixels of nothing).
      {"empty-6200.pdf", pagesPDF(1, "/MediaBox [0 0 6200 6200]", "")},
      // A picture that declares a million pixels a side over a few bytes.
      {"huge-picture.pdf", pagesPDF(1, "/MediaBox [0 0 612 792] /Resources << /XObject << /Im0 3 0 R >> >>",
                                    "q 612 0 0 792 0 0 cm /Im0 Do Q", {hugePicture})},
      // 3,000 blank pages.
      {"blank-3000.pdf", pagesPDF(3000, "/MediaBox [0 0 612 792]", "")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::WriteFile(dir.Join(c.name), c.pdf).ok());
    timedRun r = runCapped(dir.path(), tmp, {"text", c.name}, rlim_t{2} << 30, 480s);
    EXPECT_TRUE(r.code == 0 || r.code == 1) << c.name << " exit " << r.code << ": " << r.err;
    EXPECT_LT(r.cpuSeconds, 20) << c.name << ", wall " << r.took.count() << " ms";
    EXPECT_TRUE(namesIn(tmp).empty()) << c.name << " left " << namesIn(tmp).front();
  }
}

// A 3 GiB file (sparse, a few bytes on disk) that starts as a PDF but has no structure to find:
// the renderer would rebuild it by reading all of it, for minutes; it is refused with the reason.
TEST(OCRPages, AHugeFileWithoutStructureIsNotRenderedWhole) {
  platform::TempDir dir("ocr-sparse");
  const std::string tmp = dir.Join("tmp");
  ASSERT_TRUE(platform::MkdirAll(tmp, 0700).ok());
  const std::string file = dir.Join("sparse.pdf");
  ASSERT_TRUE(
      platform::WriteFile(file, "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n").ok());
  ASSERT_EQ(::truncate(file.c_str(), off_t{3} << 30), 0);
  // The deadline only ends a hang; the work is bounded by the processor time it takes.
  timedRun r = runCapped(dir.path(), tmp, {"text", "sparse.pdf"}, rlim_t{2} << 30, 480s);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("over the 268435456-byte limit for reading it whole"), std::string::npos) << r.err;
  EXPECT_LT(r.cpuSeconds, 30) << "wall " << r.took.count() << " ms";
  EXPECT_TRUE(namesIn(tmp).empty());
}

// A termination request while Tesseract reads a scan of three pages ends the program within a
// second or two (no page still to be read waits for the end); the OCR programs and the page
// folder go with it.
TEST(OCRPages, TerminationDuringOCREndsAtOnceAndLeavesNoFolder) {
  platform::TempDir dir("ocr-stop");
  const std::string tmp = dir.Join("tmp");
  ASSERT_TRUE(platform::MkdirAll(tmp, 0700).ok());
  std::vector<std::string> env = testsupport::EnvWithout({"TMPDIR=", "LM_STUDIO_BASE_URL="});
  env.push_back("TMPDIR=" + tmp);
  env.push_back("LM_STUDIO_BASE_URL=http://127.0.0.1:9/v1");
  testsupport::Child child;
  child.Start({kVasquil, "text", CORVALEN_CORPUS_DIR "/pdf-scanned/ocrmypdf-3small.pdf"}, dir.path(), env, "",
              dir.Join("err"));
  // Wait until Tesseract runs: its output base "corvalen-ocr-*" is in the private folder.
  bool reading = false;
  for (int i = 0; i < 60000 && !reading && !child.Exited(); i++) {
    for (const std::string& name : namesIn(tmp)) reading = reading || name.rfind("corvalen-ocr-", 0) == 0;
    if (!reading) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(reading) << "Tesseract never started: " << ReadAll(dir.Join("err"));
  auto start = std::chrono::steady_clock::now();
  ::kill(child.pid(), SIGTERM);
  int code = child.WaitExit(10s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(code, 128 + SIGTERM);
  EXPECT_LT(took, 2500ms);
  EXPECT_TRUE(namesIn(tmp).empty()) << "left " << namesIn(tmp).front();
  int left = programsUsing(tmp);
  for (int i = 0; i < 100 && left > 0; i++) {
    std::this_thread::sleep_for(20ms);
    left = programsUsing(tmp);
  }
  EXPECT_EQ(left, 0) << "an OCR program outlived the program";
}

// A stop while the reader decodes pages whose content streams inflate to hundreds of megabytes
// each: the decoding gives up at once, and the run says "stopped", not that the file gave no
// text or that its pages failed to read as pictures.
TEST(OCRPages, AStopWhileContentDecodesIsSaidAsStopped) {
  platform::TempDir dir("bomb-stop");
  pdf::testing::PdfBuilder b;
  const int pages = 24;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; i++) kids += std::to_string(10 + 3 * i) + " 0 R ";
  b.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) +
               " /MediaBox [0 0 612 792] >>");
  b.obj(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < pages; i++) {
    const uint32_t n = 10 + 3 * static_cast<uint32_t>(i);
    b.obj(n, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 3 0 R >> >> /Contents [" +
                 std::to_string(n + 2) + " 0 R " + std::to_string(n + 1) + " 0 R] >>");
    b.stream(n + 1, "", "BT /F1 12 Tf 72 720 Td (page text) Tj ET");
    const std::string bomb = pdf::testing::flate(pdf::testing::flateFilled(
        "% " + std::to_string(i) + "\n", ' ', (uint64_t{256} << 20) + (uint64_t{1} << 20)));
    b.obj(n + 2, "<< /Length " + std::to_string(bomb.size()) +
                     " /Filter [/FlateDecode /FlateDecode] >>\nstream\n" + bomb + "\nendstream");
  }
  ASSERT_TRUE(platform::WriteFile(dir.Join("bombs.pdf"), b.finishTable("/Root 1 0 R")).ok());
  std::vector<std::string> env = testsupport::EnvWithout({"LM_STUDIO_BASE_URL="});
  env.push_back("LM_STUDIO_BASE_URL=http://127.0.0.1:9/v1");
  testsupport::Child child;
  child.Start({kVasquil, "text", "bombs.pdf"}, dir.path(), env, "", dir.Join("err"));
  // Wait until the document is being read.
  bool reading = false;
  for (int i = 0; i < 60000 && !reading && !child.Exited(); i++) {
    reading = ReadAll(dir.Join("err")).find("[DOC_PARSE_START]") != std::string::npos;
    if (!reading) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(reading) << "the reading never started: " << ReadAll(dir.Join("err"));
  ::kill(child.pid(), SIGTERM);
  // The deadline only ends a hang.
  const int code = child.WaitExit(300s);
  const std::string err = ReadAll(dir.Join("err"));
  EXPECT_EQ(code, 128 + SIGTERM) << err;
  EXPECT_NE(err.find("text: stopped"), std::string::npos) << err;
  for (const char* wrong :
       {"no text could be read", "extraction failed", "failed too", "tesseract", "install"})
    EXPECT_EQ(err.find(wrong), std::string::npos) << wrong << " in: " << err;
}

}  // namespace
}  // namespace vasquil
