// A page keeps every word it read: a stream that ends badly, a Length that lies, one failing
// element of a content array, a stream over its cap shared by many pages, inline images whose
// length lies. Each document is generated here; the bombs never exist as files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/pool.h"
#include "internal/tools/extract/page_text.h"
#include "internal/tools/extract/pdfextract.h"
#include "pdf/docbudget.h"
#include "pdf/plaintext.h"
#include "pdf/ps.h"
#include "pdf/read.h"
#include "pdf/testbuilder.h"

namespace tools::extract {
namespace {

const std::string kSep(pageSeparator);

std::string fixedWidthFont() {
  std::string widths;
  for (int c = 32; c <= 126; c++) widths += "500 ";
  return "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 /LastChar 126 /Widths [" +
         widths + "] >>";
}

// Text content of `lines` lines, each "line N" on its own line.
std::string linesContent(int lines) {
  std::string c = "BT /F1 12 Tf 14 TL 72 720 Td\n";
  for (int i = 1; i <= lines; i++) c += "(line " + std::to_string(i) + ") Tj T*\n";
  return c + "ET\n";
}

// One page whose Contents is `contents` (object 10's value); the caller adds the streams.
pdf::testing::PdfBuilder onePage(const std::string& contents) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [10 0 R] /Count 1 >>");
  b.obj(3, fixedWidthFont());
  b.obj(10,
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents " +
            contents + " >>");
  return b;
}

// A raw stream object with exactly the given dictionary entries (no Length added) and data.
void rawStream(pdf::testing::PdfBuilder& b, uint32_t num, const std::string& entries,
               const std::string& data) {
  b.obj(num, "<< " + entries + " >>\nstream\n" + data + "\nendstream");
}

pdfTextLayer layerOf(const std::string& file) {
  auto reader = pdf::NewReaderFromBytes(file);
  EXPECT_TRUE(reader.ok());
  if (!reader.ok()) return {};
  return extractPDFText(**reader);
}

std::string joined(const std::vector<base::Warning>& v) {
  std::string out;
  for (const base::Warning& w : v) out += w.text + "\n";
  return out;
}

bool hasWarning(const pdfTextLayer& layer, const std::string& w) {
  const std::vector<std::string> said = base::WarningTexts(layer.warnings);
  return std::find(said.begin(), said.end(), w) != said.end();
}

TEST(PageKeep, AStreamThatEndsBadlyKeepsWhatDecoded) {
  const std::string content = linesContent(40);
  std::string good = pdf::testing::flate(content);
  std::string badCheck = good;
  badCheck.back() = static_cast<char>(badCheck.back() ^ 0x55);
  std::string cut = good.substr(0, good.size() / 2);
  struct Case {
    std::string name, data, error;
    bool all;  // every line decodes
  };
  for (const Case& c : {Case{"bad check value", badCheck, "zlib: incorrect data check", true},
                        Case{"cut deflate data", cut, "unexpected EOF", false}}) {
    SCOPED_TRACE(c.name);
    pdf::testing::PdfBuilder b = onePage("11 0 R");
    rawStream(b, 11, "/Length " + std::to_string(c.data.size()) + " /Filter /FlateDecode", c.data);
    pdfTextLayer layer = layerOf(b.finishTable("/Root 1 0 R"));
    EXPECT_NE(layer.text.find("line 1\n"), std::string::npos) << layer.text;
    if (c.all) {
      EXPECT_NE(layer.text.find("line 40"), std::string::npos) << layer.text;
    }
    EXPECT_TRUE(layer.failed.empty());
    EXPECT_TRUE(hasWarning(
        layer, "page 1: content stream 11 0 R ends badly (" + c.error + "); the text before it is kept"))
        << joined(layer.warnings);
  }
}

TEST(PageKeep, AnUnusableLengthIsLookedPast) {
  const std::string content = linesContent(10);
  struct Case {
    std::string name, length, note;
  };
  const std::string noLength = "had no usable length; it was read up to its end marker";
  const std::string wrong = "had a wrong length; it was read up to its end marker";
  for (const Case& c :
       {Case{"missing", "", noLength}, Case{"a name", "/Length /Big", noLength},
        Case{"a real", "/Length 12.5", noLength}, Case{"no such object", "/Length 99 0 R", noLength},
        Case{"half", "/Length " + std::to_string(content.size() / 2), wrong},
        Case{"zero", "/Length 0", wrong}}) {
    SCOPED_TRACE(c.name);
    pdf::testing::PdfBuilder b = onePage("11 0 R");
    rawStream(b, 11, c.length, content);
    pdfTextLayer layer = layerOf(b.finishTable("/Root 1 0 R"));
    EXPECT_NE(layer.text.find("line 1\n"), std::string::npos) << layer.text;
    EXPECT_NE(layer.text.find("line 10"), std::string::npos) << layer.text;
    EXPECT_TRUE(hasWarning(layer, "page 1: content stream 11 0 R " + c.note)) << joined(layer.warnings);
  }
}

TEST(PageKeep, ARightLengthStandsAsItIs) {
  pdf::testing::PdfBuilder b = onePage("11 0 R");
  b.stream(11, "", linesContent(3), true);
  pdfTextLayer layer = layerOf(b.finishTable("/Root 1 0 R"));
  EXPECT_EQ(layer.text, "line 1\nline 2\nline 3");
  EXPECT_TRUE(layer.warnings.empty()) << joined(layer.warnings);
}

TEST(PageKeep, OneFailingElementOfContentsDoesNotSinkThePage) {
  struct Case {
    std::string name, entries, data, warning;
  };
  const std::string a85 = "/Filter /ASCII85Decode";
  for (const Case& c : {
           Case{"unknown filter", "/Filter /NoSuchFilter", "x",
                "content stream 11 0 R could not be read (unknown filter NoSuchFilter); it was left out"},
           Case{"leading <~", a85, "<~87cURD]i,\"Ebo80~>", "content stream 11 0 R ends badly ("},
           Case{"lone final digit", a85, "87cURD]i,\"Ebo80A~>", "content stream 11 0 R ends badly ("},
           Case{"unsupported predictor", "/Filter /FlateDecode /DecodeParms << /Predictor 3 >>",
                pdf::testing::flate("BT (x) Tj ET"),
                "content stream 11 0 R could not be read (pred); it was left out"},
       }) {
    SCOPED_TRACE(c.name);
    pdf::testing::PdfBuilder b = onePage("[11 0 R 12 0 R]");
    rawStream(b, 11, "/Length " + std::to_string(c.data.size()) + " " + c.entries, c.data);
    b.stream(12, "", "BT /F1 12 Tf 72 700 Td (Second part) Tj ET");
    pdfTextLayer layer = layerOf(b.finishTable("/Root 1 0 R"));
    EXPECT_NE(layer.text.find("Second part"), std::string::npos) << layer.text;
    EXPECT_TRUE(layer.failed.empty());
    bool named = std::any_of(layer.warnings.begin(), layer.warnings.end(), [&](const base::Warning& w) {
      return w.text.rfind("page 1: " + c.warning, 0) == 0;
    });
    EXPECT_TRUE(named) << joined(layer.warnings);
  }
  {
    SCOPED_TRACE("not a stream");
    pdf::testing::PdfBuilder b = onePage("[11 0 R 12 0 R]");
    b.obj(11, "<< /NotA /Stream >>");
    b.stream(12, "", "BT /F1 12 Tf 72 700 Td (Second part) Tj ET");
    pdfTextLayer layer = layerOf(b.finishTable("/Root 1 0 R"));
    EXPECT_EQ(layer.text, "Second part");
    EXPECT_TRUE(hasWarning(layer, "page 1: element 1 of the contents is not a stream; it was left out"))
        << joined(layer.warnings);
  }
}

// A page whose only content cannot be read is not an empty page: it is named, and its picture
// may still be read.
TEST(PageKeep, APageWhoseContentFailedIsUnreadNotEmpty) {
  pdf::testing::PdfBuilder b = onePage("11 0 R");
  rawStream(b, 11, "/Length 1 /Filter /NoSuchFilter", "x");
  pdfTextLayer layer = layerOf(b.finishTable("/Root 1 0 R"));
  EXPECT_EQ(layer.text, "");
  ASSERT_EQ(layer.unread.size(), 1u);
  EXPECT_EQ(layer.unread[0].page, 1);
  EXPECT_FALSE(layer.unread[0].overALimit);
  EXPECT_EQ(layer.unread[0].why,
            "content stream 11 0 R could not be read (unknown filter NoSuchFilter); it was left out");
}

// A page whose stream was read past a wrong length and drew no text was read: it is a page
// without text (OCR may read its picture), with the stream warned of, not a page that failed.
TEST(PageKeep, AStreamReadPastItsLengthIsNoPageThatFailed) {
  pdf::testing::PdfBuilder b = onePage("11 0 R");
  rawStream(b, 11, "", "0 0 m 100 100 l S");
  pdfTextLayer layer = layerOf(b.finishTable("/Root 1 0 R"));
  EXPECT_EQ(layer.text, "");
  EXPECT_TRUE(layer.failed.empty());
  EXPECT_TRUE(layer.unread.empty());
  EXPECT_EQ(base::WarningTexts(layer.warnings),
            std::vector<std::string>{"page 1: content stream 11 0 R had no usable length; it "
                                     "was read up to its end marker"});
}

// A page the reader fails on says so in plain words; the reader's own words are for the log.
TEST(PageKeep, APageTheReaderFailedOnIsDamaged) {
  // The page's content is object 11, but the bytes where the table points hold an integer.
  pdf::testing::PdfBuilder b = onePage("11 0 R");
  b.obj(11, "<< /Length 5 >>\nstream\nBT ET\nendstream");
  std::string file = b.finishTable("/Root 1 0 R");
  const size_t at = file.find("11 0 obj");
  ASSERT_NE(at, std::string::npos);
  file.replace(at, 8, "12345678");
  pdfTextLayer layer = layerOf(file);
  ASSERT_EQ(layer.failed, std::vector<int64_t>{1});
  EXPECT_EQ(layer.unread[0].why, "its content is damaged");
  EXPECT_TRUE(hasWarning(layer, "page 1 could not be read: its content is damaged"))
      << joined(layer.warnings);
}

// A stream that decodes past the content cap: flate of flate, a few kilobytes; `tag` makes
// its bytes its own.
// A stream a little over the reader's cap (as the test's budget shift sets it) once decoded.
std::string bombData(const std::string& tag = "") {
  const auto cap = static_cast<uint64_t>(pdf::budgetBytes(pdf::kMaxContentBytes));
  return pdf::testing::flate(pdf::testing::flateFilled(tag, ' ', cap + cap / 32));
}

// The reader's byte budgets divided by 2^shift while it lives, so that a test of how they
// apply decodes megabytes instead of gigabytes.
struct SmallBudgets {
  explicit SmallBudgets(int shift) { pdf::internal::SetByteBudgetShiftForTest(shift); }
  ~SmallBudgets() { pdf::internal::SetByteBudgetShiftForTest(0); }
  SmallBudgets(const SmallBudgets&) = delete;
  SmallBudgets& operator=(const SmallBudgets&) = delete;
};

void bombStream(pdf::testing::PdfBuilder& b, uint32_t num, const std::string& data) {
  rawStream(b, num, "/Length " + std::to_string(data.size()) + " /Filter [/FlateDecode /FlateDecode]", data);
}

// `pages` pages in the font F1, page i (from 0) object first + step * i, its Contents
// `contents(i)`, and its text stream "Page i+1 text" object first + step * i + 1; the caller adds
// what the contents name beside them.
pdf::testing::PdfBuilder textPages(int pages, uint32_t first, uint32_t step,
                                   const std::function<std::string(int)>& contents) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; i++) kids += std::to_string(first + step * static_cast<uint32_t>(i)) + " 0 R ";
  b.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  b.obj(3, fixedWidthFont());
  for (int i = 0; i < pages; i++) {
    uint32_t n = first + step * static_cast<uint32_t>(i);
    b.obj(n,
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
          "/Contents " +
              contents(i) + " >>");
    b.stream(n + 1, "", "BT /F1 12 Tf 72 720 Td (Page " + std::to_string(i + 1) + " text) Tj ET");
  }
  return b;
}

