#include "internal/tools/extract/pdflayout.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "internal/tools/extract/pdf_glyph_gap.h"
#include "pdf/page.h"
#include "pdf/plaintext.h"
#include "pdf/testbuilder.h"

namespace tools::extract {
namespace {

pdf::Text item(std::string s, double x, double y, double size = 10, double w = 5) {
  pdf::Text t;
  t.S = std::move(s);
  t.X = x;
  t.Y = y;
  t.FontSize = size;
  t.W = w;
  return t;
}

TEST(JoinLayoutItems, Cases) {
  struct Case {
    std::string name;
    std::vector<pdf::Text> items;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"letters 0.5 apart, words 3 apart",
       {item("a", 0, 700), item("b", 5.5, 700), item("c", 13.5, 700), item("d", 19, 700)},
       "ab cd"},
      {"an item that begins with a space gets no second one",
       {item("a", 0, 700), item("b", 5.5, 700), item(" c", 13.5, 700)},
       "ab c"},
      {"1.0 x size lower starts a line", {item("a", 0, 700), item("b", 5, 690)}, "a\nb"},
      {"0.9 x size lower does not", {item("a", 0, 700), item("b", 5, 691)}, "ab"},
      {"1.5 x size higher does not, more does",
       {item("a", 0, 700), item("b", 5, 715), item("c", 10, 731)},
       "ab\nc"},
      {"back left with a vertical move starts a line", {item("a", 100, 700), item("b", 70, 696)}, "a\nb"},
      {"back left on the same baseline does not", {item("a", 100, 700), item("b", 70, 698)}, "ab"},
      {"size 0 counts as 10", {item("a", 0, 700, 0), item("b", 5, 690, 0)}, "a\nb"},
      {"blank items with a line feed are dropped, spaces kept",
       {item("a", 0, 700), item(" \n", 5, 700), item(" ", 5, 700), item("b", 10, 700)},
       "a b"},
      {"nothing", {item("", 0, 0)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(joinLayoutItems(c.items), c.want);
  }
}

TEST(LayoutWordBreak, Threshold) {
  EXPECT_FALSE(layoutWordBreak(3, 0, 25));  // exactly 0.12 x size above the letter gap
  EXPECT_TRUE(layoutWordBreak(3.5, 0, 25));
  EXPECT_FALSE(layoutWordBreak(-1.5, -5, 25));  // overlapping glyphs
  EXPECT_TRUE(layoutWordBreak(5, -2, 25));      // a negative letter gap counts as 0
}

TEST(LayoutLetterGap, SmallestCountedGap) {
  std::vector<pdf::Text> line = {item("a", 0, 0), item("b", 0, 0), item("c", 0, 0), item("d", 0, 0)};
  EXPECT_EQ(layoutLetterGap(line, {0, 2, -3, 0.75}, 0), 0.75);  // -3 < -0.5 is ignored
  EXPECT_EQ(layoutLetterGap(line, {0, 2, -0.25, 0.75}, 0), 0);  // small overlap counts as 0
  EXPECT_EQ(layoutLetterGap({item("a", 0, 0)}, {0}, 0), 0);
}

TEST(LayoutGapBefore, MissingWidths) {
  std::vector<pdf::Text> items = {item("a", 0, 700, 10, 0), item("bc", 10, 700, 10, 0), item("d", 20, 700),
                                  item("e", 0, 680)};
  EXPECT_EQ(layoutGapBefore(items, 0), -1);
  EXPECT_DOUBLE_EQ(layoutGapBefore(items, 1), 10 - 4.5);  // one character: 0.45 x size
  EXPECT_DOUBLE_EQ(layoutGapBefore(items, 2), 10);        // several characters: 0
  EXPECT_EQ(layoutGapBefore(items, 3), -1);               // new line
  EXPECT_EQ(layoutGapBefore(items, 4), -1);
}

TEST(SpaceRatio, Cases) {
  EXPECT_EQ(spaceRatio(""), 0);
  EXPECT_EQ(spaceRatio("\n\r\n"), 0);
  EXPECT_DOUBLE_EQ(spaceRatio("a b\n"), 1.0 / 3);
  EXPECT_DOUBLE_EQ(spaceRatio("\u00e9\t"), 0.5);
}

// The address space this process holds now, in bytes.
size_t addressSpaceNow() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Two million one-letter TJ arrays: the rebuild from the kept glyphs reads them where they are
// kept, so the page takes a small multiple of what its glyphs hold, not a record per glyph for
// every copy. A forked child reads it under an address-space cap.
TEST(PageLayout, MillionsOfGlyphsAreReadWhereTheyAreKept) {
  constexpr int kGlyphs = 2'000'000;
  std::string content = "BT /F1 10 Tf 1 0 0 1 10 700 Tm ";
  content.reserve(content.size() + 14 * kGlyphs);
  for (int i = 0; i < kGlyphs; i++) content += "[(a) 500] TJ\n";
  content += "ET";
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3,
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> "
        "/Contents 4 0 R >>");
  b.stream(4, "", content, true);
  b.obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 97 /LastChar 97 /Widths [500] >>");
  std::string file = b.finishTable("/Root 1 0 R");
  content.clear();
  content.shrink_to_fit();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The glyphs themselves take about 80 MiB; a copy of the page per glyph record took 600.
    const rlim_t cap = addressSpaceNow() + (rlim_t{320} << 20);
    struct rlimit lim {
      cap, cap
    };
    ::setrlimit(RLIMIT_AS, &lim);
    int code = 3;
    try {
      auto r = pdf::NewReaderFromBytes(file);
      if (!r.ok()) ::_exit(2);
      pdf::PageGlyphs glyphs;
      auto plain = (*r)->Page(1).Read(glyphs);
      if (!plain.ok()) ::_exit(2);
      auto [text, ok] = pageTextByLayout(glyphs);
      code = ok && text == std::string(kGlyphs, 'a') ? 0 : 4;
    } catch (const std::bad_alloc&) {
      code = 5;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the page did not read, 4: wrong text, 5: out of memory";
}

}  // namespace
}  // namespace tools::extract
