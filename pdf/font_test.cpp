#include "pdf/font.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pdf/page.h"
#include "pdf/plaintext.h"
#include "pdf/read.h"
#include "pdf/testbuilder.h"
#include "pdf/text.h"

namespace pdf {
namespace {

// A one-page document whose font F1 is object 5 with `font` as its dictionary; `more` adds the
// objects from 6 on that the font names.
struct FontDoc {
  std::unique_ptr<Reader> r;
  pdf::Font font() const { return r->Page(1).Font("F1"); }
};

FontDoc makeFontWith(const std::string& font, const std::function<void(testing::PdfBuilder&)>& more) {
  testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>");
  b.stream(4, "", "BT /F1 12 Tf (x) Tj ET");
  b.obj(5, font);
  more(b);
  auto r = NewReaderFromBytes(b.finishTable("/Root 1 0 R"));
  EXPECT_TRUE(r.ok());
  return FontDoc{r.ok() ? std::move(*r) : nullptr};
}

// The same with `cmap`, when given, as the ToUnicode stream object 6.
FontDoc makeFont(const std::string& font, const std::string& cmap = "") {
  return makeFontWith(font, [&](testing::PdfBuilder& b) {
    if (!cmap.empty()) b.stream(6, "", cmap, true);
  });
}

std::string cmapProgram(const std::string& body,
                        const std::string& space = "1 begincodespacerange <0000> <FFFF> endcodespacerange") {
  return "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /T def " + space + "\n" +
         body + "\nendcmap CMapName currentdict /CMap defineresource pop end end";
}

// The glyphs of `raw` as "code:text" items.
std::string glyphs(pdf::Font& f, const std::string& raw) {
  std::string out;
  for (const auto& g : decodeGlyphs(f.Encoder(), raw)) out += std::to_string(g.code) + ":" + g.text + " ";
  return out;
}

TEST(FontDecoding, EncodingsAndToUnicode) {
  const std::string uniCmap = cmapProgram("1 beginbfrange <0003> <0020> <0020> endbfrange");
  struct Case {
    std::string name;
    std::string font;
    std::string cmap;
    std::string raw;
    std::string text;
  };
  const std::vector<Case> cases = {
      // A ToUnicode map wins over a named code table for the codes it covers; the table reads
      // the rest.
      {"winansi reads through ToUnicode",
       "<< /Subtype /TrueType /Encoding /WinAnsiEncoding /ToUnicode 6 0 R >>",
       cmapProgram("1 beginbfchar <80> <0041> endbfchar",
                   "1 begincodespacerange <00> <FF> endcodespacerange"),
       "\x80\x81\x82"
       "A",
       "A\uFFFD\u201AA"},
      // A subset font: its codes 0x21, 0x22, ... are glyph numbers the map names.
      {"winansi subset", "<< /Subtype /TrueType /Encoding /WinAnsiEncoding /ToUnicode 6 0 R >>",
       cmapProgram(
           "1 beginbfrange <21> <23> <0053> endbfrange 2 beginbfchar <24> <0065> <25> <0020> endbfchar",
           "1 begincodespacerange <00> <FF> endcodespacerange"),
       "!\"#$%&", "STUe &"},
      {"macroman subset", "<< /Subtype /Type1 /Encoding /MacRomanEncoding /ToUnicode 6 0 R >>",
       cmapProgram("1 beginbfrange <21> <22> [<0053> <006F>] endbfrange 1 beginbfchar <23> <006D> endbfchar",
                   "1 begincodespacerange <00> <FF> endcodespacerange"),
       "!\"#\xDB", "Som€"},
      // Codes stay one byte: a map written with two-byte entries still reads them.
      {"two-byte entries of a one-byte font",
       "<< /Subtype /TrueType /Encoding /WinAnsiEncoding /ToUnicode 6 0 R >>",
       cmapProgram("1 beginbfchar <0021> <0048> endbfchar 1 beginbfrange <0022> <0023> <0069> endbfrange"),
       "!\"#", "Hij"},
      // A map the reader rejects or that maps nothing leaves the table.
      {"winansi with a rejected map", "<< /Subtype /TrueType /Encoding /WinAnsiEncoding /ToUnicode 6 0 R >>",
       cmapProgram("1 beginbfchar <21> <0042> endbfchar",
                   "1 begincodespacerange <0000> <FF> endcodespacerange"),
       "!\x80", "!€"},
      {"macroman with an empty map", "<< /Subtype /Type1 /Encoding /MacRomanEncoding /ToUnicode 6 0 R >>",
       cmapProgram("", "1 begincodespacerange <00> <FF> endcodespacerange"), "!\xDB", "!€"},
      {"winansi with a failing map", "<< /Subtype /TrueType /Encoding /WinAnsiEncoding /ToUnicode 6 0 R >>",
       cmapProgram("1 endbfchar", "1 begincodespacerange <00> <FF> endcodespacerange"), "!\x80", "!€"},
      {"macroman", "<< /Subtype /Type1 /Encoding /MacRomanEncoding >>", "", "\xDB\xF0\x80", "€\uF8FFÄ"},
      {"pdfdoc by default", "<< /Subtype /Type1 >>", "", std::string("\x93\x00", 2), "\uFB01\uFFFD"},
      {"identity without ToUnicode", "<< /Subtype /Type0 /Encoding /Identity-H >>", "",
       std::string("\x00"
                   "A",
                   2),
       "\uFFFDA"},
      {"identity with bfrange", "<< /Subtype /Type0 /Encoding /Identity-H /ToUnicode 6 0 R >>", uniCmap,
       std::string("\x00\x03\x00\x05", 4), " \""},
      {"vertical identity with bfrange", "<< /Subtype /Type0 /Encoding /Identity-V /ToUnicode 6 0 R >>",
       uniCmap, std::string("\x00\x03", 2), " "},
      {"ucs2", "<< /Subtype /Type0 /Encoding /UniGB-UCS2-H >>", "",
       std::string("\x4E\x2D\xD8\x3D\xDE\x00", 6), "中😀"},
      // Every predefined Unicode CMap reads as UTF-16, never as raw bytes.
      {"utf16 map", "<< /Subtype /Type0 /Encoding /UniJIS-UTF16-H >>", "",
       std::string("\x00H\x00i\xD8\x3D\xDE\x00", 8), "Hi😀"},
      {"vertical ucs2 map", "<< /Subtype /Type0 /Encoding /UniKS-UCS2-V >>", "", std::string("\xAC\x00", 2),
       "가"},
      {"other named encoding", "<< /Subtype /Type1 /Encoding /StandardEncoding >>", "", "\xE9", "\uFFFD"},
      {"differences", "<< /Subtype /Type1 /Encoding << /Differences [24 /a /b 30 /c] >> >>", "",
       "\x18\x19\x1e\x1a", "abc"},
      {"differences: unknown glyph names keep the byte",
       "<< /Subtype /Type1 /Encoding << /Differences [65 /uni0041 /Omega] >> >>", "", "AB", "A\u2126"},
      {"differences: the first named entry wins",
       "<< /Subtype /Type1 /Encoding << /Differences [65 /B 65 /C] >> >>", "", "A", "B"},
      {"identity ToUnicode name", "<< /Subtype /Type0 /Encoding /Identity-H /ToUnicode /Identity-H >>", "",
       std::string("\x01\x42\x00"
                   "A",
                   4),
       "łA"},
      // A code-space range whose low and high differ in length rejects the CMap.
      {"rejected cmap falls back to the bytes",
       "<< /Subtype /Type0 /Encoding /Identity-H /ToUnicode 6 0 R >>",
       cmapProgram("1 beginbfchar <41> <0042> endbfchar",
                   "1 begincodespacerange <0000> <FF> endcodespacerange"),
       "AB", "AB"},
      {"code-space count above its entries rejects the cmap",
       "<< /Subtype /Type0 /Encoding /Identity-H /ToUnicode 6 0 R >>",
       cmapProgram("1 beginbfchar <0041> <0042> endbfchar",
                   "2 begincodespacerange <0000> <FFFF> endcodespacerange"),
       std::string("\x00"
                   "A",
                   2),
       "A"},
      {"rejected cmap with Differences",
       "<< /Subtype /Type1 /Encoding << /Differences [65 /Z] >> /ToUnicode 6 0 R >>",
       cmapProgram("", "endcodespacerange"), "AB", "ZB"},
      // Where the map has no entry for a code, the font's own encoding reads it.
      {"no entry: the default encoding", "<< /Subtype /Type1 /ToUnicode 6 0 R >>",
       cmapProgram("1 beginbfchar <41> <0062> endbfchar",
                   "1 begincodespacerange <00> <7F> endcodespacerange"),
       "AC\x93", "bC\uFB01"},
      {"no entry: Differences over the base encoding",
       "<< /Subtype /Type1 /Encoding << /BaseEncoding /WinAnsiEncoding /Differences [66 /Z] >> /ToUnicode 6 "
       "0 R >>",
       cmapProgram("1 beginbfchar <41> <0061> endbfchar",
                   "1 begincodespacerange <00> <FF> endcodespacerange"),
       "AB\x92", "aZ\u2019"},
      {"an empty map on a simple font", "<< /Subtype /Type1 /ToUnicode 6 0 R >>",
       cmapProgram("", "1 begincodespacerange <00> <FF> endcodespacerange"), "A\x93", "A\uFB01"},
      {"an empty map on a composite font without a program",
       "<< /Subtype /Type0 /Encoding /Identity-H /ToUnicode 6 0 R >>", cmapProgram(""),
       std::string("\x00"
                   "A",
                   2),
       "\uFFFD"},
  };
  for (const auto& c : cases) {
    FontDoc d = makeFont(c.font, c.cmap);
    pdf::Font f = d.font();
    EXPECT_EQ(decodeText(f.Encoder(), c.raw), c.text) << c.name;
  }
}

TEST(FontDecoding, CmapEntries) {
  struct Case {
    std::string name;
    std::string body;
    std::string raw;  // as hex pairs
    std::string text;
  };
  const std::vector<Case> cases = {
      {"bfrange to a string", "1 beginbfrange <0010> <0012> <0041> endbfrange", "0011", "B"},
      {"bfrange to an array", "1 beginbfrange <0010> <0012> [<0058> <0059> <005A>] endbfrange", "0012", "Z"},
      {"bfrange array too short", "1 beginbfrange <0010> <0012> [<0058>] endbfrange", "0012", "\uFFFD"},
      {"in code space, unmapped", "1 beginbfchar <0001> <0041> endbfchar", "0002", "\uFFFD"},
      {"bfchar to several characters", "1 beginbfchar <0001> <00660069> endbfchar", "0001", "fi"},
      // Within one block the later entry wins; between blocks the earlier block wins.
      {"later entry of a block wins", "2 beginbfchar <0001> <0041> <0001> <0042> endbfchar", "0001", "B"},
      {"earlier block wins", "1 beginbfchar <0001> <0041> endbfchar 1 beginbfchar <0001> <0042> endbfchar",
       "0001", "A"},
      {"cidrange maps to code points", "1 begincidrange <0300> <03ff> 768 endcidrange", "0301", "\u0301"},
      {"crafted count stops at the empty stack", "99999999 beginbfchar <0001> <0041> endbfchar", "0001", "A"},
      // Overlapping ranges: the first stored (the last written of the block) decides a code.
      {"overlapping ranges", "2 beginbfrange <0010> <0020> <0041> <0015> <0030> <0061> endbfrange",
       "001600120025", "bCq"},
      // A high end of another length than the code compares as bytes: 0100 is above 01.
      {"shorter high end", "1 beginbfrange <0010> <01> <0041> endbfrange", "00110100", "B\uFFFD"},
      {"longer high end", "1 beginbfrange <0010> <001100> <0041> endbfrange", "00110012", "B\uFFFD"},
      {"codes far apart", "2 beginbfchar <0001> <0041> <ff00> <0042> endbfchar", "ff000001ff01", "BA\uFFFD"},
      {"a code past the last entry", "1 beginbfchar <0003> <0041> endbfchar", "000300040000",
       "A\uFFFD\uFFFD"},
      {"bfchar before bfrange",
       "1 beginbfrange <0001> <0005> <0041> endbfrange 1 beginbfchar <0003> <007A> endbfchar", "00020003",
       "Bz"},
  };
  for (const auto& c : cases) {
    FontDoc d = makeFont("<< /Subtype /Type0 /Encoding /Identity-H /ToUnicode 6 0 R >>", cmapProgram(c.body));
    pdf::Font f = d.font();
    std::string raw;
    for (size_t i = 0; i + 1 < c.raw.size(); i += 2)
      raw.push_back(static_cast<char>(std::stoi(c.raw.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(decodeText(f.Encoder(), raw), c.text) << c.name;
  }
}

// A page shown in a subset font with a named code table: codes 0x21 on are glyph numbers and
// the ToUnicode map says what they read.
TEST(FontDecoding, SubsetFontWithNamedTableReadsItsMap) {
  const std::string map = cmapProgram(
      "4 beginbfchar <21> <0053> <22> <006F> <23> <006D> <24> <0065> endbfchar "
      "1 beginbfrange <25> <26> [<0020> <0074>] endbfrange",
      "1 begincodespacerange <00> <FF> endcodespacerange");
  for (const std::string enc : {"WinAnsiEncoding", "MacRomanEncoding"}) {
    testing::PdfBuilder b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.obj(3,
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> "
          "/Contents 4 0 R >>");
    b.stream(4, "", "BT /F1 12 Tf 72 700 Td (!\"#$%&\"#) Tj ET", true);
    b.obj(5,
          "<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Palatino-Bold /FirstChar 33 /LastChar 38 "
          "/Widths [500 500 800 450 250 300] /Encoding /" +
              enc + " /ToUnicode 6 0 R >>");
    b.stream(6, "", map, true);
    auto r = NewReaderFromBytes(b.finishTable("/Root 1 0 R"));
    ASSERT_TRUE(r.ok()) << enc;
    auto t = (*r)->Page(1).GetPlainText();
    ASSERT_TRUE(t.ok()) << enc << ": " << t.error().message();
    EXPECT_EQ(*t, "\nSome tom") << enc;
  }
}

TEST(FontDecoding, GlyphSplitting) {
  FontDoc id = makeFont("<< /Subtype /Type0 /Encoding /Identity-H /ToUnicode 6 0 R >>",
                        cmapProgram("1 beginbfrange <0003> <0020> <0020> endbfrange"));
  pdf::Font f = id.font();
  EXPECT_EQ(glyphs(f, std::string("\x00\x03\x00\x03", 4)), "3:  3:  ");

  // A byte outside every range reads U+FFFD and advances one byte.
  FontDoc mixed = makeFont("<< /Subtype /Type0 /Encoding /Identity-H /ToUnicode 6 0 R >>",
                           cmapProgram("1 beginbfchar <8140> <3000> endbfchar",
                                       "2 begincodespacerange <00> <7F> <8140> <9FFC> endcodespacerange"));
  pdf::Font m = mixed.font();
  EXPECT_EQ(glyphs(m, "A\x81\x40\xFF"), "65:\uFFFD 33088:\u3000 255:\uFFFD ");
  EXPECT_EQ(decodeText(m.Encoder(), "\x81\x40"), "\u3000");

  FontDoc ucs = makeFont("<< /Subtype /Type0 /Encoding /UniGB-UCS2-H >>");
  pdf::Font u = ucs.font();
  EXPECT_EQ(glyphs(u, std::string("\x00\x41\x00\x42", 4)), "65:A 66:B ");

  // A surrogate pair of a UTF-16 map is one glyph.
  FontDoc utf16 = makeFont("<< /Subtype /Type0 /Encoding /UniJIS-UTF16-H >>");
  pdf::Font w = utf16.font();
  EXPECT_EQ(glyphs(w, std::string("\x00\x41\xD8\x3D\xDE\x00", 6)), "65:A 3627933184:😀 ");

  FontDoc plain = makeFont("<< /Subtype /Type1 >>");
  pdf::Font p = plain.font();
  EXPECT_EQ(glyphs(p, "Hi"), "72:H 105:i ");
}

TEST(FontDecoding, NopKeepsBytesAndDecodeTextRepairsThem) {
  nopEncoder nop;
  EXPECT_EQ(nop.Decode("\xE9"), "\xE9");
  EXPECT_EQ(decodeText(nop, "\xE9"), "\uFFFD");
  EXPECT_EQ(decodeText(nop, "\xC3\xA9"), "é");
  // Control characters: a carriage return reads as a line feed, tab and line feed stay, the
  // rest (C0, DEL, C1) are dropped, in the text and in each glyph.
  const std::string controls(
      "a\0b\x01"
      "c\td\ne\rf\x7f\xC2\x85g",
      15);
  EXPECT_EQ(decodeText(nop, controls), "abc\td\ne\nfg");
  std::string glyphTexts;
  for (const auto& g : decodeGlyphs(byteEncoder(pdfDocEncoding), std::string("\x00\x0D"
                                                                             "A",
                                                                             3)))
    glyphTexts += "[" + g.text + "]";
  EXPECT_EQ(glyphTexts, "[\uFFFD][\n][A]");
  EXPECT_EQ(decodeText(nop,
                       "a\xFF\xFE"
                       "b"),
            "a\uFFFD\uFFFDb");
}

// A TrueType program holding only a format-4 cmap that gives 'A' glyph 3 and 'é' glyph 5.
std::string tinyTrueType() {
  const auto u16 = pdf::testing::putU16;
  struct Seg {
    uint32_t start, end, gid;
  };
  const std::vector<Seg> segs = {{0x41, 0x41, 3}, {0xE9, 0xE9, 5}, {0xFFFF, 0xFFFF, 0}};
  std::string sub;
  u16(sub, 4);
  u16(sub, 16 + 8 * static_cast<uint32_t>(segs.size()));
  u16(sub, 0);
  u16(sub, 2 * static_cast<uint32_t>(segs.size()));
  u16(sub, 0);
  u16(sub, 0);
  u16(sub, 0);
  for (const auto& g : segs) u16(sub, g.end);
  u16(sub, 0);
  for (const auto& g : segs) u16(sub, g.start);
  for (const auto& g : segs) u16(sub, (g.gid - g.start + 0x10000) & 0xFFFF);
  for (size_t i = 0; i < segs.size(); i++) u16(sub, 0);
  return pdf::testing::trueTypeWithCmap(sub);
}

TEST(FontDecoding, EmbeddedTrueTypeCmap) {
  // An Identity-H TrueType font without ToUnicode reads its glyph ids through the embedded
  // program's Unicode cmap; a CIDToGIDMap stream is followed first.
  struct Case {
    std::string name;
    std::string gidMap;  // entries of the CIDFont dictionary
    std::string raw;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"identity", "", std::string("\x00\x03\x00\x05\x00\x07", 6), "Aé\uFFFD"},
      {"named identity", "/CIDToGIDMap /Identity", std::string("\x00\x03", 2), "A"},
      {"map stream", "/CIDToGIDMap 8 0 R", std::string("\x00\x01\x00\x02", 4), "éA"},
  };
  for (const auto& c : cases) {
    FontDoc doc = makeFontWith(
        "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [<< /Subtype /CIDFontType2 " +
            c.gidMap + " /FontDescriptor << /FontFile2 6 0 R >> >>] >>",
        [](testing::PdfBuilder& b) {
          b.stream(6, "", tinyTrueType(), true);
          b.stream(8, "", std::string("\x00\x00\x00\x05\x00\x03", 6), true);
        });
    ASSERT_TRUE(doc.r);
    pdf::Font f = doc.font();
    EXPECT_EQ(decodeText(f.Encoder(), c.raw), c.text) << c.name;
  }

  // A ToUnicode map that lacks a code leaves it to the embedded program.
  FontDoc partial = makeFontWith(
      "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /ToUnicode 7 0 R /DescendantFonts [<< /Subtype "
      "/CIDFontType2 /FontDescriptor << /FontFile2 6 0 R >> >>] >>",
      [](testing::PdfBuilder& b) {
        b.stream(6, "", tinyTrueType(), true);
        b.stream(7, "", cmapProgram("1 beginbfchar <0003> <0058> endbfchar"), true);
      });
  ASSERT_TRUE(partial.r);
  pdf::Font f = partial.font();
  EXPECT_EQ(decodeText(f.Encoder(), std::string("\x00\x03\x00\x05", 4)), "Xé");

  // The program is read only for a code the map lacks; a program that does not even parse
  // leaves the map's codes readable and the others U+FFFD.
  FontDoc damaged = makeFontWith(
      "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /ToUnicode 7 0 R /DescendantFonts [<< /Subtype "
      "/CIDFontType2 /FontDescriptor 6 0 R >>] >>",
      [](testing::PdfBuilder& b) {
        b.obj(6, "<< /Type /FontDescriptor /FontFile2");  // never closes
        b.stream(7, "", cmapProgram("1 beginbfchar <0003> <0058> endbfchar"), true);
      });
  ASSERT_TRUE(damaged.r);
  pdf::Font g = damaged.font();
  EXPECT_EQ(decodeText(g.Encoder(), std::string("\x00\x03", 2)), "X");
  EXPECT_EQ(decodeText(g.Encoder(), std::string("\x00\x03\x00\x05", 4)), "X\uFFFD");
}

TEST(FontMetrics, WidthsAndDefaults) {
  FontDoc simple =
      makeFont("<< /Subtype /Type1 /BaseFont /ABCDEF+Helv /FirstChar 32 /Widths [250 333] /LastChar 33 >>");
  pdf::Font s = simple.font();
  EXPECT_EQ(s.Width(32), 250);
  EXPECT_EQ(s.Width(33), 333);
  EXPECT_EQ(s.Width(34), 0);
  EXPECT_EQ(s.Width(31), 0);
  EXPECT_FALSE(s.composite);
  EXPECT_EQ(s.BaseFont(), "ABCDEF+Helv");
  EXPECT_EQ(s.FirstChar(), 32);
  EXPECT_EQ(s.LastChar(), 33);
  EXPECT_EQ(s.Widths(), (std::vector<double>{250, 333}));

  FontDoc cid = makeFont(
      "<< /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [<< /DW 500 /W [1 [100 200] 5 7 300] >>] "
      ">>");
  pdf::Font c = cid.font();
  struct Case {
    int64_t code;
    double width;
  };
  for (const Case& k :
       std::vector<Case>{{1, 100}, {2, 200}, {3, 500}, {5, 300}, {6, 300}, {7, 300}, {8, 500}, {0, 500}}) {
    EXPECT_EQ(c.Width(k.code), k.width) << k.code;
  }
  EXPECT_TRUE(c.composite);

  FontDoc noDW = makeFont("<< /Subtype /Type0 /DescendantFonts [<< /W [1 [100]] >>] >>");
  pdf::Font n = noDW.font();
  EXPECT_EQ(n.Width(1), 100);
  EXPECT_EQ(n.Width(2), 1000);

  // A huge range is kept as a range and still answers like one entry per code; a later entry
  // for a code inside it wins.
  FontDoc huge = makeFont("<< /Subtype /Type0 /DescendantFonts [<< /W [0 4000000000 7 10 [9]] >>] >>");
  pdf::Font h = huge.font();
  EXPECT_EQ(h.Width(3999999999), 7);
  EXPECT_EQ(h.Width(10), 9);
  EXPECT_EQ(h.Width(4000000001), 1000);

  // Codes far apart, codes past the listed ones and codes below zero answer as listed or by default.
  FontDoc sparse = makeFont("<< /Subtype /Type0 /DescendantFonts [<< /DW 400 /W [1 [100] 60000 [7]] >>] >>");
  pdf::Font sp = sparse.font();
  for (const Case& k :
       std::vector<Case>{{1, 100}, {60000, 7}, {59999, 400}, {2, 400}, {70000, 400}, {-1, 400}}) {
    EXPECT_EQ(sp.Width(k.code), k.width) << k.code;
  }
  EXPECT_EQ(c.Width(300), 500);
  EXPECT_EQ(c.Width(70000), 500);
  FontDoc below = makeFont("<< /Subtype /Type1 /FirstChar -2 /Widths [1 2 3] >>");
  pdf::Font b = below.font();
  for (const Case& k : std::vector<Case>{{-2, 1}, {-1, 2}, {0, 3}, {1, 0}, {255, 0}, {256, 0}}) {
    EXPECT_EQ(b.Width(k.code), k.width) << k.code;
  }
}

TEST(FontMaps, PageFonts) {
  FontDoc d = makeFont("<< /Subtype /Type1 /BaseFont /Helvetica >>");
  pdf::Page p = d.r->Page(1);
  EXPECT_EQ(p.Fonts(), std::vector<std::string>{"F1"});
  FontMap m = p.fontCache();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m["F1"]->BaseFont(), "Helvetica");
  EXPECT_TRUE(p.Font("F9").V.IsNull());
}

// A font object named by two pages and a form has one record per document, so its decoder and
// widths are worked out once; a font dictionary written in place gets a record per map.
TEST(FontMaps, OneRecordPerFontObject) {
  testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>");
  b.obj(3,
        "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R /F2 << /Subtype /Type1 >> >> >> >>");
  b.obj(4, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /G 5 0 R >> /XObject << /X 6 0 R >> >> >>");
  b.obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  b.stream(6, "/Type /XObject /Subtype /Form /Resources << /Font << /H 5 0 R >> >>", "");
  auto r = NewReaderFromBytes(b.finishTable("/Root 1 0 R"));
  ASSERT_TRUE(r.ok());
  FontMap one = (*r)->Page(1).fontCache();
  FontMap two = (*r)->Page(2).fontCache();
  FontMap form = fontsOf((*r)->Page(2).Resources().Key("XObject").Key("X").Key("Resources"));
  EXPECT_EQ(one["F1"], two["G"]);
  EXPECT_EQ(one["F1"], form["H"]);
  EXPECT_NE(one["F2"], (*r)->Page(1).fontCache()["F2"]);
}

// A ToUnicode program that fails is run once: its failure is kept and raised again.
TEST(FontMaps, EncoderFailureIsKept) {
  FontDoc d =
      makeFont("<< /Subtype /Type0 /Encoding /Identity-H /ToUnicode 6 0 R >>", cmapProgram("endbfchar"));
  FontMap m = d.r->Page(1).fontCache();
  for (int i = 0; i < 2; i++) {
    try {
      m["F1"]->Encoder();
      ADD_FAILURE() << "no failure";
    } catch (const Failure& f) {
      EXPECT_EQ(f.error().message(), "missing beginbfchar");
    }
  }
  auto t = d.r->Page(1).GetPlainText();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "missing beginbfchar");
}

// A map is charged for its entries and their destination bytes: 65,600 entries of 128 characters
// each (tens of MB of entries from a few KB of file) are cut at the budget the map's stored bytes give,
// the page keeps its lines, and the page says which font's map was cut.
TEST(FontMaps, AMapIsChargedAndCutAtItsBudget) {
  std::string dst;
  for (int i = 0; i < 128; i++) dst += fmt::format("{:04X}", 0x41 + i % 26);
  std::string program = "begincmap\n1 begincodespacerange <0000> <FFFF> endcodespacerange\n";
  for (int block = 0; block < 656; block++) {
    program += "100 beginbfchar\n";
    for (int k = 0; k < 100; k++) program += "<0001> <" + dst + ">\n";
    program += "endbfchar\n";
  }
  program += "endcmap\n";
  testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3,
        "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R /F2 7 0 R >> >> /Contents 4 0 R >>");
  b.stream(4, "", "BT /F1 12 Tf <0001> Tj /F2 12 Tf 0 -20 Td (The line is kept) Tj ET");
  b.obj(5, "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /ToUnicode 6 0 R >>");
  b.stream(6, "/Filter [/FlateDecode /FlateDecode]", testing::flate(testing::flate(program)));
  b.obj(7, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  auto r = NewReaderFromBytes(b.finishTable("/Root 1 0 R"));
  ASSERT_TRUE(r.ok());
  Value tu = (*r)->Page(1).Resources().Key("Font").Key("F1").Key("ToUnicode");
  const int64_t stored = tu.StoredLength();
  ASSERT_LT(stored, 64 << 10);
  std::shared_ptr<cmap> m = readCmap(tu);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->wasCut());
  // Each entry costs at least its destination, held twice: the entries kept fit the budget.
  EXPECT_GT(m->bfchar.size(), 100u);
  EXPECT_LE(static_cast<int64_t>(m->bfchar.size()) * 2 * 256,
            kMapFloorBytes + kMapBytesPerStoredByte * stored);

  PageGlyphs glyphs;
  PageLeftOut leftOut;
  auto t = (*r)->Page(1).Read(glyphs, nullptr, &leftOut);
  ASSERT_TRUE(t.ok()) << t.error().message();
  std::string first;
  for (int i = 0; i < 128; i++) first.push_back(static_cast<char>('A' + i % 26));
  EXPECT_NE(t->find(first), std::string::npos) << *t;
  EXPECT_NE(t->find("The line is kept"), std::string::npos) << *t;
  EXPECT_EQ(leftOut.fonts,
            (std::vector<std::string>{"the ToUnicode map of font F1 was cut at its memory budget; "
                                      "codes past the cut read without it"}));
}

}  // namespace
}  // namespace pdf