// `pages` pages, page i (from 0) object 10 + 3i, each [a bomb of its own (object 12 + 3i), its
// own text].
std::string ownBombsPDF(int pages) {
  pdf::testing::PdfBuilder b = textPages(pages, 10, 3, [](int i) {
    return "[" + std::to_string(12 + 3 * i) + " 0 R " + std::to_string(11 + 3 * i) + " 0 R]";
  });
  for (int i = 0; i < pages; i++)
    bombStream(b, 12 + 3 * static_cast<uint32_t>(i), bombData("% bomb " + std::to_string(i + 1) + "\n"));
  return b.finishTable("/Root 1 0 R");
}

// `pages` pages, page i (from 0) object 20 + 2i, each [the same `bombs` bombs (objects 4, 5,
// ...), its own text].
std::string bombsBeforeTextPDF(int pages, int bombs) {
  std::string named;
  for (int k = 0; k < bombs; k++) named += std::to_string(4 + k) + " 0 R ";
  pdf::testing::PdfBuilder b =
      textPages(pages, 20, 2, [&](int i) { return "[" + named + std::to_string(21 + 2 * i) + " 0 R]"; });
  for (int k = 0; k < bombs; k++)
    bombStream(b, 4 + static_cast<uint32_t>(k), bombData("% bomb " + std::to_string(k + 1) + "\n"));
  return b.finishTable("/Root 1 0 R");
}

