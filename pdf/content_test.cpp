/*
 * Checks that a page's positioned content puts glyphs and rectangles where its content operators
 * place them. Each test builds a small one-page document in memory with pageDoc and reads
 * Page(1).Content(). It then compares the compact string from glyphs() with the expected text,
 * position, font size and width. The cases cover text-state operators, forms painted with Do
 * (including nesting and self-painting), rectangle corners, the messages of the Failure raised on
 * malformed operands, pages without contents, and the matrix product.
 */
#include "pdf/content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdf/page.h"
#include "pdf/read.h"
#include "pdf/testbuilder.h"

namespace pdf {
namespace {

// Widths for codes 32 to 127: 250 for the space, 500 for everything else.
std::string widths() {
  // The opening 250 is the width of code 32. The loop adds 95 entries for codes 33 to 127, giving
  // the 96 widths that /FirstChar 32 and the Type0 /W entry starting at 32 both expect.
  std::string w = "[250";
  for (int c = 33; c < 128; c++) w += " 500";
  return w + "]";
}

// A one-page document: F1 is a simple font (space 250, other codes 500 wide), F2 a Type0 font
// with the same widths; `xobjects` are extra XObject entries and `objects` extra numbered
// objects (form streams: number, dictionary entries, data).
struct Form {
  uint32_t num;
  std::string entries;
  std::string data;
};

// The fonts and XObjects sit in the resources of the Pages node (object 2), and the page reaches
// them from there. f1Name becomes F1's BaseFont so FontNames can check prefix stripping. A
// document that fails to open records a test failure and yields nullptr.
std::unique_ptr<Reader> pageDoc(const std::string& content, const std::string& xobjects = "",
                                const std::vector<Form>& forms = {},
                                const std::string& f1Name = "Helvetica") {
  testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2,
        "<< /Type /Pages /Kids [3 0 R] /Count 1 /Resources << /Font << /F1 5 0 R /F2 6 0 R >> /XObject << " +
            xobjects + " >> >> >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>");
  b.stream(4, "", content, true);
  b.obj(5,
        "<< /Type /Font /Subtype /Type1 /BaseFont /" + f1Name + " /FirstChar 32 /Widths " + widths() + " >>");
  b.obj(6,
        "<< /Type /Font /Subtype /Type0 /BaseFont /CID /Encoding /Identity-H /DescendantFonts [<< /W [32 " +
            widths() + "] >>] >>");
  for (const auto& f : forms) b.stream(f.num, "/Type /XObject /Subtype /Form " + f.entries, f.data);
  auto r = NewReaderFromBytes(b.finishTable("/Root 1 0 R"));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(*r) : nullptr;
}

// Each glyph becomes "S@X,Y fsSize wWidth; " through %g, so 2.5 prints as 2.5 and 10 as 10. An
// entry longer than the 160-byte buffer is cut short.
std::string glyphs(const pdf::Content& c) {
  std::string out;
  for (const auto& t : c.Text) {
    char buf[160];
    snprintf(buf, sizeof buf, "%s@%g,%g fs%g w%g; ", t.S.c_str(), t.X, t.Y, t.FontSize, t.W);
    out += buf;
  }
  return out;
}

TEST(PageContent, GlyphPositions) {
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  };
  // With F1 at size 10, a glyph is 500/1000 × 10 = 5 wide and a space 2.5. For TJ, A ends at 5,
  // and -500 moves right by 5, putting B at 10. B ends at 15, and 250 moves back 2.5, putting C at
  // 12.5. For word spacing, the space's 2.5 plus Tw 2 places A at 4.5. The Type0 case keeps A at
  // 2.5.
  const std::vector<Case> cases = {
      {"moved by Td", "BT /F1 10 Tf 100 200 Td (AB) Tj ET", "A@100,200 fs10 w5; B@105,200 fs10 w5; "},
      {"Tz halves size, width and advance", "BT /F1 10 Tf 50 Tz (AB) Tj ET",
       "A@0,0 fs5 w2.5; B@2.5,0 fs5 w2.5; "},
      {"word spacing on a simple font's space", "BT /F1 10 Tf 2 Tw ( A) Tj ET",
       " @0,0 fs10 w2.5; A@4.5,0 fs10 w5; "},
      {"no word spacing in a Type0 font", "BT /F2 10 Tf 2 Tw ( A) Tj ET",
       " @0,0 fs10 w2.5; A@2.5,0 fs10 w5; "},
      {"character spacing", "BT /F1 10 Tf 1 Tc (AB) Tj ET", "A@0,0 fs10 w5; B@6,0 fs10 w5; "},
      {"TJ offsets move right", "BT /F1 10 Tf [(A) -500 (B) 250 (C)] TJ ET",
       "A@0,0 fs10 w5; B@10,0 fs10 w5; C@12.5,0 fs10 w5; "},
      {"cm scales and moves", "2 0 0 2 10 20 cm BT /F1 10 Tf (A) Tj ET", "A@10,20 fs20 w10; "},
      {"before BT the text matrix is zero", "/F1 10 Tf (A) Tj", "A@0,0 fs0 w0; "},
      {"turned by 90 degrees", "BT /F1 10 Tf 0 1 -1 0 50 60 Tm (A) Tj ET", "A@50,60 fs0 w0; "},
      {"rise", "BT /F1 10 Tf 5 Ts (A) Tj ET", "A@0,5 fs10 w5; "},
      {"T* with leading", "BT /F1 10 Tf 12 TL T* (A) Tj ET", "A@0,-12 fs10 w5; "},
      {"TD sets the leading", "BT /F1 10 Tf 0 -14 TD T* (A) Tj ET", "A@0,-28 fs10 w5; "},
      {"quote moves to the next line", "BT /F1 10 Tf 10 TL (A) ' ET", "A@0,-10 fs10 w5; "},
      {"double quote sets spacing", "BT /F1 10 Tf 10 TL 1 2 (AB) \" ET",
       "A@0,-10 fs10 w5; B@7,-10 fs10 w5; "},
      {"q and Q restore the matrix", "q 1 0 0 1 100 0 cm Q BT /F1 10 Tf (A) Tj ET", "A@0,0 fs10 w5; "},
      {"an unmatched Q is ignored", "Q BT /F1 10 Tf (A) Tj ET", "A@0,0 fs10 w5; "},
      // Past kMaxStateDepth saved states a "q" saves nothing, so this Q restores the state of
      // the 1024th q, before the scaling.
      {"q past the depth cap is not saved",
       [] {
         std::string s;
         for (size_t i = 0; i < kMaxStateDepth; i++) s += "q ";
         // The expected fs10 shows that neither the 2× nor the 3× scaling outlives the single Q.
         return s + "2 0 0 2 0 0 cm q 3 0 0 3 0 0 cm Q BT /F1 10 Tf (A) Tj ET";
       }(),
       "A@0,0 fs10 w5; "},
      {"BT resets the text matrix", "BT /F1 10 Tf 9 9 Td ET BT (A) Tj ET", "A@0,0 fs10 w5; "},
      {"unknown font has no widths", "BT /F9 10 Tf (A) Tj ET", "A@0,0 fs10 w0; "},
      {"inline image between texts",
       "BT /F1 10 Tf (A) Tj ET BI /W 1 /H 1 ID ))\xff EI BT /F1 10 Tf (B) Tj ET",
       "A@0,0 fs10 w5; B@0,0 fs10 w5; "},
  };
  for (const auto& c : cases) {
    auto r = pageDoc(c.content);
    EXPECT_EQ(glyphs(r->Page(1).Content()), c.want) << c.name;
  }
}

