// `markdown -o` replaces its export whole or not at all: the Markdown file and its picture folder
// after stops, kills, failures, links and folders of the user's, compared by manifest (names as
// bytes, contents by hash) with the folder before the run and after a whole run.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vasquil/testsupport.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/testmanifest.h"
#include "internal/tools/markdown/markdown_test_pdf.h"

namespace {

using namespace std::chrono_literals;
using platform::testfiles::FolderManifest;
using tools::testing::pdfWithPages;
using tools::testing::textContent;
using Manifest = std::map<std::string, std::string>;

const std::string& kBinary = vasquil::testsupport::kVasquil;

struct RunOut {
  int code = -1;
  std::string out, err;
};

RunOut vasquil(const std::vector<std::string>& args, const std::string& dir) {
  auto r = vasquil::testsupport::RunVasquil(args, dir, {}, std::chrono::seconds(300));
  RunOut out;
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return out;
  }
  out.code = r->exit_code;
  out.out = r->out;
  out.err = r->err;
  return out;
}

// A PDF with `pictures` pages, each holding one 96 x 96 picture whose pixels depend on `seed`,
// and a line of text naming the page and the seed.
std::string picturesPDF(int pictures, int seed, int lines = 1) {
  std::vector<tools::testing::TestPage> pages;
  for (int i = 0; i < pictures; i++) {
    std::vector<tools::testing::TestLine> text;
    for (int k = 0; k < lines; k++) {
      text.push_back({2, 72, 760.0 - 2.4 * k,
                      "Page " + std::to_string(i + 1) + " of version " + std::to_string(seed) + ", line " +
                          std::to_string(k + 1) + ", with a photo and some words."});
    }
    pages.push_back({textContent(text), "/Im1 " + std::to_string(100 + i) + " 0 R"});
  }
  return pdfWithPages(pages, [&](pdf::testing::PdfBuilder& b) {
    for (int i = 0; i < pictures; i++) {
      std::string px;
      uint32_t v = static_cast<uint32_t>(seed * 7919 + i * 104729 + 1);
      for (int k = 0; k < 96 * 96 * 3; k++) {
        v = v * 1103515245u + 12345u;
        px.push_back(static_cast<char>((v >> 16) & 0xff));
      }
      b.stream(static_cast<uint32_t>(100 + i),
               "/Type /XObject /Subtype /Image /Width 96 /Height 96 /ColorSpace /DeviceRGB "
               "/BitsPerComponent 8",
               px, true);
    }
  });
}

// The folder without the run's own files (the program, its output and error captures).
Manifest outputs(const std::string& dir) {
  Manifest m = FolderManifest(dir);
  for (auto it = m.begin(); it != m.end();) {
    if (it->first.rfind("v", 0) == 0 && it->first.ends_with(".pdf")) {
      it = m.erase(it);
    } else if (it->first == "run-out" || it->first == "run-err" || it->first.rfind("tmp", 0) == 0) {
      it = m.erase(it);
    } else {
      ++it;
    }
  }
  return m;
}

// The names in a manifest that a stopped or killed run may leave beside the outputs: its
// private build folder of the Markdown and its pictures, and a temporary.
bool isLeftover(const std::string& name) {
  return name.find(".report.md.build-") != std::string::npos || name.find(".tmp-") != std::string::npos;
}

Manifest withoutLeftovers(Manifest m) {
  for (auto it = m.begin(); it != m.end();) {
    it = isLeftover(it->first) ? m.erase(it) : std::next(it);
  }
  return m;
}

class MarkdownOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::WriteFile(dir_.Join("v1.pdf"), picturesPDF(3, 1)));
    ASSERT_TRUE(platform::WriteFile(dir_.Join("v2.pdf"), picturesPDF(2, 2)));
    ASSERT_TRUE(platform::WriteFile(dir_.Join("v3.pdf"), picturesPDF(40, 3)));
    ASSERT_TRUE(platform::WriteFile(dir_.Join("v4.pdf"), picturesPDF(4, 4, 300)));
    ASSERT_TRUE(platform::MkdirAll(dir_.Join("tmp")));
  }
  std::string path(const std::string& rel) const { return dir_.Join(rel); }
  const std::string& dir() const { return dir_.path(); }

  platform::TempDir dir_{"md-output"};
};

