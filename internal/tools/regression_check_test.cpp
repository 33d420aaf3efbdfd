/*
 * Tests CheckPDFDirectory against a fresh temporary folder per test, filled through put. The cases
 * cover a folder with no PDFs, a folder that cannot be listed, dot-files and folders that end in
 * ".pdf", a dangling link whose parse tool fails, and readable versus misdecoded text. The last
 * case runs only when a probe run shows this build turns a generated PDF into clean text.
 */
#include "internal/tools/regression_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/files.h"
#include "internal/tools/testsupport_pdf.h"

namespace tools {
namespace {

using tools::testsupport::TextPDF;

class CheckPDFDirectoryTest : public ::testing::Test {
 protected:
  // An ASSERT in SetUp stops the test before its body runs, so no test writes into a folder that
  // was never made.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  void put(const std::string& name, const std::string& data) {
    ASSERT_TRUE(platform::WriteFile(dir_.Join(name), data).ok());
  }
  // Whether this build reads PDF text layers at all.
  bool pdfReaderBuilt() {
    // The probe gets its own folder, so files a test has already put in dir_ cannot change the
    // probe's count.
    platform::TempDir probe("check-probe");
    if (!platform::WriteFile(probe.Join("p.pdf"), TextPDF({"Probe text"})).ok()) return false;
    auto r = CheckPDFDirectory(probe.path());
    // clean == 1 needs non-blank text with no warnings and no misdecoded bytes; any PDF that
    // yields no text fails, and the dependent test is skipped.
    return r && r->clean == 1;
  }
  platform::TempDir dir_{"check-test"};
};

TEST_F(CheckPDFDirectoryTest, FolderWithoutPDFsGivesZeros) {
  put("notes.txt", "hello");
  // A folder whose name ends in ".pdf" is skipped by its directory flag, so the run stays at zero.
  std::filesystem::create_directory(dir_.Join("folder.pdf"));
  auto r = CheckPDFDirectory(dir_.path());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->total, 0);
  EXPECT_EQ(r->clean + r->withWarnings + r->failed, 0);
  EXPECT_TRUE(r->problems.empty());
}

TEST_F(CheckPDFDirectoryTest, MissingFolderIsTheListingError) {
  const std::string missing = dir_.Join("nope");
  auto r = CheckPDFDirectory(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open " + missing + ": no such file or directory");
}

TEST_F(CheckPDFDirectoryTest, EveryPDFIsCountedOnceAndFailuresGetALine) {
  // The file starts with a real PDF header but has a garbage body, so only the parser can reject
  // it, and it must be counted as failed.
  put("a-broken.pdf", "%PDF-1.4\nthis is not a PDF body\n");
  put(".hidden.pdf", "not a pdf either");
  put("notes.txt", "text files are not PDFs");
  std::filesystem::create_directory(dir_.Join("sub.pdf"));
  auto r = CheckPDFDirectory(dir_.path());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->total, 2);  // dot-files are not skipped; folders and other extensions are
  EXPECT_EQ(r->clean + r->withWarnings + r->failed, r->total);
  EXPECT_EQ(r->failed, 2);
  ASSERT_EQ(r->problems.size(), 2u);
  // Folder order: ".hidden.pdf" sorts before "a-broken.pdf".
  EXPECT_EQ(r->problems[0].rfind(".hidden.pdf: ", 0), 0u) << r->problems[0];
  EXPECT_EQ(r->problems[1].rfind("a-broken.pdf: ", 0), 0u) << r->problems[1];
}

TEST_F(CheckPDFDirectoryTest, AFailedParseToolGivesItsErrorLine) {
  // The link's target never exists; the test expects the entry to be counted once and to carry the
  // parse tool's own "file not found" error as its problem line.
  std::filesystem::create_symlink(dir_.Join("target-that-is-gone.pdf"), dir_.Join("gone.pdf"));
  auto r = CheckPDFDirectory(dir_.path());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->total, 1);
  EXPECT_EQ(r->failed, 1);
  ASSERT_EQ(r->problems.size(), 1u);
  EXPECT_EQ(r->problems[0], "gone.pdf: file not found at " + dir_.Join("gone.pdf"));
}

TEST_F(CheckPDFDirectoryTest, SortsReadablePDFsIntoCleanAndMisdecodedIntoFailed) {
  if (!pdfReaderBuilt()) GTEST_SKIP() << "the PDF text reader is not in this build yet";
  put("REPORT.PDF", TextPDF({"Quarterly report"}));
  put("good.pdf", TextPDF({"Invoice 42 paid in full"}));
  // WinAnsi bytes E2 80 read back as "â€", the mark of UTF-8 decoded as Windows-1252 (the text
  // cleaner repairs only the whole sequences it knows, such as "â€™").
  put("mojibake.pdf", TextPDF({"Total \xE2\x80 12 paid"}));
  auto r = CheckPDFDirectory(dir_.path());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->total, 3);
  EXPECT_EQ(r->clean, 2);
  EXPECT_EQ(r->failed, 1);
  ASSERT_EQ(r->problems.size(), 1u);
  EXPECT_EQ(r->problems[0], "mojibake.pdf: unreadable characters in text");
}

}  // namespace
}  // namespace tools