TEST(PageContent, FontNames) {
  struct Case {
    std::string base;
    std::string want;
  };
  // "AB+C+D" gives "C+D": only the text up to the first "+" is removed, and a name without "+"
  // stays whole.
  for (const Case& c :
       std::vector<Case>{{"ABCDEF+Helvetica", "Helvetica"}, {"AB+C+D", "C+D"}, {"Times", "Times"}}) {
    auto r = pageDoc("BT /F1 10 Tf (A) Tj ET", "", {}, c.base);
    auto content = r->Page(1).Content();
    ASSERT_EQ(content.Text.size(), 1u);
    EXPECT_EQ(content.Text[0].Font, c.want);
  }
}

TEST(PageContent, Forms) {
  const std::string showA = "BT /F1 10 Tf (A) Tj ET";
  struct Case {
    std::string name;
    std::string content;
    std::string xobjects;
    std::vector<Form> forms;
    std::string want;
  };
  // A form matrix [2 0 0 2 5 0] maps the glyph origin to 5,0 and doubles size and width to 20 and
  // 10. In the failure case the form starts at the page's text position 7,0. Its one-operand Td
  // raises, which keeps A and drops B, and C still shows at 7,0, so the form's advance does not
  // carry back to the page.
  std::vector<Case> cases = {
      {"form matrix scales and moves",
       "/X1 Do",
       "/X1 20 0 R",
       {{20, "/Matrix [2 0 0 2 5 0]", showA}},
       "A@5,0 fs20 w10; "},
      {"a four-element matrix is ignored",
       "/X1 Do",
       "/X1 20 0 R",
       {{20, "/Matrix [2 0 0 2]", showA}},
       "A@0,0 fs10 w5; "},
      {"form under cm", "1 0 0 1 0 50 cm /X1 Do", "/X1 20 0 R", {{20, "", showA}}, "A@0,50 fs10 w5; "},
      {"image XObjects add nothing",
       "/Im Do",
       "/Im 20 0 R",
       {{20, "/Subtype /Image /Width 1 /Height 1", "x"}},
       ""},
      {"a self-painting form is painted once",
       "/X1 Do",
       "/X1 20 0 R",
       {{20, "", showA + " /X1 Do"}},
       "A@0,0 fs10 w5; "},
      {"state inside a form does not leak",
       "/X1 Do BT /F1 10 Tf (B) Tj ET",
       "/X1 20 0 R",
       {{20, "", "q 1 0 0 1 30 0 cm q " + showA}},
       "A@30,0 fs10 w5; B@0,0 fs10 w5; "},
      {"a failure ends only the form",
       "BT /F1 10 Tf 7 0 Td /X1 Do (C) Tj ET",
       "/X1 20 0 R",
       {{20, "", "(A) Tj 1 Td (B) Tj"}},
       "A@7,0 fs10 w5; C@7,0 fs10 w5; "},
      {"form with its own resources",
       "/X1 Do",
       "/X1 20 0 R",
       {{20, "/Resources << /Font << /F1 6 0 R >> >>", "BT /F1 10 Tf ( ) Tj ET"}},
       " @0,0 fs10 w2.5; "},
  };
  // Eleven forms, each showing A and painting the next: ten are painted.
  Case chain{"eleven nested forms paint ten", "/X1 Do", "", {}, ""};
  // Forms 20 to 30 are named X1 to X11, and each shows A and paints the next. X11's "/X12 Do"
  // names nothing in the resources.
  for (int i = 1; i <= 11; i++) {
    chain.xobjects += "/X" + std::to_string(i) + " " + std::to_string(19 + i) + " 0 R ";
    chain.forms.push_back({static_cast<uint32_t>(19 + i), "", showA + " /X" + std::to_string(i + 1) + " Do"});
  }
  // Ten A's at the origin, one for each painted level.
  for (int i = 0; i < 10; i++) chain.want += "A@0,0 fs10 w5; ";
  cases.push_back(chain);
  for (const auto& c : cases) {
    auto r = pageDoc(c.content, c.xobjects, c.forms);
    EXPECT_EQ(glyphs(r->Page(1).Content()), c.want) << c.name;
  }
}