// `pages` pages, each [its own text stream, one shared bomb] (or the bomb first).
std::string sharedBombPDF(int pages, bool bombFirst) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; i++) kids += std::to_string(10 + 2 * i) + " 0 R ";
  b.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  b.obj(3, fixedWidthFont());
  bombStream(b, 4, bombData());
  for (int i = 0; i < pages; i++) {
    uint32_t n = 10 + 2 * static_cast<uint32_t>(i);
    std::string own = std::to_string(n + 1) + " 0 R";
    b.obj(n,
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
          "/Contents [" +
              (bombFirst ? "4 0 R " + own : own + " 4 0 R") + "] >>");
    b.stream(n + 1, "", "BT /F1 12 Tf 72 720 Td (Page " + std::to_string(i + 1) + " text) Tj ET");
  }
  return b.finishTable("/Root 1 0 R");
}

// `pages` pages, each its own text and then form Fm0, which paints Fm1 ten times, and so on
// five levels down: a hundred thousand paints, past a page's limit.
std::string sharedFormBombPDF(int pages) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; i++) kids += std::to_string(10 + 2 * i) + " 0 R ";
  b.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  b.obj(3, fixedWidthFont());
  const int levels = 5;
  for (int l = 0; l < levels; l++) {
    std::string body = "BT /F1 12 Tf (f" + std::to_string(l) + ") Tj ET ";
    std::string res = "/Font << /F1 3 0 R >>";
    if (l + 1 < levels) {
      for (int k = 0; k < 10; k++) body += "/Fm" + std::to_string(l + 1) + " Do ";
      res += " /XObject << /Fm" + std::to_string(l + 1) + " " + std::to_string(5 + l + 1) + " 0 R >>";
    }
    b.stream(static_cast<uint32_t>(5 + l),
             "/Type /XObject /Subtype /Form /BBox [0 0 9 9] /Resources << " + res + " >>", body);
  }
  for (int i = 0; i < pages; i++) {
    uint32_t n = 10 + 2 * static_cast<uint32_t>(i);
    b.obj(n,
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> "
          "/XObject << /Fm0 5 0 R >> >> /Contents " +
              std::to_string(n + 1) + " 0 R >>");
    b.stream(n + 1, "", "BT /F1 12 Tf 72 720 Td (Page " + std::to_string(i + 1) + " text) Tj ET /Fm0 Do");
  }
  return b.finishTable("/Root 1 0 R");
}

