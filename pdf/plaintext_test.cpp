/*
 * Checks the text readers on small PDFs built in memory: plain text operator by operator, line and
 * word breaks by position, forms, Page::Read against GetPlainText and Content, the text cap,
 * per-page fonts, rows and columns, glyphs outside the page box, fonts whose text looks undecoded,
 * and styled runs. Most tests build their document with doc() and compare the whole output string,
 * in which the line feed of each text object shows as a leading "\n".
 */
#include "pdf/plaintext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/platform/compiler.h"
#include "pdf/page.h"
#include "pdf/read.h"
#include "pdf/testbuilder.h"

namespace pdf {
namespace {

// One form XObject: its object number, extra dictionary entries and content stream.
struct Form {
  uint32_t num;
  std::string entries;
  std::string data;
};

// One page per content stream; every page names F1 (plain Helvetica) and F2 (WinAnsi), both
// without widths, and F3 (every code 500 wide, the space 250), or, with `ownFonts`, page k's F1
// is font object 50 + k.
std::unique_ptr<Reader> doc(const std::vector<std::string>& pages, const std::string& xobjects = "",
                            const std::vector<Form>& forms = {}, bool ownFonts = false) {
  // Page i is object 100 + 2i and its content stream is the next object; the shared fonts are
  // objects 5, 6 and 7.
  testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (size_t i = 0; i < pages.size(); i++) kids += std::to_string(100 + 2 * i) + " 0 R ";
  b.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  for (size_t i = 0; i < pages.size(); i++) {
    uint32_t n = 100 + 2 * static_cast<uint32_t>(i);
    // With ownFonts, page i uses object 50 + i as F1; only objects 50 and 51 exist, enough for two
    // pages.
    std::string f1 = ownFonts ? std::to_string(50 + i) + " 0 R" : "5 0 R";
    b.obj(n, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 " + f1 +
                 " /F2 6 0 R /F3 7 0 R >> /XObject << " + xobjects + " >> >> /Contents " +
                 std::to_string(n + 1) + " 0 R >>");
    b.stream(n + 1, "", pages[i], true);
  }
  b.obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  b.obj(6, "<< /Type /Font /Subtype /TrueType /BaseFont /Arial /Encoding /WinAnsiEncoding >>");
  // FirstChar 32: the first entry, 250, is the space, then 223 entries of 500 cover codes 33 to
  // 255.
  std::string widths = "[250";
  for (int c = 33; c < 256; c++) widths += " 500";
  b.obj(7, "<< /Type /Font /Subtype /Type1 /BaseFont /W /FirstChar 32 /Widths " + widths + "] >>");
  b.obj(50, "<< /Type /Font /Subtype /Type1 /BaseFont /A >>");
  b.obj(51, "<< /Type /Font /Subtype /Type1 /BaseFont /B /Encoding << /Differences [65 /Z] >> >>");
  // Every form is written whether or not the page paints it.
  for (const auto& f : forms) b.stream(f.num, "/Type /XObject /Subtype /Form " + f.entries, f.data, true);
  auto r = NewReaderFromBytes(b.finishTable("/Root 1 0 R"));
  // If the document does not parse, the expectation records why and null is returned.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(*r) : nullptr;
}

TEST(PlainText, Pages) {
  struct Case {
    std::string name;
    std::string content;
    std::string text;
    std::string error;
  };
  // Each case is a one-page document. Cases with an error expect exactly that message instead of
  // text; the others expect the whole text, starting with the line feed of the first BT.
  const std::vector<Case> cases = {
      {"hello", "BT /F1 12 Tf 72 720 Td (Hello) Tj ET", "\nHello", ""},
      // Helvetica without Widths: where a string ends is unknown, but a TJ offset is a gap.
      {"a TJ offset of half an em is a space", "BT /F1 12 Tf [(Hel) -500 (lo)] TJ ET", "\nHel lo", ""},
      {"a small TJ offset is none", "BT /F1 12 Tf [(Hel) -100 (lo)] TJ ET", "\nHello", ""},
      {"line feeds at BT, T* and moves to a new line",
       "BT /F1 12 Tf (a) Tj 0 -14 Td (b) Tj T* (c) Tj (d) ' 1 2 (e) \" 1 0 0 1 5 5 Tm (f) Tj ET BT (g) Tj ET",
       "\na\nb\ncde\nf\ng", ""},
      {"WinAnsi", "BT /F2 12 Tf (\x80 \xE9) Tj ET", "\n€ é", ""},
      {"no font: bytes, made valid UTF-8", "BT (\xC3\xA9\xE9) Tj ET", "\né\uFFFD", ""},
      {"unknown font resource reads bytes", "BT /F2 9 Tf /F7 9 Tf (\xE9) Tj ET", "\n\uFFFD", ""},
      {"non-string operands write nothing", "BT 5 Tj [1 /x] TJ ET", "\n", ""},
      {"Tf with one operand", "BT (a) Tj /F1 Tf ET", "", "bad TL"},
      {"double quote with two operands", "BT 1 (a) \" ET", "", "bad \" operator"},
      {"Tj with two operands", "(a) (b) Tj", "", "bad Tj operator"},
      {"quote with none", "'", "", "bad ' operator"},
      {"interpreter failure", "BT 5 begin ET", "", "cannot begin non-dict"},
      {"lexical failure", "BT (a) Tj ) ET", "", "unexpected delimiter ')'"},
      {"inline image data cannot swallow text", "BT (a) Tj ET BI /W 4 /H 1 ID (((( EI BT (b) Tj ET", "\na\nb",
       ""},
      {"unmatched Q", "Q BT (a) Tj ET Q", "\na", ""},
  };
  // A fresh document per case, so no cached state carries over from one case to the next.
  for (const auto& c : cases) {
    auto r = doc({c.content});
    auto t = r->Page(1).GetPlainText();
    if (c.error.empty()) {
      ASSERT_TRUE(t.ok()) << c.name << ": " << t.error().message();
      EXPECT_EQ(*t, c.text) << c.name;
    } else {
      ASSERT_FALSE(t.ok()) << c.name;
      EXPECT_EQ(t.error().message(), c.error) << c.name;
    }
  }
}

// Lines and words follow where the strings stand. F3 at size 10: each glyph is 5 wide, the
// space 2.5; a word gap is wider than 1.5.
TEST(PlainText, LinesAndWordsByPosition) {
  struct Case {
    std::string name;
    std::string content;
    std::string text;
  };
  // Starts a text object with F3 at size 10 and begins a Tm, which each case finishes with its own
  // position.
  const std::string at = "BT /F3 10 Tf 1 0 0 1 ";
  // With each glyph 5 wide: "Hello" at 72 ends at 97, so "30 0 Td" leaves a gap of 5 (a space) and
  // "26 0 Td" a gap of 1 (none). In the turned case the baseline is (0,1): "abc" from y 100 ends
  // at 115, "def" at 120 is a gap of 5 and so a space, and "ghi" at x 80 is 20 across the
  // baseline, more than 5, and so a new line.
  const std::vector<Case> cases = {
      {"a move to the next line is a line feed", "BT /F3 10 Tf 72 700 Td (Hello) Tj 0 -14 Td (World) Tj ET",
       "\nHello\nWorld"},
      {"a gap along the line is a space", "BT /F3 10 Tf 72 700 Td (Hello) Tj 30 0 Td (World) Tj ET",
       "\nHello World"},
      {"a small gap is none", "BT /F3 10 Tf 72 700 Td (Hello) Tj 26 0 Td (World) Tj ET", "\nHelloWorld"},
      {"a space glyph is not doubled", "BT /F3 10 Tf 72 700 Td (Hello ) Tj 40 0 Td (World) Tj ET",
       "\nHello World"},
      {"a TJ word gap is a space", "BT /F3 10 Tf [(Hello) -300 (World)] TJ ET", "\nHello World"},
      {"TJ kerning is none", "BT /F3 10 Tf [(Hel) -50 (lo) 80 (!)] TJ ET", "\nHello!"},
      {"glyphs in text objects of their own join",
       at + "72 700 Tm (T) Tj ET " + at + "77 700 Tm (e) Tj ET " + at + "82 700 Tm (s) Tj ET " + at +
           "87 700 Tm (t) Tj ET",
       "\nTest"},
      {"text objects apart on one baseline keep their line feed",
       at + "72 700 Tm (Total) Tj ET " + at + "200 700 Tm (12.00) Tj ET", "\nTotal\n12.00"},
      {"a raised string stays on the line", "BT /F3 10 Tf 72 700 Td (x) Tj 3 Ts (2) Tj ET", "\nx2"},
      {"back left of the line start is a new line", at + "100 700 Tm (abc) Tj 1 0 0 1 50 702 Tm (def) Tj ET",
       "\nabc\ndef"},
      {"a step back within the line is none", at + "100 700 Tm (abc) Tj 1 0 0 1 108 700 Tm (def) Tj ET",
       "\nabcdef"},
      {"turned text is measured along its baseline",
       "BT /F3 10 Tf 0 1 -1 0 100 100 Tm (abc) Tj 0 1 -1 0 100 120 Tm (def) Tj 0 1 -1 0 80 100 Tm (ghi) Tj "
       "ET",
       "\nabc def\nghi"},
      // F1 has no widths: a gap shows only past a guess of where the string ends.
      {"no widths: a far move is a space", "BT /F1 10 Tf 72 700 Td (ab) Tj 40 0 Td (cd) Tj ET", "\nab cd"},
      {"no widths: a near move is none", "BT /F1 10 Tf 72 700 Td (ab) Tj 15 0 Td (cd) Tj ET", "\nabcd"},
      {"no widths: text objects keep their line feed",
       "BT /F1 10 Tf 72 700 Td (ab) Tj ET BT /F1 10 Tf 72 700 Td (cd) Tj ET", "\nab\ncd"},
  };
  // Every case must read without error.
  for (const auto& c : cases) {
    auto r = doc({c.content});
    auto t = r->Page(1).GetPlainText();
    ASSERT_TRUE(t.ok()) << c.name << ": " << t.error().message();
    EXPECT_EQ(*t, c.text) << c.name;
  }
}

TEST(PlainText, Forms) {
  struct Case {
    std::string name;
    std::string content;
    std::string xobjects;
    std::vector<Form> forms;
    std::string text;
  };
  // The form at object 20 is X1. Its text sits where Do paints it. A form with its own resources
  // reads F2 as object 5 and the page's F2 is back after Do. A form that paints itself is read
  // once. A form that fails keeps the text it showed before the failure, and the page goes on.
  std::vector<Case> cases = {
      {"form text at its Do",
       "BT (a) Tj ET /X1 Do BT (c) Tj ET",
       "/X1 20 0 R",
       {{20, "", "BT (b) Tj ET"}},
       "\na\nb\nc"},
      {"a form's fonts stay in the form",
       "BT /F2 9 Tf (\x80) Tj /X1 Do (\x80) Tj ET",
       "/X1 20 0 R",
       {{20, "/Resources << /Font << /F2 5 0 R >> >>", "/F2 9 Tf (\x80) Tj"}},
       "\n€\u2022€"},
      {"a form starts with no font",
       "BT /F2 9 Tf /X1 Do ET",
       "/X1 20 0 R",
       {{20, "", "(\xE9) Tj"}},
       "\n\uFFFD"},
      {"self-painting form once", "/X1 Do", "/X1 20 0 R", {{20, "", "(x) Tj /X1 Do"}}, "x"},
      {"failing form keeps its text",
       "/X1 Do (z) Tj",
       "/X1 20 0 R",
       {{20, "", "(x) Tj /F1 Tf (y) Tj"}},
       "xz"},
      {"image XObject", "/Im Do (z) Tj", "/Im 20 0 R", {{20, "/Subtype /Image", "(x) Tj"}}, "z"},
  };
  // Eleven forms, each showing its own digit and then painting the next; only the first ten digits
  // come out.
  Case chain{"eleven nested forms read ten", "/X1 Do", "", {}, "0123456789"};
  for (int i = 1; i <= 11; i++) {
    chain.xobjects += "/X" + std::to_string(i) + " " + std::to_string(19 + i) + " 0 R ";
    CORVALEN_FALSE_RESTRICT_BEGIN
    chain.forms.push_back({static_cast<uint32_t>(19 + i), "",
                           "(" + std::to_string(i - 1) + ") Tj /X" + std::to_string(i + 1) + " Do"});
    CORVALEN_FALSE_RESTRICT_END
  }
  cases.push_back(chain);
  // Every case reads without error; a failing form is not a failure of the page.
  for (const auto& c : cases) {
    auto r = doc({c.content}, c.xobjects, c.forms);
    auto t = r->Page(1).GetPlainText();
    ASSERT_TRUE(t.ok()) << c.name << ": " << t.error().message();
    EXPECT_EQ(*t, c.text) << c.name;
  }
}

// One interpretation gives what the two separate readers give, failures included: a failure
// only the positioned content knows (a bad Td) fails the content and leaves the text, inside a
// form it ends only the form's content.
TEST(PageRead, SameAsPlainTextAndContent) {
  // contentOK says whether the glyphs kept by Read should be usable.
  struct Case {
    std::string name;
    std::string content;
    std::string form;
    bool contentOK;
  };
  // "1 Td" has too few operands, a failure only the positioned content knows; "/F1 Tf" lacks a
  // size, which fails the text as well.
  const std::vector<Case> cases = {
      {"text", "BT /F3 10 Tf 72 700 Td (Hello) Tj 30 0 Td [(Wor) -20 (ld)] TJ 0 -12 Td (x) Tj ET 1 2 3 4 re",
       "", true},
      {"content-only failure", "BT /F3 10 Tf (a) Tj 1 Td (b) Tj ET", "", false},
      {"text failure", "BT /F3 10 Tf (a) Tj /F1 Tf ET", "", false},
      {"failure inside a form", "BT /F3 10 Tf (a) Tj ET /X1 Do BT /F3 10 Tf (c) Tj ET",
       "BT /F3 10 Tf (b) Tj 1 Td (d) Tj ET", true},
      {"text failure inside a form", "/X1 Do BT /F3 10 Tf (c) Tj ET", "BT /F3 10 Tf (b) Tj /F1 Tf (d) Tj ET",
       true},
  };
  for (const auto& c : cases) {
    // Object 20 is written for every case, and only some cases paint it.
    auto r = doc({c.content}, "/X1 20 0 R", {{20, "", c.form}});
    Page p = r->Page(1);
    PageGlyphs glyphs;
    // Read and GetPlainText must both succeed or both fail, and give the same text when they
    // succeed.
    auto both = p.Read(glyphs);
    auto text = p.GetPlainText();
    ASSERT_EQ(both.ok(), text.ok()) << c.name;
    if (text.ok()) {
      EXPECT_EQ(*both, *text) << c.name;
    }
    EXPECT_EQ(glyphs.ok(), c.contentOK) << c.name;
    Content kept = glyphs.Content();
    // Content() alone is the reference: if it returns, the kept glyphs must be usable and equal to
    // it; if it raises, they must be marked failed and give no text.
    try {
      Content alone = p.Content();
      EXPECT_TRUE(glyphs.ok()) << c.name;
      EXPECT_EQ(kept.Text, alone.Text) << c.name;
      ASSERT_EQ(kept.Rect.size(), alone.Rect.size()) << c.name;
      // The rectangles are compared by count and right edge only.
      for (size_t i = 0; i < kept.Rect.size(); i++)
        EXPECT_EQ(kept.Rect[i].Max.X, alone.Rect[i].Max.X) << c.name;
    } catch (const Failure&) {
      EXPECT_FALSE(glyphs.ok()) << c.name;
      EXPECT_TRUE(kept.Text.empty()) << c.name;
    }
  }
}

// Thirty strings of 1,000,000 bytes make 30 MB, over the 20,000,000-byte cap. Because 'a' is a
// single byte, cutting at a character boundary leaves exactly the cap.
TEST(PlainText, PageTextIsCapped) {
  // A 1 MB string in a form painted 30 times: the page stops at the cap without an error.
  std::string big(1'000'000, 'a');
  std::string page;
  for (int i = 0; i < 30; i++) page += "/X1 Do ";
  auto r = doc({page}, "/X1 20 0 R", {{20, "", "(" + big + ") Tj"}});
  auto t = r->Page(1).GetPlainText();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->size(), kMaxPageTextBytes);
}

TEST(PlainText, DocumentUsesEachPagesFonts) {
  // Both pages call their font F1, but they are different fonts: page 2's maps A to Z.
  auto r = doc({"BT /F1 9 Tf (A) Tj ET", "BT /F1 9 Tf (A) Tj ET"}, "", {}, true);
  auto t = r->GetPlainText();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "\nA\nZ");