TEST_F(MarkdownOutput, AGoodReExportLeavesNoStalePictures) {
  RunOut first = vasquil({"markdown", "v1.pdf", "-o", "report.md", "--no-ocr"}, dir());
  ASSERT_EQ(first.code, 0) << first.err;
  Manifest one = outputs(dir());
  EXPECT_EQ(one.count("report_images/page-003-img-1.png"), 1u);
  EXPECT_EQ(one.count("report_images/.corvalen-pictures"), 1u);

  RunOut second = vasquil({"markdown", "v2.pdf", "-o", "report.md", "--no-ocr"}, dir());
  ASSERT_EQ(second.code, 0) << second.err;
  Manifest two = outputs(dir());
  std::vector<std::string> names;
  for (const auto& [name, hash] : two) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"report.md", "report_images", "report_images/.corvalen-pictures",
                                             "report_images/page-001-img-1.png",
                                             "report_images/page-002-img-1.png"}));
  EXPECT_NE(two["report_images/page-001-img-1.png"], one["report_images/page-001-img-1.png"]);

  // Without pictures, the earlier pictures go with the earlier Markdown.
  RunOut plain = vasquil({"markdown", "v2.pdf", "-o", "report.md", "--no-images"}, dir());
  ASSERT_EQ(plain.code, 0) << plain.err;
  Manifest three = outputs(dir());
  EXPECT_EQ(three.size(), 1u);
  EXPECT_EQ(three.count("report.md"), 1u);
}

// What a file manager leaves in the picture folder it showed (".DS_Store", ".directory",
// "Thumbs.db") never blocks a new export, and stays with the folder.
TEST_F(MarkdownOutput, AFileManagersFilesStayAcrossAReExport) {
  RunOut first = vasquil({"markdown", "v1.pdf", "-o", "report.md", "--no-ocr"}, dir());
  ASSERT_EQ(first.code, 0) << first.err;
  for (const char* name : {".DS_Store", ".directory", "Thumbs.db"})
    ASSERT_TRUE(platform::WriteFile(path(std::string("report_images/") + name), "view settings"));
  RunOut second = vasquil({"markdown", "v2.pdf", "-o", "report.md", "--no-ocr"}, dir());
  ASSERT_EQ(second.code, 0) << second.err;
  Manifest two = outputs(dir());
  for (const char* name : {".DS_Store", ".directory", "Thumbs.db"})
    EXPECT_EQ(two.count(std::string("report_images/") + name), 1u) << name;
  EXPECT_EQ(two.count("report_images/page-002-img-1.png"), 1u);
  EXPECT_EQ(two.count("report_images/page-003-img-1.png"), 0u);
}