std::string answerOf(const pdfTextLayer& layer) {
  std::string out = layer.text + "\n--\n" + joined(layer.warnings);
  for (const unreadPage& u : layer.unread) out += std::to_string(u.page) + ":" + u.why + "\n";
  return out;
}

// The answer for `file` read on one thread and on eight, and how many times its pages were read
// again from their start on each.
struct onOneAndEight {
  std::string answers[2];
  int64_t readAgain[2] = {0, 0};
};
onOneAndEight readOnOneAndEightThreads(const std::string& file) {
  onOneAndEight r;
  const int threads[2] = {1, 8};
  for (int k = 0; k < 2; k++) {
    internal::SetPageThreadsForTest(threads[k]);
    platform::internal::SetPoolWorkersForTest(threads[k]);
    const int64_t before = pdf::internal::PagesReadAgain();
    r.answers[k] = answerOf(layerOf(file));
    r.readAgain[k] = pdf::internal::PagesReadAgain() - before;
  }
  internal::SetPageThreadsForTest(0);
  platform::internal::SetPoolWorkersForTest(0);
  return r;
}

// Whatever the number of reading threads, every page that names a stream over its cap gets the
// same treatment and the same warning, and keeps its own text: a bomb shared by every page, a
// bomb on each page (more than the document's budget would take if the bombs that were left
// out stayed on it), twelve bombs before each page's text (more than a page would start again
// for before), forms past a page's limit.
TEST(PageKeep, TheSameAnswerOnOneAndEightThreads) {
  SmallBudgets small(4);
  const std::string over = " is over the " + std::to_string(pdf::budgetBytes(pdf::kMaxContentBytes)) +
                           "-byte limit; it was left out";
  struct Case {
    std::string name, file;
    int pages;
    std::function<std::string(int)> warning;  // of page i, from 1
  };
  for (const Case& c :
       {Case{"a stream over its cap", sharedBombPDF(12, false), 12,
             [&](int i) { return "page " + std::to_string(i) + ": content stream 4 0 R" + over; }},
        Case{"a bomb on each page", ownBombsPDF(16), 16,
             [&](int i) {
               return "page " + std::to_string(i) + ": content stream " + std::to_string(9 + 3 * i) + " 0 R" +
                      over;
             }},
        Case{"twelve bombs before the text", bombsBeforeTextPDF(8, 12), 8,
             [&](int i) { return "page " + std::to_string(i) + ": content stream 15 0 R" + over; }},
        Case{"forms past a page's limit", sharedFormBombPDF(12), 12, [](int i) {
               return "page " + std::to_string(i) +
                      ": form Fm0 was left out: painting it goes past the 10000-form limit of a page";
             }}}) {
    SCOPED_TRACE(c.name);
    const onOneAndEight read = readOnOneAndEightThreads(c.file);
    const std::string(&answers)[2] = read.answers;
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_EQ(answers[0].find("budget"), std::string::npos) << answers[0];
    for (int i = 1; i <= c.pages; i++) {
      EXPECT_NE(answers[0].find("Page " + std::to_string(i) + " text"), std::string::npos) << i;
      EXPECT_NE(answers[0].find(c.warning(i) + "\n"), std::string::npos) << answers[0];
    }
  }
}

