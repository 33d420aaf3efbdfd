/*
 * Tests for the helpers that turn extracted text into pages and back. They cover splitting text at
 * the page separator, at older "--- Page N ---" lines and at "<!-- page N -->" markers, both as
 * copies and as views into the text. They also cover joining pages, cutting at a UTF-8 boundary,
 * turning legacy head lines into warnings, and writing and reading the warning block. Several
 * tests round-trip one helper through its inverse, so a change to the split or the join must keep
 * the other in step.
 */
#include "internal/tools/extract/page_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/compiler.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/extract/extract_warnings.h"

namespace tools::extract {
namespace {

using Pages = std::vector<std::string>;

// Pages holding only white space are dropped. A "<!-- page 1 -->" marker at the very start is not
// a split point, so it stays in the single page's text.
TEST(SplitPageTexts, Separators) {
  const std::string sep(pageSeparator);
  struct Case {
    std::string text;
    Pages pages;
  };
  const Case cases[] = {
      {"", {}},
      {"  \n ", {}},
      {"one" + sep + "  \n " + sep + "two", {"one", "two"}},
      {" one" + sep + "two\n", {"one", "two"}},
      {"a\n\n--- Page 2 ---\n\nb\n\n--- Page 3 ---\n\nc", {"a", "b", "c"}},
      {"first <!-- page 2 --> second", {"first", "second"}},
      {"<!-- page 1 -->\nonly", {"<!-- page 1 -->\nonly"}},
      {"no markers at all\n\nstill one page", {"no markers at all\n\nstill one page"}},
  };
  // Streaming the input after the check shows which case failed.
  for (const Case& c : cases) EXPECT_EQ(splitPageTexts(c.text), c.pages) << c.text;
}

// Kept empty pages hold the numbers of the pages after them, a separator trimmed at either end
// included; texts without the page separator split as before.
TEST(SplitPageTexts, KeepingEmptyPages) {
  const std::string sep(pageSeparator);
  using V = std::vector<std::string>;
  EXPECT_EQ(splitPageTexts("a" + sep + sep + "c", true), (V{"a", "", "c"}));
  // Trimming strips the blank lines from both ends, yet the bare markers left at the ends still
  // count as separators and yield empty first and last pages.
  EXPECT_EQ(splitPageTexts(platform::Trimmed(sep + "b" + sep), true), (V{"", "b", ""}));
  EXPECT_EQ(splitPageTexts("a" + sep + sep + "c"), (V{"a", "c"}));
  EXPECT_EQ(splitPageTexts("only page", true), V{"only page"});
  // Text with only white space gives no pages, even when empty pages are kept.
  EXPECT_EQ(splitPageTexts("  ", true), V{});
}

// The pages as views are the pages as copies, byte for byte, for separators at the very ends
// (with or without their blank lines), doubled, cut short, older separators and page markers;
// and each view lies inside the text, so a long page is never copied to be split.
TEST(SplitPageViews, SamePagesAsTexts) {
  const std::string sep(pageSeparator);
  // The separator is 19 bytes, so this keeps the 15 bytes between its first two and last two
  // bytes, the marker without its surrounding blank lines.
  const std::string core = sep.substr(2, sep.size() - 4);
  CORVALEN_FALSE_RESTRICT_BEGIN
  const std::string texts[] = {
      "",
      " \n ",
      "one page",
      "a" + sep + "b",
      sep + "b" + sep,
      core + "\n\nb\n\n" + core,
      "\n" + core + "\n\nb\n\n" + core + "\n",
      "a" + sep + sep + "c",
      "a\n\n" + core + "\n\n" + core + "\n\nc",
      "a" + sep.substr(0, 10),
      core,
      "\n\n" + core,
      "x" + core + "y",
      sep + sep,
      "a\n\n--- Page 2 ---\n\nb",
      "first <!-- page 2 --> second <!-- page 3 -->",
  };
  CORVALEN_FALSE_RESTRICT_END
  for (const std::string& text : texts) {
    for (bool keep : {false, true}) {
      // Each text is checked both with and without keeping empty pages.
      const std::vector<std::string_view> views = splitPageViews(text, keep);
      const std::vector<std::string> pages = splitPageTexts(text, keep);
      ASSERT_EQ(views.size(), pages.size()) << platform::Quote(text) << keep;
      for (size_t i = 0; i < views.size(); ++i) {
        EXPECT_EQ(views[i], pages[i]) << platform::Quote(text) << keep << i;
        // An empty view's data pointer is not checked, because only views with bytes must point
        // inside the text.
        if (!views[i].empty()) {
          EXPECT_GE(views[i].data(), text.data());
          EXPECT_LE(views[i].data() + views[i].size(), text.data() + text.size());
        }
      }
    }
  }
  // These are the pages for texts[3] through texts[8] with empty pages kept. In the last case the
  // first separator takes the shared blank lines, so the second bare marker stays in the page as
  // text.
  const std::vector<Pages> want = {{"a", "b"},    {"", "b", ""},  {"", "b", ""},
                                   {"", "b", ""}, {"a", "", "c"}, {"a", core + "\n\nc"}};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(splitPageTexts(texts[i + 3], true), want[i]) << i;
}

TEST(SplitPageViews, HugePageIsTheTextItself) {
  // The text is 31,457,280 bytes of 'x' between two spaces and a newline.
  std::string text = "  " + std::string(30u << 20, 'x') + "\n";
  const std::vector<std::string_view> views = splitPageViews(text, true);
  ASSERT_EQ(views.size(), 1u);
  // The view starts two bytes into the text, after the trimmed spaces, which shows the page was
  // not copied.
  EXPECT_EQ(views[0].data(), text.data() + 2);
  EXPECT_EQ(views[0].size(), size_t{30} << 20);
  EXPECT_EQ(splitPageTexts(text, true), Pages{std::string(30u << 20, 'x')});
}

TEST(JoinPageTexts, DropsEmptyPages) {
  // Pages are trimmed, and a page of white space leaves no separator behind.
  EXPECT_EQ(joinPageTexts({" a ", "  ", "b"}), "a" + std::string(pageSeparator) + "b");
  EXPECT_EQ(pageSeparator.size(), 19u);
}

// Kept in place, an empty page before the last page with text holds the numbers of those after
// it; empty pages after the last one are dropped.
TEST(JoinPageTexts, KeepingEmptyPages) {
  const std::string sep(pageSeparator);
  struct Case {
    std::vector<std::string> pages;
    std::string want;
  } cases[] = {
      {{" a ", "  ", "b"}, "a" + sep + sep + "b"},
      {{"", "a", "", ""}, sep + "a"},
      {{"", " "}, ""},
      {{"a"}, "a"},
  };
  // Each joined text is split back and compared with the trimmed input pages.
  for (const Case& c : cases) {
    std::string joined = joinPageTexts(c.pages, true);
    EXPECT_EQ(joined, c.want);
    // An empty join has no pages to split back.
    if (c.want.empty()) continue;
    std::vector<std::string> back = splitPageTexts(joined, true);
    // Only as many pages as the split returns are compared, since trailing empty pages are dropped
    // on join. For example, {"", "a", "", ""} joins to sep + "a", which splits back to {"", "a"}.
    std::vector<std::string> trimmed(c.pages.begin(), c.pages.begin() + static_cast<long>(back.size()));
    for (std::string& t : trimmed) t = std::string(platform::unicode::TrimSpace(t));
    EXPECT_EQ(back, trimmed) << joined;
  }
}

TEST(CutUTF8, NeverSplitsACharacter) {
  struct Case {
    std::string text;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"ab\xC3\xA9", 3, "ab"},           // é straddles the cap
      {"ab\xC3\xA9z", 4, "ab\xC3\xA9"},  // é ends right at the cap
      {"\xE2\x82\xAC", 2, ""},
  };
  // A two-byte é under a limit of 3 is dropped whole, leaving "ab". The three-byte euro sign under
  // a limit of 2 leaves nothing.
  for (const Case& c : cases) EXPECT_EQ(cutUTF8(c.text, c.limit), c.want) << c.text;
}

TEST(CutUTF8, AtTheTextCap) {
  std::string exact(maxOutputBytes, 'a');
  EXPECT_EQ(cutUTF8(exact, maxOutputBytes).size(), maxOutputBytes);
  std::string over(maxOutputBytes - 1, 'a');
  over += "\xC3\xA9";  // byte 20,000,000 is the second byte of é
  ASSERT_EQ(over.size(), maxOutputBytes + 1);
  // The é is dropped whole, so the result is one byte under the cap.
  EXPECT_EQ(cutUTF8(over, maxOutputBytes).size(), maxOutputBytes - 1);
}

// A head is recognized only at the start of the text. A count of 0 gives no warning, and a count
// of 1 uses the singular "page".
TEST(CleanExtractionBody, LegacyHeads) {
  struct Case {
    std::string text;
    std::string body;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"[3 pages extracted]\n\nHello", "Hello", {"3 pages read from the PDF text layer"}},
      {"[1 pages extracted] Hi", "Hi", {"1 page read from the PDF text layer"}},
      {"[0 pages extracted]\nHi", "Hi", {}},
      {"[2 pages read by OCR]\nScan", "Scan", {"2 pages read by OCR"}},
      {"[best-effort salvage from malformed PDF]\nBits",
       "Bits",
       {"this PDF was damaged; the text was recovered"}},
      {"a\n\n--- Page 2 ---\n\nb", "a" + std::string(pageSeparator) + "b", {}},
      {"text [3 pages extracted]", "text [3 pages extracted]", {}},
  };
  for (const Case& c : cases) {
    auto [body, warnings] = CleanExtractionBody(c.text);
    EXPECT_EQ(body, c.body) << c.text;
    EXPECT_EQ(base::WarningTexts(warnings), c.warnings) << c.text;
    // A head's count is a note of the pages read, by its kind.
    for (const base::Warning& w : warnings)
      EXPECT_EQ(w.kind == base::WarningKind::kPagesRead, w.text.find(" read ") != std::string::npos)
          << w.text;
  }
}

TEST(ExtractWarnings, RoundTrip) {
  std::string t = attachExtractWarnings("body", {"one", "two"});
  EXPECT_EQ(t, "body\n\n[corvalen_warnings]\n- one\n- two\n");
  EXPECT_EQ(attachExtractWarnings("body", {}), "body");
  // A bare "-" and lines without "- " are skipped, while duplicate warnings are kept.
  auto [body, warnings] = splitExtractWarnings("text\n\n[corvalen_warnings]\n- a\n-\nnot a warning\n- a\n");
  EXPECT_EQ(body, "text");
  EXPECT_EQ(warnings, (std::vector<std::string>{"a", "a"}));
  auto [plain, none] = splitExtractWarnings("no block here");
  EXPECT_EQ(plain, "no block here");
  EXPECT_TRUE(none.empty());
}

TEST(ParseLeadingPageCount, FirstDigits) {
  EXPECT_EQ(parseLeadingPageCount("[12 pages extracted]"), 12);
  // Text without digits gives 0.
  EXPECT_EQ(parseLeadingPageCount("none"), 0);
}

}  // namespace
}  // namespace tools::extract
