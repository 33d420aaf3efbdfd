/*
 * Tests the Warning helpers: PagesLost counts lost pages from kind and count alone, PageNotRead
 * builds its sentence from page and reason, and DedupeWarnings keeps the first warning of each
 * text and drops empty ones.
 */
#include "internal/tools/base/warning.h"

#include <gtest/gtest.h>

namespace tools::base {
namespace {

// Sets kind, page, count and text directly and bypasses the helpers that word warnings, so a case
// can pair a kind with text that does not match it.
Warning of(WarningKind kind, std::string text, int64_t page = 0, int64_t count = 0) {
  Warning w;
  w.kind = kind;
  w.page = page;
  w.count = count;
  w.text = std::move(text);
  return w;
}

// The pages a warning counts as lost come from its kind and counts alone: the same words under
// another kind count nothing, and other words under a losing kind still count.
TEST(Warning, PagesLostByKindNotWords) {
  // Expected losses: kPageNotRead and kPictureNotRead count 1, kPagesLeftOut counts its count (6),
  // and every other kind here counts 0.
  struct Case {
    Warning w;
    int64_t lost;
  } cases[] = {
      {PageNotRead(3, "out of memory"), 1},
      {of(WarningKind::kPictureNotRead, "page 2 is a picture and could not be read", 2), 1},
      {of(WarningKind::kPagesLeftOut, "the rest was not read: pages 4 to 9 (6 of 9 pages) lie past", 4, 6),
       6},
      {of(WarningKind::kPagesLeftOut, "any words at all", 4, 6), 6},
      {of(WarningKind::kPageNotRead, "said some other way", 7), 1},
      {of(WarningKind::kOther, "page 3 could not be read: out of memory"), 0},
      {of(WarningKind::kPageReadByOCR, "page 1: the text layer failed (x); the page was read by OCR", 1), 0},
      {of(WarningKind::kPageBlank, "page 5 is empty", 5), 0},
      {of(WarningKind::kPagesRead, "3 pages read by OCR", 0, 3), 0},
      {of(WarningKind::kStreamRepaired, "page 1: content stream 4 0 R was read whole", 1), 0},
      {of(WarningKind::kStopped, "docx: reading stopped at damage"), 0},
  };
  // The list overload must equal the sum of the single counts, here 1+1+6+6+1 = 15.
  std::vector<Warning> all;
  int64_t total = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w.text);
    EXPECT_EQ(c.w.PagesLost(), c.lost);
    all.push_back(c.w);
    total += c.lost;
  }
  EXPECT_EQ(PagesLost(all), total);
}

TEST(Warning, PageNotReadWordsItsReason) {
  Warning w = PageNotRead(4, "its content is damaged");
  EXPECT_EQ(w.text, "page 4 could not be read: its content is damaged");
  EXPECT_EQ(w.page, 4);
  EXPECT_EQ(w.detail, "its content is damaged");
}

TEST(Warning, DedupeKeepsTheFirstOfEachSentence) {
  // Said("") is dropped, and the later Said of the PageNotRead sentence is a duplicate even though
  // its kind differs, so the first one, of kind kPageNotRead, is the one kept.
  std::vector<Warning> in = {PageNotRead(1, "a"), Said("x"), Said(""), Said("page 1 could not be read: a"),
                             Said("x")};
  std::vector<Warning> out = DedupeWarnings(in);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].kind, WarningKind::kPageNotRead);
  EXPECT_EQ(WarningTexts(out), (std::vector<std::string>{"page 1 could not be read: a", "x"}));
  EXPECT_TRUE(AnyOfKind(out, WarningKind::kPageNotRead));
  EXPECT_FALSE(AnyOfKind(out, WarningKind::kStopped));
}

}  // namespace
}  // namespace tools::base