// `pages` pages, each [`fill` decoded bytes of white space of its own, its own text].
std::string filledPagesPDF(int pages, int64_t fill) {
  pdf::testing::PdfBuilder b = textPages(pages, 10, 3, [](int i) {
    return "[" + std::to_string(12 + 3 * i) + " 0 R " + std::to_string(11 + 3 * i) + " 0 R]";
  });
  for (int i = 0; i < pages; i++)
    bombStream(b, 12 + 3 * static_cast<uint32_t>(i),
               pdf::testing::flate(pdf::testing::flateFilled("% fill " + std::to_string(i + 1) + "\n", ' ',
                                                             static_cast<uint64_t>(fill))));
  return b.finishTable("/Root 1 0 R");
}

// Pages that each read a little past their allowance, far inside the document's totals, are
// read side by side once each: none waits for the pages before it and reads again. Near the
// totals the pages wait for their turn, and the page the totals run out on is the same on one
// thread and on eight.
TEST(PageKeep, PagesInsideTheTotalsAreReadOnce) {
  SmallBudgets small(10);
  const int64_t allowance = pdf::budgetBytes(pdf::kPageContentAllowance);
  struct Case {
    std::string name;
    int64_t fill;
    bool runsOut;
  };
  for (const Case& c : {Case{"a little past the allowance", allowance * 70 / 64, false},
                        Case{"near the totals", allowance * 36 / 10, true}}) {
    SCOPED_TRACE(c.name);
    const onOneAndEight read = readOnOneAndEightThreads(filledPagesPDF(24, c.fill));
    const std::string(&answers)[2] = read.answers;
    const int64_t(&readAgain)[2] = read.readAgain;
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_EQ(answers[0].find("budget") != std::string::npos, c.runsOut) << answers[0];
    if (!c.runsOut) {
      EXPECT_EQ(readAgain[0], 0);
      EXPECT_EQ(readAgain[1], 0);
    }
    // Past the totals a page leaves out the stream they ran out on and keeps its own text.
    for (int i = 1; i <= 24; i++)
      EXPECT_NE(answers[0].find("Page " + std::to_string(i) + " text"), std::string::npos) << i;
  }
}