  // Page 1 reads, but page 2's "/F1 Tf" fails, and with it the whole document.
  auto failing = doc({"BT (a) Tj ET", "/F1 Tf"});
  auto e = failing->GetPlainText();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "bad TL");
}

// A page without Contents, and a page number past the last page, both read as empty text without
// an error.
TEST(PlainText, NoContents) {
  testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R >>");
  auto r = NewReaderFromBytes(b.finishTable("/Root 1 0 R"));
  ASSERT_TRUE(r.ok());
  auto t = (*r)->Page(1).GetPlainText();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, "");
  auto none = (*r)->Page(5).GetPlainText();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
}

// Formats rows as "Position:[s][s] " so a whole grouping compares as one string.
std::string rowsText(const Rows& rows) {
  std::string out;
  for (const auto& row : rows) {
    out += std::to_string(row.Position) + ":";
    for (const auto& t : row.Content) out += "[" + t.S + "]";
    out += " ";
  }
  return out;
}

TEST(TextByRow, GroupsByBaseline) {
  struct Case {
    std::string name;
    std::string content;
    std::string rows;
  };
  // Rows are keyed by truncated y and ordered by X within a row; Td adds an empty item at the Tm
  // position without moving; each string of a TJ is its own item.
  const std::vector<Case> cases = {
      {"truncated baselines share a row", "BT 1 0 0 1 50 700.9 Tm (b) Tj 1 0 0 1 10 700.2 Tm (a) Tj ET",
       "700:[a][b] "},
      {"both sides of zero", "BT 1 0 0 1 0 -0.5 Tm (x) Tj 1 0 0 1 5 0.5 Tm (y) Tj ET", "0:[x][y] "},
      {"top first", "BT 1 0 0 1 0 100 Tm (low) Tj 1 0 0 1 0 700 Tm (high) Tj ET", "700:[high] 100:[low] "},
      {"Td adds an empty item and does not move", "BT 1 0 0 1 0 300 Tm 0 -50 Td (a) Tj ET", "300:[][a] "},
      {"TJ strings are items", "BT /F2 9 Tf [(a) 5 (\x80)] TJ ET", "0:[a][€] "},
  };
  for (const auto& c : cases) {
    auto r = doc({c.content});
    auto rows = r->Page(1).GetTextByRow();
    ASSERT_TRUE(rows.ok()) << c.name << ": " << rows.error().message();
    EXPECT_EQ(rowsText(*rows), c.rows) << c.name;
  }
  // A Tm with five operands fails the whole grouping.
  auto bad = doc({"BT 1 0 0 1 5 Tm (a) Tj ET"});
  auto rows = bad->Page(1).GetTextByRow();
  EXPECT_FALSE(rows.ok());
}