TEST(PageContent, Rectangles) {
  // Under a 2× cm, the corners still come out unscaled. For 10 20 -5 6, Max is (10 + -5, 20 + 6) =
  // (5, 26), so the negative width leaves Max.X below Min.X. For 1 2 3 4, Max is (4, 6).
  auto r = pageDoc("2 0 0 2 0 0 cm 10 20 -5 6 re 1 2 3 4 re f");
  auto c = r->Page(1).Content();
  ASSERT_EQ(c.Rect.size(), 2u);
  EXPECT_EQ(c.Rect[0].Min.X, 10);
  EXPECT_EQ(c.Rect[0].Max.X, 5);
  EXPECT_EQ(c.Rect[0].Min.Y, 20);
  EXPECT_EQ(c.Rect[0].Max.Y, 26);
  EXPECT_EQ(c.Rect[1].Max.X, 4);
  EXPECT_EQ(c.Rect[1].Max.Y, 6);
}

TEST(PageContent, FailuresUnwind) {
  struct Case {
    std::string content;
    std::string failure;
  };
  // Each stream gives an operator operands it cannot use, such as three for Tf, four for cm, one
  // for Td, or two strings for Tj. Content() raises a Failure instead of returning partial
  // content, and its message must match exactly.
  const std::vector<Case> cases = {
      {"BT /F1 10 12 Tf ET", "bad TL"},
      {"1 0 0 1 cm", "bad g.Tm"},
      {"BT 1 Td ET", "bad Td"},
      {"(a) (b) Tj", "bad Tj operator"},
      {"1 2 \" ", "bad \" operator"},
      {"1 2 3 re", "bad re"},
      {"1 2 Tz", "bad Tz"},
      {"Tc", "bad g.Tc"},
      {"end", "mismatched begin/end"},
  };
  for (const auto& c : cases) {
    auto r = pageDoc(c.content);
    try {
      r->Page(1).Content();
      ADD_FAILURE() << "no failure for " << c.content;
    } catch (const Failure& f) {
      EXPECT_EQ(f.error().message(), c.failure) << c.content;
    }
  }
}

TEST(PageContent, NoContents) {
  testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R >>");
  auto r = NewReaderFromBytes(b.finishTable("/Root 1 0 R"));
  ASSERT_TRUE(r.ok());
  // A page with no /Contents yields empty text and rectangles.
  auto c = (*r)->Page(1).Content();
  EXPECT_TRUE(c.Text.empty());
  EXPECT_TRUE(c.Rect.empty());
  // Page 7 of a one-page document also yields empty text here rather than a Failure.
  EXPECT_TRUE((*r)->Page(7).Content().Text.empty());
}

TEST(Matrix, Multiply) {
  matrix a = {{{1, 2, 0}, {3, 4, 0}, {5, 6, 1}}};
  matrix b = {{{2, 0, 0}, {0, 2, 0}, {1, 1, 1}}};
  // Row 2 of the product is 5·2 + 6·0 + 1·1 = 11 and 5·0 + 6·2 + 1·1 = 13. Row 0 is 1·2 = 2 and
  // 2·2 = 4. The corner 0·0 + 0·0 + 1·1 = 1 stays 1.
  matrix z = mul(a, b);
  EXPECT_EQ(z[0][0], 2);
  EXPECT_EQ(z[0][1], 4);
  EXPECT_EQ(z[2][0], 11);
  EXPECT_EQ(z[2][1], 13);
  EXPECT_EQ(z[2][2], 1);
}

}  // namespace
}  // namespace pdf