// One page: [`bombs` bombs of its own (objects 100, 101, ...), its own text (object 11)].
std::string manyBombsPDF(int bombs) {
  std::string named;
  for (int k = 0; k < bombs; k++) named += std::to_string(100 + k) + " 0 R ";
  pdf::testing::PdfBuilder b = textPages(1, 10, 2, [&](int) { return "[" + named + "11 0 R]"; });
  for (int k = 0; k < bombs; k++)
    bombStream(b, 100 + static_cast<uint32_t>(k), bombData("% bomb " + std::to_string(k + 1) + "\n"));
  return b.finishTable("/Root 1 0 R");
}

// What a bomb leaves costs only the bomb: past the totals that bombs left out may take, every
// page still reads its own small text, a page of forty bombs among them, on one thread as on
// eight.
TEST(PageKeep, PastTheLeftOutTotalEveryPageKeepsItsText) {
  SmallBudgets small(6);
  struct Case {
    std::string name, file;
    int pages;
  };
  for (const Case& c : {Case{"a bomb on each of 48 pages", ownBombsPDF(48), 48},
                        Case{"forty bombs before a page's text", manyBombsPDF(40), 1}}) {
    SCOPED_TRACE(c.name);
    const onOneAndEight read = readOnOneAndEightThreads(c.file);
    const std::string(&answers)[2] = read.answers;
    EXPECT_EQ(answers[0], answers[1]);
    const std::string& answer = answers[0];
    for (int i = 1; i <= c.pages; i++)
      EXPECT_NE(answer.find("Page " + std::to_string(i) + " text"), std::string::npos) << i << "\n" << answer;
  }
}

// With the bomb first, each page still gives its own text; a page with nothing but the bomb is
// kept from the renderer, which would have to get through it too.
TEST(PageKeep, APageCutAtItsCapIsNotRendered) {
  pdfTextLayer layer = layerOf(sharedBombPDF(3, true));
  EXPECT_EQ(layer.text, "Page 1 text" + kSep + "Page 2 text" + kSep + "Page 3 text");
  EXPECT_TRUE(layer.unread.empty());

  pdf::testing::PdfBuilder b = onePage("4 0 R");
  bombStream(b, 4, bombData());
  pdfTextLayer alone = layerOf(b.finishTable("/Root 1 0 R"));
  ASSERT_EQ(alone.unread.size(), 1u);
  EXPECT_TRUE(alone.unread[0].overALimit);
  EXPECT_EQ(alone.unread[0].why, "content stream 4 0 R is over the 268435456-byte limit; it was left out");
}