TEST(TextByColumn, GroupsByLeftEdge) {
  // 10 and 10.5 both truncate to column 10 and 200.7 to column 200. Within column 10, "a" at y 500
  // comes before "b" at y 10.
  auto r = doc({"BT 1 0 0 1 200.7 10 Tm (c) Tj 1 0 0 1 10 10 Tm (b) Tj 1 0 0 1 10.5 500 Tm (a) Tj ET"});
  auto cols = r->Page(1).GetTextByColumn();
  ASSERT_TRUE(cols.ok());
  ASSERT_EQ(cols->size(), 2u);
  EXPECT_EQ((*cols)[0].Position, 10);
  ASSERT_EQ((*cols)[0].Content.size(), 2u);
  EXPECT_EQ((*cols)[0].Content[0].S, "a");
  EXPECT_EQ((*cols)[0].Content[1].S, "b");
  EXPECT_EQ((*cols)[1].Position, 200);
  // Less(0, 1) holds because item 0 is higher on the page.
  EXPECT_TRUE((*cols)[0].Content.Less(0, 1));
}

// Three pages share one content stream and differ by their boxes: each page reads only the
// glyphs that reach into its crop box, else its media box.
TEST(PlainText, GlyphsOutsideThePageAreLeftOut) {
  // Four pages share one content stream and one inherited font. Page 13's box has no area, so it
  // keeps everything, including "over".
  testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2,
        "<< /Type /Pages /Kids [10 0 R 11 0 R 12 0 R 13 0 R] /Count 4 /Resources << /Font << /F1 5 0 R >> >> "
        ">>");
  b.obj(10, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R >>");
  b.obj(11, "<< /Type /Page /Parent 2 0 R /MediaBox [300 0 600 300] /Contents 4 0 R >>");
  // The crop box is given with its corners in reverse order; the expected text shows it still
  // bounds the full 600 by 300 area, so only "over" above it is left out.
  b.obj(12, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 300] /CropBox [600 300 0 0] /Contents 4 0 R >>");
  // Without a box of some area, nothing is left out.
  b.obj(13, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 0 0] /Contents 4 0 R >>");
  // Courier at 10: each glyph 6 wide. "left" from 10; "right" from 310; "both" from 290 across
  // the edge at 300 ("bo" before it, "oth" reaching past it); "over" above the page; "form" at
  // 320 through the matrix.
  b.stream(4, "",
           "BT /F1 10 Tf 1 0 0 1 10 100 Tm (left) Tj 1 0 0 1 310 100 Tm (right) Tj ET "
           "BT /F1 10 Tf 1 0 0 1 290 50 Tm (both) Tj 1 0 0 1 10 305 Tm (over) Tj ET "
           "q 1 0 0 1 300 0 cm BT /F1 10 Tf 1 0 0 1 20 20 Tm (form) Tj ET Q",
           true);
  // Codes 32 to 127 are each 600 wide, so each glyph is 6 wide at size 10.
  std::string widths = "[";
  for (int c = 32; c < 128; c++) widths += " 600";
  b.obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /FirstChar 32 /Widths " + widths + "] >>");
  auto r = NewReaderFromBytes(b.finishTable("/Root 1 0 R"));
  ASSERT_TRUE(r.ok());
  // Page 1 (0 to 300) keeps "bo": the glyphs starting at 290 and 296 reach into it. Page 2 (300 to
  // 600) keeps "oth", starting with the glyph from 296 to 302, and "form" at 320. The trailing
  // "\n" of page 1 comes from a text object whose strings all fall outside.
  const std::vector<std::string> want = {"\nleft\nbo\n", "\nright\noth\nform", "\nleft right\nboth\nform",
                                         "\nleft right\nboth\nover\nform"};
  for (int i = 0; i < 4; i++) {
    auto t = (*r)->Page(i + 1).GetPlainText();
    ASSERT_TRUE(t.ok()) << i;
    EXPECT_EQ(*t, want[i]) << "page " << i + 1;
  }
  // A font written top to bottom is placed left to right here: its glyphs are not judged.
  testing::PdfBuilder v;
  v.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  v.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  v.obj(3,
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Resources << /Font << /F1 5 0 R >> >> "
        "/Contents 4 0 R >>");
  // Eighty glyphs placed left to right at 10 apart would run far past the 300-wide box, yet all
  // must be kept.
  v.stream(4, "", "BT /F1 10 Tf 1 0 0 1 10 280 Tm (" + std::string(80, 'v') + ") Tj ET", true);
  // A composite font with vertical Identity encoding and a default width of 1000.
  v.obj(5,
        "<< /Type /Font /Subtype /Type0 /BaseFont /V /Encoding /Identity-V /DescendantFonts [<< /Subtype "
        "/CIDFontType0 /DW 1000 >>] >>");
  auto vr = NewReaderFromBytes(v.finishTable("/Root 1 0 R"));
  ASSERT_TRUE(vr.ok());
  auto vt = (*vr)->Page(1).GetPlainText();
  ASSERT_TRUE(vt.ok());
  EXPECT_EQ(std::count(vt->begin(), vt->end(), 'v'), 80);

  // The positioned glyphs leave out the same ones.
  pdf::Content c = (*r)->Page(1).Content();
  std::string shown;
  for (const auto& g : c.Text) shown += g.S;
  EXPECT_EQ(shown, "leftbo");
}