// A second export to the same output while the first builds its pictures: neither removes what
// the other is building, both end well, and one whole export stands.
TEST_F(MarkdownOutput, TwoRunsOnOneTargetBothEndWhole) {
  vasquil::testsupport::Child a, b;
  a.Start({kBinary, "markdown", "v3.pdf", "-o", "report.md", "--no-ocr"}, dir(),
          vasquil::testsupport::EnvWithout({}), "", path("a-err"));
  bool building = false;
  for (int i = 0; i < 30000 && !a.Exited() && !building; i++) {
    for (const auto& [name, hash] : FolderManifest(dir()))
      building = building || name.find(".report.md.build-") != std::string::npos;
    if (!building) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  b.Start({kBinary, "markdown", "v3.pdf", "-o", "report.md", "--no-ocr"}, dir(),
          vasquil::testsupport::EnvWithout({}), "", path("b-err"));
  EXPECT_EQ(a.WaitExit(std::chrono::seconds(300)), 0) << vasquil::testsupport::ReadAll(path("a-err"));
  EXPECT_EQ(b.WaitExit(std::chrono::seconds(300)), 0) << vasquil::testsupport::ReadAll(path("b-err"));
  Manifest m = outputs(dir());
  m.erase("a-err");
  m.erase("b-err");
  size_t pictures = 0;
  for (const auto& [name, hash] : m) {
    EXPECT_FALSE(isLeftover(name)) << name;
    if (name.rfind("report_images/page-", 0) == 0) pictures++;
  }
  EXPECT_EQ(pictures, 40u);
  EXPECT_EQ(m.count("report.md"), 1u);
}

TEST_F(MarkdownOutput, AFolderOfTheUsersIsRefusedUntouched) {
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  std::vector<Case> cases{
      {"a folder without the marker",
       [&] {
         ASSERT_TRUE(platform::MkdirAll(path("report_images")));
         ASSERT_TRUE(platform::WriteFile(path("report_images/page-001-img-1.png"), "my holiday"));
       }},
      {"a file the export did not write",
       [&] {
         ASSERT_EQ(vasquil({"markdown", "v2.pdf", "-o", "report.md", "--no-ocr"}, dir()).code, 0);
         ASSERT_TRUE(platform::WriteFile(path("report_images/notes.txt"), "mine"));
       }},
      {"a picture that is a link to a file elsewhere",
       [&] {
         ASSERT_EQ(vasquil({"markdown", "v2.pdf", "-o", "report.md", "--no-ocr"}, dir()).code, 0);
         ASSERT_TRUE(platform::MkdirAll(path("elsewhere")));
         ASSERT_TRUE(platform::WriteFile(path("elsewhere/holiday.png"), "holiday"));
         ASSERT_TRUE(platform::Remove(path("report_images/page-001-img-1.png")));
         ASSERT_EQ(::symlink("../elsewhere/holiday.png", path("report_images/page-001-img-1.png").c_str()),
                   0);
       }},
      {"a link in the place of the picture folder",
       [&] {
         ASSERT_TRUE(platform::MkdirAll(path("elsewhere")));
         ASSERT_TRUE(platform::WriteFile(path("elsewhere/holiday.png"), "holiday"));
         ASSERT_EQ(::symlink("elsewhere", path("report_images").c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::RemoveAll(path("report_images"));
    (void)platform::RemoveAll(path("report.md"));
    (void)platform::RemoveAll(path("elsewhere"));
    c.make();
    Manifest before = outputs(dir());
    RunOut r = vasquil({"markdown", "v1.pdf", "-o", "report.md", "--no-ocr"}, dir());
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
    EXPECT_EQ(outputs(dir()), before);
  }
}

// A document that gives no pictures leaves a folder of the user's under the picture folder's
// name alone, and takes an earlier picture folder of ours away.
TEST_F(MarkdownOutput, ADocumentWithoutPicturesLeavesTheUsersFolder) {
  ASSERT_TRUE(platform::WriteFile(path("notes.txt"), "Some notes\n"));
  ASSERT_TRUE(platform::MkdirAll(path("report_images")));
  ASSERT_TRUE(platform::WriteFile(path("report_images/holiday.jpg"), "mine"));
  Manifest mine = FolderManifest(path("report_images"));
  RunOut r = vasquil({"markdown", "notes.txt", "-o", "report.md"}, dir());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(FolderManifest(path("report_images")), mine);
  EXPECT_EQ(platform::ReadFile(path("report.md")).value_or(""), "Some notes");
  ASSERT_TRUE(platform::RemoveAll(path("report_images")));
  ASSERT_EQ(vasquil({"markdown", "v2.pdf", "-o", "report.md", "--no-ocr"}, dir()).code, 0);
  ASSERT_EQ(vasquil({"markdown", "notes.txt", "-o", "report.md"}, dir()).code, 0);
  EXPECT_FALSE(platform::FileExists(path("report_images")));
}

// A picture of an earlier export that is a hard link to a file elsewhere: the new export's
// picture is a new file, and the other name keeps its bytes.
TEST_F(MarkdownOutput, AHardLinkedPictureIsNeverWrittenThrough) {
  ASSERT_EQ(vasquil({"markdown", "v2.pdf", "-o", "report.md", "--no-ocr"}, dir()).code, 0);
  ASSERT_TRUE(platform::MkdirAll(path("elsewhere")));
  ASSERT_EQ(::link(path("report_images/page-001-img-1.png").c_str(), path("elsewhere/holiday.png").c_str()),
            0);
  Manifest elsewhere = FolderManifest(path("elsewhere"));
  RunOut r = vasquil({"markdown", "v1.pdf", "-o", "report.md", "--no-ocr"}, dir());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(FolderManifest(path("elsewhere")), elsewhere);
  EXPECT_EQ(outputs(dir()).count("report_images/page-003-img-1.png"), 1u);
}

// A disk that fills while the Markdown is written (a file-size limit stands in for it): the
// export fails and the earlier one is as it was, with nothing left beside it.
TEST_F(MarkdownOutput, AFailedWriteLeavesTheEarlierExport) {
  ASSERT_EQ(vasquil({"markdown", "v1.pdf", "-o", "report.md", "--no-ocr"}, dir()).code, 0);
  Manifest before = outputs(dir());
  // Pictures of about 28 KB fit; a Markdown file of 1200 long lines does not.
  std::string cmd =
      "trap '' XFSZ; ulimit -f 31; exec '" + kBinary + "' markdown v4.pdf -o report.md --no-ocr";
  auto run = platform::RunProgram("/bin/bash", {"-c", cmd}, [&] {
    platform::RunOptions o;
    o.dir = dir();
    o.timeout = std::chrono::seconds(300);
    return o;
  }());
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exit_code, 1) << run->err;
  EXPECT_NE(run->err.find("markdown: write report.md: "), std::string::npos) << run->err;
  EXPECT_EQ(outputs(dir()), before);
}

// Ctrl+C, SIGTERM and SIGKILL at moments through an export of 40 pictures over an earlier export
// of three: each run ends as by its signal, and the Markdown and its pictures are the earlier
// export or the whole new one, never a mix. Stopped runs leave nothing beside them; what a
// killed run leaves goes with the next run.
TEST_F(MarkdownOutput, StoppedAndKilledRunsLeaveOneWholeExport) {
  const std::vector<std::string> args{kBinary, "markdown", "v3.pdf", "-o", "report.md", "--no-ocr"};
  ASSERT_EQ(vasquil({"markdown", "v3.pdf", "-o", "report.md", "--no-ocr"}, dir()).code, 0);
  Manifest whole = outputs(dir());
  ASSERT_EQ(vasquil({"markdown", "v1.pdf", "-o", "report.md", "--no-ocr"}, dir()).code, 0);
  Manifest earlier = outputs(dir());
  ASSERT_NE(whole, earlier);

  std::vector<std::string> env = vasquil::testsupport::EnvWithout({"TMPDIR="});
  env.push_back("TMPDIR=" + path("tmp"));
  int stoppedRuns = 0;
  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    for (int delayMs : {5, 30, 80, 160, 320}) {
      SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(delayMs) + " ms");
      vasquil::testsupport::Child child;
      child.Start(args, dir(), env, path("run-out"), path("run-err"));
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      bool signalled = !child.Exited();
      if (signalled) ::kill(child.pid(), sig);
      int code = child.WaitExit(120s);
      Manifest after = outputs(dir());
      if (signalled && code != 0) {
        stoppedRuns++;
        EXPECT_EQ(code, 128 + sig);
        if (sig != SIGKILL) {
          for (const auto& [name, hash] : after) EXPECT_FALSE(isLeftover(name)) << name;
          EXPECT_TRUE(FolderManifest(path("tmp")).empty());
        }
      } else {
        EXPECT_EQ(code, 0);
      }
      Manifest kept = withoutLeftovers(after);
      EXPECT_TRUE(kept == earlier || kept == whole);
      // Back to the earlier export for the next case; the run sweeps what a killed run left.
      ASSERT_EQ(vasquil({"markdown", "v1.pdf", "-o", "report.md", "--no-ocr"}, dir()).code, 0);
      (void)platform::RemoveAll(path("tmp"));
      ASSERT_TRUE(platform::MkdirAll(path("tmp")));
    }
  }
  EXPECT_GT(stoppedRuns, 0);
}

}  // namespace