// A form whose stream is over the cap is left out of every page that paints it, each page's
// own text kept.
TEST(PageKeep, AFormOverItsCapIsLeftOutOfEveryPage) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [10 0 R 12 0 R 14 0 R] /Count 3 >>");
  b.obj(3, fixedWidthFont());
  std::string bomb = bombData();
  rawStream(b, 4,
            "/Type /XObject /Subtype /Form /BBox [0 0 9 9] /Length " + std::to_string(bomb.size()) +
                " /Filter [/FlateDecode /FlateDecode]",
            bomb);
  for (int i = 0; i < 3; i++) {
    uint32_t n = 10 + 2 * static_cast<uint32_t>(i);
    b.obj(n,
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> "
          "/XObject << /Fm 4 0 R >> >> /Contents " +
              std::to_string(n + 1) + " 0 R >>");
    b.stream(n + 1, "", "BT /F1 12 Tf 72 720 Td (Page " + std::to_string(i + 1) + " text) Tj ET /Fm Do");
  }
  pdfTextLayer layer = layerOf(b.finishTable("/Root 1 0 R"));
  EXPECT_EQ(layer.text, "Page 1 text" + kSep + "Page 2 text" + kSep + "Page 3 text");
  for (int i = 1; i <= 3; i++) {
    EXPECT_TRUE(
        hasWarning(layer, "page " + std::to_string(i) +
                              ": form Fm: content stream 4 0 R is over the 268435456-byte limit; it was "
                              "left out"))
        << joined(layer.warnings);
  }
}

// A form that paints a small form 5,000 times, painted three times by page 1 and once by page 2:
// page 1 keeps the one painting that fits in its 10,000 forms and is told of the others; page 2
// paints it whole, whichever page is read first.
TEST(PageKeep, AFormPastAPagesLimitIsLeftOutOfThatPageOnly) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [10 0 R 12 0 R] /Count 2 >>");
  b.obj(3, fixedWidthFont());
  std::string paints;
  for (int i = 0; i < 5000; i++) paints += "/G Do\n";
  b.stream(5, "/Type /XObject /Subtype /Form /BBox [0 0 9 9] /Resources << /XObject << /G 6 0 R >> >>",
           paints);
  b.stream(6, "/Type /XObject /Subtype /Form /BBox [0 0 9 9] /Resources << /Font << /F1 3 0 R >> >>",
           "BT /F1 12 Tf (g) Tj ET");
  const std::string resources = "/Resources << /Font << /F1 3 0 R >> /XObject << /F 5 0 R >> >>";
  b.obj(10, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + resources + " /Contents 11 0 R >>");
  b.stream(11, "", "BT /F1 12 Tf 72 720 Td (Leaf one) Tj ET /F Do /F Do /F Do");
  b.obj(12, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + resources + " /Contents 13 0 R >>");
  b.stream(13, "", "BT /F1 12 Tf 72 720 Td (Leaf two) Tj ET /F Do");
  const std::string file = b.finishTable("/Root 1 0 R");
  const std::string leftOut = "form F was left out: painting it goes past the 10000-form limit of a page";
  for (bool pageTwoFirst : {false, true}) {
    SCOPED_TRACE(pageTwoFirst ? "page 2 read first" : "page 1 read first");
    auto reader = pdf::NewReaderFromBytes(file);
    ASSERT_TRUE(reader.ok());
    if (pageTwoFirst) {
      pdf::PageGlyphs glyphs;
      pdf::PageLeftOut out;
      ASSERT_TRUE((*reader)->Page(2).Read(glyphs, nullptr, &out).ok());
    }
    pdfTextLayer layer = extractPDFText(**reader);
    size_t sep = layer.text.find(kSep);
    ASSERT_NE(sep, std::string::npos) << layer.text;
    const std::string one = layer.text.substr(0, sep), two = layer.text.substr(sep + kSep.size());
    EXPECT_EQ(std::count(one.begin(), one.end(), 'g'), 5000);
    EXPECT_EQ(std::count(two.begin(), two.end(), 'g'), 5000);
    EXPECT_TRUE(hasWarning(layer, "page 1: " + leftOut)) << joined(layer.warnings);
    EXPECT_FALSE(hasWarning(layer, "page 2: " + leftOut)) << joined(layer.warnings);
    EXPECT_TRUE(layer.failed.empty());
  }
}