// A font whose codes read as control characters, or a simple font whose codes read as the
// bytes of a multi-byte encoding one byte a character, is named; text that reads is not.
TEST(PlainText, FontsWhoseTextLooksUndecodedAreNamed) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> fonts;
  };
  // The same line is expected for every doubtful case, all of them using F2.
  const std::string doubt = "the text of font F2 may not be decoded right";
  const std::vector<Case> cases = {
      {"GBK codes in a WinAnsi font", "BT /F2 12 Tf (\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7) Tj ET", {doubt}},
      {"word spaces that read as control characters",
       "BT /F2 12 Tf (one\x03two\x03three\x03"
       "four\x03"
       "five) Tj ET",
       {doubt}},
      {"subset codes without a map", "BT /F2 12 Tf (\x01\x02\x03\x04\x05\x06) Tj ET", {doubt}},
      {"accented Latin text",
       "BT /F2 12 Tf (Caf\xE9 cr\xE8me \xE0 c\xF4t\xE9, na\xEFve \xDC"
       "ber) Tj ET",
       {}},
      {"a few symbols", "BT /F2 12 Tf (\xA9 2024 \x95 \xAE) Tj ET", {}},
      {"plain text", "BT /F1 12 Tf (Hello world) Tj ET", {}},
  };
  // A composite font without a map or a program of its own: nothing says what its codes read.
  testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F9 5 0 R >> >> /Contents 4 0 R >>");
  // Codes shown through a composite font with no map; Read is given null fonts and a PageLeftOut
  // that collects the named fonts.
  b.stream(4, "", std::string("BT /F9 12 Tf <0102030405060708> Tj ET"), true);
  b.obj(5,
        "<< /Type /Font /Subtype /Type0 /BaseFont /C /Encoding /Identity-H /DescendantFonts [<< /Subtype "
        "/CIDFontType0 >>] >>");
  auto composite = NewReaderFromBytes(b.finishTable("/Root 1 0 R"));
  ASSERT_TRUE(composite.ok());
  PageGlyphs cg;
  PageLeftOut cl;
  ASSERT_TRUE((*composite)->Page(1).Read(cg, nullptr, &cl).ok());
  EXPECT_EQ(cl.fonts, std::vector<std::string>{"the text of font F9 may not be decoded right"});

  // A Type 3 font drawing a bullet whose glyph has no Unicode (a TeX list): beside text that
  // decoded it is a symbol; many such codes, or nothing decoded beside them, stay in doubt.
  const std::string bullets =
      "BT /T3 10 Tf (\x0f) Tj ET BT /F1 10 Tf (First item of the list) Tj ET "
      "BT /T3 10 Tf (\x0f) Tj ET BT /F1 10 Tf (Second item of the list) Tj ET "
      "BT /T3 10 Tf (\x0f) Tj ET BT /F1 10 Tf (Third item of the list) Tj ET "
      "BT /T3 10 Tf (\x0f) Tj ET BT /F1 10 Tf (Fourth item of the list) Tj ET ";
  const std::string t3doubt = "the text of font T3 may not be decoded right";
  const std::vector<Case> type3 = {
      {"bullets beside text", bullets, {}},
      {"bullets alone", "BT /T3 10 Tf (\x0f\x0f\x0f\x0f\x0f) Tj ET", {t3doubt}},
      {"many codes",
       "BT /T3 10 Tf (\x01\x02\x03\x04\x05) Tj ET BT /F1 10 Tf (" + std::string(200, 'a') + ") Tj ET",
       {t3doubt}},
  };
  for (const auto& c : type3) {
    testing::PdfBuilder t;
    t.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    t.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    t.obj(3,
          "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R /T3 6 0 R >> >> /Contents 4 0 R >>");
    t.stream(4, "", c.content, true);
    t.obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    // A Type 3 font whose codes 1 to 5 and 15 all draw with one procedure; codes 6 to 14 have
    // width 0.
    t.obj(6,
          "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 10 10] /FontMatrix [0.001 0 0 0.001 0 0] /CharProcs "
          "<< "
          "/a1 7 0 R /a2 7 0 R /a3 7 0 R /a4 7 0 R /a5 7 0 R /a15 7 0 R >> /Encoding << /Differences [1 /a1 "
          "/a2 "
          "/a3 /a4 /a5 15 /a15] >> /FirstChar 1 /LastChar 15 /Widths [500 500 500 500 500 0 0 0 0 0 0 0 0 0 "
          "500] "
          ">>");
    // The shared glyph procedure: d1 sets the width and box, then it fills a square.
    t.stream(7, "", "500 0 0 0 10 10 d1 0 0 10 10 re f");
    auto r = NewReaderFromBytes(t.finishTable("/Root 1 0 R"));
    ASSERT_TRUE(r.ok()) << c.name;
    PageGlyphs glyphs;
    PageLeftOut leftOut;
    // Read must succeed; the doubt is reported, not raised.
    ASSERT_TRUE((*r)->Page(1).Read(glyphs, nullptr, &leftOut).ok()) << c.name;
    EXPECT_EQ(leftOut.fonts, c.fonts) << c.name;
  }
  // The cases that use the shared fonts of doc(); plain and accented text must name no font.
  for (const auto& c : cases) {
    auto r = doc({c.content});
    PageGlyphs glyphs;
    PageLeftOut leftOut;
    auto t = r->Page(1).Read(glyphs, nullptr, &leftOut);
    ASSERT_TRUE(t.ok()) << c.name;
    EXPECT_EQ(leftOut.fonts, c.fonts) << c.name;
  }
}

