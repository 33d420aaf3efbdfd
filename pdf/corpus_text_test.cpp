// The reader over the shared corpus of files written by other programs: the text a person
// sees on the page comes out, and no file, however damaged, crashes or hangs a text reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pdf/content.h"
#include "pdf/page.h"
#include "pdf/plaintext.h"
#include "pdf/read.h"

namespace pdf {
namespace {

const std::string kCorpus = CORVALEN_CORPUS_DIR;

// Every page's plain text, one after another.
std::string pagesText(const std::string& path) {
  auto r = Open(path);
  EXPECT_TRUE(r.ok()) << path << ": " << (r.ok() ? "" : r.error().message());
  if (!r.ok()) return "";
  std::string out;
  for (int64_t i = 1; i <= (*r)->NumPage(); i++) {
    auto t = (*r)->Page(i).GetPlainText();
    EXPECT_TRUE(t.ok()) << path << " page " << i << ": " << (t.ok() ? "" : t.error().message());
    if (t.ok()) out += *t + "\f";
  }
  return out;
}

TEST(CorpusText, KeyPhrases) {
  struct Case {
    std::string file;
    std::vector<std::string> phrases;
  };
  const std::vector<Case> cases = {
      {"qpdf-minimal.pdf", {"Potato"}},
      {"qpdf-object-stream.pdf", {"Potato"}},
      {"pdfminer-issue-886-xref-stream-widths.pdf", {"Hello"}},
      {"pdfminer-simple4.pdf", {"Text1\nText2\nText3"}},
      {"pdfminer-simple5.pdf",
       {"Heading", "vim-pandoc.", "\u201Cthat is\u201D", "Some \u201Cmore text\u201D"}},
      // Identity-H fonts whose ToUnicode names the identity map.
      {"pdfminer-issue-625-identity-cmap.pdf",
       {"Termin p\u0142atno\u015Bci:", "2021-05-03", "Faktura nr FV 1/2021"}},
      // A ToUnicode CMap that maps most codes with begincidrange.
      {"pdfminer-issue_566_test_2.pdf", {"甲方：", "中国饮料有限公司", "（盖章）"}},
      // Identity-H TrueType fonts without ToUnicode, read through the embedded font's cmap.
      {"pdfminer-issue-791-non-unicode-cmap.pdf", {"Peněžní prostředky na účtech"}},
      {"pdfminer-issue_566_test_1.pdf", {"ISSUE Date：2019-4-25 Buyer：黎荣"}},
      {"qpdf-11-pages-with-labels.pdf", {"Original page 1\f", "Original page 11"}},
      {"ocrmypdf-tagged.pdf", {"Document text.", "Table caption"}},
      {"ocrmypdf-missing_docinfo.pdf", {"This file has no /DocumentInfo block"}},
      {"pdfminer-dmca.pdf", {"THE DIGITAL MILLENNIUM COPYRIGHT ACT OF 1998"}},
      {"pdfminer-2b.pdf", {"01/14/2016 Transfer 1,406,164.00"}},
  };
  for (const auto& c : cases) {
    std::string text = pagesText(kCorpus + "/pdf-text/" + c.file);
    for (const auto& p : c.phrases) EXPECT_NE(text.find(p), std::string::npos) << c.file << " lacks " << p;
  }
}

TEST(CorpusText, RowsJoinOneLine) {
  auto r = Open(kCorpus + "/pdf-text/pdfminer-issue-625-identity-cmap.pdf");
  ASSERT_TRUE(r.ok());
  auto rows = (*r)->Page(1).GetTextByRow();
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  bool found = false;
  for (const auto& row : *rows) {
    std::string line;
    for (const auto& t : row.Content) line += t.S;
    if (line.find("Termin p\u0142atno\u015Bci:") != std::string::npos &&
        line.find("2021-05-03") != std::string::npos)
      found = true;
  }
  EXPECT_TRUE(found);
}

// Every file of every PDF folder of the corpus: opening may fail, but no text reader crashes,
// hangs or lets a failure escape where it promises an error value.
TEST(CorpusText, NoFileBreaksTheReaders) {
  int pages = 0;
  for (const char* folder : {"pdf-text", "pdf-damaged", "pdf-encrypted", "pdf-forms", "pdf-scanned"}) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(kCorpus + "/" + folder)) {
      if (e.path().extension() == ".pdf") files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      auto r = Open(f);
      if (!r.ok()) continue;
      int64_t n = 0;
      try {
        n = std::min<int64_t>((*r)->NumPage(), 30);
      } catch (const Failure&) {
        continue;
      }
      for (int64_t i = 1; i <= n; i++) {
        Page p;
        try {
          p = (*r)->Page(i);
        } catch (const Failure&) {
          continue;
        }
        auto t = p.GetPlainText();
        if (t.ok()) {
          EXPECT_LE(t->size(), kMaxPageTextBytes) << f;
        }
        auto rows = p.GetTextByRow();
        (void)rows;
        try {
          auto c = p.Content();
          for (const auto& g : c.Text) EXPECT_TRUE(g.S.size() < 1000) << f;
        } catch (const Failure&) {
          // Positioned content has no recovery point of its own; its callers catch this.
        }
        pages++;
      }
    }
  }
  EXPECT_GT(pages, 100);
}

}  // namespace
}  // namespace pdf