TEST(PageKeep, InlineImagesWhoseLengthLies) {
  struct Case {
    std::string name, image;
  };
  for (const Case& c : {Case{"40 bytes too long", "BI /W 4 /H 1 /BPC 8 /CS /G /L 44 ID\nabcd\nEI\n"},
                        Case{"far too long", "BI /W 4 /H 1 /BPC 8 /CS /G /L 100000000000 ID\nabcd\nEI\n"},
                        Case{"far too long, EI inside", "BI /W 8 /H 1 /L 100000000000 ID\nab EI cd\nEI\n"},
                        Case{"right", "BI /W 4 /H 1 /BPC 8 /CS /G /L 4 ID\nabcd\nEI\n"}}) {
    SCOPED_TRACE(c.name);
    pdf::testing::PdfBuilder b = onePage("11 0 R");
    b.stream(11, "",
             "BT /F1 12 Tf 72 720 Td (Before) Tj ET\n" + c.image + "BT /F1 12 Tf 72 700 Td (After) Tj ET\n");
    pdfTextLayer layer = layerOf(b.finishTable("/Root 1 0 R"));
    EXPECT_NE(layer.text.find("Before"), std::string::npos) << layer.text;
    EXPECT_NE(layer.text.find("After"), std::string::npos) << layer.text;
  }
}

// The threads of this process now.
int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// A folder run of several long PDFs reads their pages on its workers, which share them: the
// threads never go past the workers (and the watcher here) however many pages each document has.
TEST(PageKeep, AFolderRunOfLongPDFsUsesOnlyItsWorkers) {
  platform::TempDir dir("pagekeep-test");
  std::vector<std::string> paths;
  for (int d = 0; d < 6; d++) {
    pdf::testing::PdfBuilder b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    const int pages = 40;
    for (int i = 0; i < pages; i++) kids += std::to_string(10 + 2 * i) + " 0 R ";
    b.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    b.obj(3, fixedWidthFont());
    for (int i = 0; i < pages; i++) {
      uint32_t n = 10 + 2 * static_cast<uint32_t>(i);
      b.obj(n, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                   std::to_string(n + 1) + " 0 R >>");
      b.stream(n + 1, "", linesContent(200), true);
    }
    paths.push_back(dir.Join("long" + std::to_string(d) + ".pdf"));
    ASSERT_TRUE(platform::WriteFile(paths.back(), b.finishTable("/Root 1 0 R")).ok());
  }
  const int workers = 3;
  platform::internal::SetPoolWorkersForTest(workers);
  const int before = threadCount();
  std::atomic<bool> done{false};
  std::atomic<int> peak{0};
  std::thread watcher([&] {
    while (!done.load()) {
      peak.store(std::max(peak.load(), threadCount()));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  int read = 0;
  platform::ForEachInOrder<pdfTextLayer>(
      paths.size(),
      [&](size_t i) {
        auto reader = pdf::Open(paths[i]);
        if (!reader.ok()) return pdfTextLayer{};
        return extractPDFText(**reader);
      },
      [&](size_t, pdfTextLayer& layer) {
        read += layer.pages == 40;
        return true;
      });
  done.store(true);
  watcher.join();
  platform::internal::SetPoolWorkersForTest(0);
  EXPECT_EQ(read, 6);
  // Beside the threads there before, the watcher and the one that waits for a stop, the run
  // adds its workers at most (pages read on threads of their own would add more for each).
  EXPECT_LE(peak.load(), before + 2 + workers) << "threads before: " << before;
}

}  // namespace
}  // namespace tools::extract