TEST(StyledTexts, RunsOfOneFontSizeAndLine) {
  // Size 10 and 10.05 on baselines 4 apart merge; a baseline 5 away starts a new run.
  auto r = doc({"BT /F1 10 Tf (ab) Tj 1 0 0 1 0 4 Tm (c) Tj 1 0 0 1 0 9 Tm (d) Tj /F2 10 Tf (e) Tj ET",
                "BT /F1 10 Tf (x) Tj ET"});
  auto runs = r->GetStyledTexts();
  std::string out;
  for (const auto& t : runs) out += t.Font + ":" + t.S + " ";
  EXPECT_EQ(out, "Helvetica:abc Helvetica:d Arial:e Helvetica:x ");

  // The fields in order are font, size, X, Y, width and text: a baseline 4 away and a size 0.05
  // away still belong to one run.
  Text run{"F", 10, 0, 0, 1, "a"};
  Text next{"F", 10.05, 0, 4, 1, "b"};
  EXPECT_TRUE(IsSameSentence(run, next));
  // At 5 apart the baselines fail the under-5 test.
  next.Y = 5;
  EXPECT_FALSE(IsSameSentence(run, next));
  // An empty run never takes a follower, even with everything else equal.
  run.S.clear();
  next.Y = 0;
  EXPECT_FALSE(IsSameSentence(run, next));
}

}  // namespace
}  // namespace pdf
