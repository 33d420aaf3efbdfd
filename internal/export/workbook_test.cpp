/*
 * Checks the shared XLSX container from outside the writer. The archive's central directory is
 * read field by field from the raw bytes, and member contents are read back through libzip, so
 * neither check relies on the writer's own reading. The fixed parts are pinned to exact text and
 * byte counts. ZipWriter's name rules and round trips are exercised directly, and CellRef,
 * InlineStringCell and XMLEscape are checked against tables of expected output.
 */
#include "internal/export/workbook.h"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/export/zipwriter.h"

namespace xport {
namespace {

// What a member looks like in the central directory, read straight from the bytes.
struct DirEntry {
  std::string name;
  // These are copied from the central directory header at offsets 8, 10, 12, 14, 30 and 32; time
  // and date are the MS-DOS fields that the archive test requires to be zero.
  uint16_t flags, method, time, date, extraLen, commentLen;
  uint32_t localOffset;
};

// This is a little-endian read: each byte goes through unsigned char first, so a byte of 0x80 or
// more is not sign-extended into the upper bits; callers keep at + 1 inside the string.
uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1])
                                                                       << 8);
}
uint32_t le32(const std::string& b, size_t at) {
  return le16(b, at) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}

std::vector<DirEntry> centralDirectory(const std::string& zip) {
  std::vector<DirEntry> out;
  // The end-of-central-directory record is the last structure in a ZIP, so the search runs from
  // the back; without it the result is empty and the caller's expectations fail.
  const size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos) return out;
  // In the end record, offset 10 holds the total entry count and offset 16 the offset where the
  // directory starts.
  const uint16_t count = le16(zip, eocd + 10);
  size_t p = le32(zip, eocd + 16);
  // Each directory header is 46 fixed bytes followed by name, extra field and comment; the size
  // check stops at a truncated directory instead of reading past the end.
  for (uint16_t i = 0; i < count && p + 46 <= zip.size(); ++i) {
    DirEntry e;
    e.flags = le16(zip, p + 8);
    e.method = le16(zip, p + 10);
    e.time = le16(zip, p + 12);
    e.date = le16(zip, p + 14);
    const uint16_t nameLen = le16(zip, p + 28);
    e.extraLen = le16(zip, p + 30);
    e.commentLen = le16(zip, p + 32);
    // Offset 42 is where the member's local header starts; the archive test reads its time and
    // date at +10 and +12 from there.
    e.localOffset = le32(zip, p + 42);
    e.name = zip.substr(p + 46, nameLen);
    out.push_back(e);
    p += 46 + nameLen + e.extraLen + e.commentLen;
  }
  return out;
}

// Every member's contents, read back through libzip (an independent reader).
std::map<std::string, std::string> readMembers(const std::string& bytes) {
  std::map<std::string, std::string> out;
  zip_error_t err;
  zip_error_init(&err);
  // The source borrows the bytes (free flag 0), so `bytes` must outlive the archive; ZIP_CHECKCONS
  // also makes libzip compare local headers with the central directory.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_CHECKCONS | ZIP_RDONLY, &err);
  if (za == nullptr) {
    // A source that failed to open is still owned by the caller and must be freed here; once open
    // succeeds, zip_close releases it.
    zip_source_free(src);
    ADD_FAILURE() << "libzip cannot open the archive: " << zip_error_strerror(&err);
    return out;
  }
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    zip_file_t* f = zip_fopen_index(za, i, 0);
    // st.size is the uncompressed size, so the buffer holds exactly the member's contents; an
    // empty member skips the read.
    std::string data(st.size, '\0');
    if (st.size > 0) zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out[st.name] = data;
  }
  zip_close(za);
  return out;
}

constexpr std::string_view kDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

// Pins each fixed part's byte count, from which the per-sheet steps follow: content types grow by
// 139 bytes a sheet (974 - 696 = 2 × 139, 1113 - 974 = 139) and workbook rels by 144 (589 - 301 =
// 2 × 144, 733 - 589 = 144).
TEST(FixedParts, SizesAreThoseOfTheSharedContainer) {
  struct Case {
    std::string name;
    std::string text;
    size_t size;
  };
  const Case cases[] = {
      {"content types, 1 sheet", ContentTypesXML(1), 696},
      {"content types, 3 sheets", ContentTypesXML(3), 974},
      {"content types, 4 sheets", ContentTypesXML(4), 1113},
      {"package rels", PackageRelsXML(), 300},
      {"workbook Corvalen", WorkbookXML({"Corvalen"}), 298},
      {"workbook rels, 1 sheet", WorkbookRelsXML(1), 301},
      {"workbook rels, 3 sheets", WorkbookRelsXML(3), 589},
      {"workbook rels, 4 sheets", WorkbookRelsXML(4), 733},
      {"styles", StylesXML(), 682},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text.size(), c.size) << c.name << ":\n" << c.text;
    // Every part must open with the declaration and end without a final line feed, as workbook.h
    // promises.
    EXPECT_EQ(c.text.substr(0, kDecl.size()), kDecl) << c.name;
    EXPECT_NE(c.text.back(), '\n') << c.name;
  }
}

TEST(FixedParts, TextIsExact) {
  const std::string nsRel = "http://schemas.openxmlformats.org/package/2006/relationships";
  const std::string nsDoc = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const std::string nsMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string decl(kDecl);
  EXPECT_EQ(PackageRelsXML(), decl + "\n<Relationships xmlns=\"" + nsRel +
                                  "\">\n  <Relationship Id=\"rId1\" Type=\"" + nsDoc +
                                  "/officeDocument\" Target=\"xl/workbook.xml\"/>\n</Relationships>");
  EXPECT_EQ(WorkbookXML({"Corvalen"}), decl + "\n<workbook xmlns=\"" + nsMain + "\" xmlns:r=\"" + nsDoc +
                                           "\">\n  <sheets>\n    <sheet name=\"Corvalen\" sheetId=\"1\" "
                                           "r:id=\"rId1\"/>\n  </sheets>\n</workbook>");
  EXPECT_EQ(WorkbookRelsXML(2),
            decl + "\n<Relationships xmlns=\"" + nsRel + "\">\n  <Relationship Id=\"rId1\" Type=\"" + nsDoc +
                "/worksheet\" Target=\"worksheets/sheet1.xml\"/>\n  <Relationship " + "Id=\"rId2\" Type=\"" +
                nsDoc + "/worksheet\" Target=\"worksheets/sheet2.xml\"/>\n</Relationships>");
  EXPECT_EQ(
      StylesXML(),
      decl + "\n<styleSheet xmlns=\"" + nsMain +
          "\">\n"
          "  <fonts count=\"2\">\n"
          "    <font><sz val=\"11\"/><name val=\"Calibri\"/></font>\n"
          "    <font><b/><sz val=\"11\"/><name val=\"Calibri\"/></font>\n"
          "  </fonts>\n"
          "  <fills count=\"1\"><fill><patternFill patternType=\"none\"/></fill></fills>\n"
          "  <borders count=\"1\"><border/></borders>\n"
          "  <cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
          "borderId=\"0\"/></cellStyleXfs>\n"
          "  <cellXfs count=\"2\">\n"
          "    <xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>\n"
          "    <xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>\n"
          "  </cellXfs>\n"
          "</styleSheet>");
  // Content types are checked only at the seam where the last sheet override meets the styles
  // override, and at the closing tag, which is 9 bytes: a line feed plus "</Types>".
  const std::string ct = ContentTypesXML(2);
  EXPECT_NE(ct.find("\n  <Override PartName=\"/xl/worksheets/sheet2.xml\" ContentType=\"application/"
                    "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>\n  <Override "
                    "PartName=\"/xl/styles.xml\""),
            std::string::npos)
      << ct;
  EXPECT_EQ(ct.substr(ct.size() - 9), "\n</Types>");
}

TEST(FixedParts, WorkbookListsEachSheetInOrder) {
  // A name containing "&" checks that sheet names pass through XMLEscape; sheetId and r:id both
  // follow the sheet's position, counting from 1.
  const std::string wb = WorkbookXML({"Summary", "Every document", "A & B"});
  EXPECT_NE(wb.find("    <sheet name=\"Summary\" sheetId=\"1\" r:id=\"rId1\"/>\n"
                    "    <sheet name=\"Every document\" sheetId=\"2\" r:id=\"rId2\"/>\n"
                    "    <sheet name=\"A &amp; B\" sheetId=\"3\" r:id=\"rId3\"/>\n  </sheets>"),
            std::string::npos)
      << wb;
}

TEST(Workbook, ArchiveHoldsExactlyTheMembersDeflatedWithoutDates) {
  // Two sheets, one with an empty row and one with no rows at all, so the fixed parts compared
  // below use a sheet count of 2.
  const std::string sheetA = std::string(kSheetHead) + "<row r=\"1\"></row>" + std::string(kSheetTail);
  const std::string sheetB = std::string(kSheetHead) + std::string(kSheetTail);
  auto bytes = BuildWorkbook({{"One", sheetA}, {"Two", sheetB}});
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();

  const auto dir = centralDirectory(*bytes);
  std::vector<std::string> names;
  for (const DirEntry& e : dir) {
    names.push_back(e.name);
    // Method 8 is Deflate. A zero time and date in both the central and the local header keep the
    // bytes independent of when they were written.
    EXPECT_EQ(e.method, 8) << e.name;
    EXPECT_EQ(e.time, 0) << e.name;
    EXPECT_EQ(e.date, 0) << e.name;
    EXPECT_EQ(e.extraLen, 0) << e.name;
    EXPECT_EQ(e.commentLen, 0) << e.name;
    EXPECT_EQ(le16(*bytes, e.localOffset + 10), 0) << e.name << " local time";
    EXPECT_EQ(le16(*bytes, e.localOffset + 12), 0) << e.name << " local date";
  }
  // Sorted because only the set of names is checked. The expected list is in byte order, where '['
  // comes before '_' and "workbook" before "worksheets"; any directory entry such as "xl/" would
  // make the lists differ.
  std::sort(names.begin(), names.end());
  const std::vector<std::string> want = {
      "[Content_Types].xml",     "_rels/.rels",     "xl/_rels/workbook.xml.rels",
      "xl/styles.xml",           "xl/workbook.xml", "xl/worksheets/sheet1.xml",
      "xl/worksheets/sheet2.xml"};
  EXPECT_EQ(names, want);

  auto members = readMembers(*bytes);
  EXPECT_EQ(members["[Content_Types].xml"], ContentTypesXML(2));
  EXPECT_EQ(members["_rels/.rels"], PackageRelsXML());
  EXPECT_EQ(members["xl/workbook.xml"], WorkbookXML({"One", "Two"}));
  EXPECT_EQ(members["xl/_rels/workbook.xml.rels"], WorkbookRelsXML(2));
  EXPECT_EQ(members["xl/styles.xml"], StylesXML());
  EXPECT_EQ(members["xl/worksheets/sheet1.xml"], sheetA);
  EXPECT_EQ(members["xl/worksheets/sheet2.xml"], sheetB);
}

// Each refused Add must leave the writer usable: the archive still finishes, holding only the
// first a.xml with its first contents.
TEST(ZipWriter, RefusesDirectoriesDuplicatesAndEmptyNames) {
  ZipWriter z;
  EXPECT_TRUE(z.Add("a.xml", "x").ok());
  EXPECT_FALSE(z.Add("a.xml", "y").ok());
  EXPECT_FALSE(z.Add("xl/", "").ok());
  EXPECT_FALSE(z.Add("", "").ok());
  auto bytes = z.Finish();
  ASSERT_TRUE(bytes.ok());
  auto members = readMembers(*bytes);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members["a.xml"], "x");
}

TEST(ZipWriter, LargeAndEmptyMembersRoundTrip) {
  std::string big;
  // i * 7919 peaks near 1.58e9, which fits in int. Stepping through the letters that way gives
  // 200000 bytes that are not one repeated byte, tested alongside a zero-length member.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + (i * 7919) % 26);
  ZipWriter z;
  ASSERT_TRUE(z.Add("big.txt", big).ok());
  ASSERT_TRUE(z.Add("empty.txt", "").ok());
  auto bytes = z.Finish();
  ASSERT_TRUE(bytes.ok());
  auto members = readMembers(*bytes);
  EXPECT_EQ(members["big.txt"], big);
  EXPECT_EQ(members["empty.txt"], "");
}

TEST(CellRef, ColumnLetters) {
  // The cases sit on the letter roll-overs: 25 is Z and 26 is AA, 51 is AZ and 52 is BA, and 701 =
  // 26 + 26 × 26 - 1 is ZZ, the last index before clamping.
  const std::pair<std::pair<int, int>, std::string> cases[] = {
      {{0, 1}, "A1"},   {{9, 2}, "J2"},     {{25, 3}, "Z3"},   {{26, 1}, "AA1"},
      {{51, 1}, "AZ1"}, {{52, 10}, "BA10"}, {{701, 7}, "ZZ7"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CellRef(in.first, in.second), want);
}

TEST(InlineStringCell, PlainAndBold) {
  // The text is written exactly as given, so "&amp;" passed in stays "&amp;"; bold selects style
  // 1.
  EXPECT_EQ(InlineStringCell("B2", "x &amp; y", false),
            R"(<c r="B2" s="0" t="inlineStr"><is><t>x &amp; y</t></is></c>)");
  EXPECT_EQ(InlineStringCell("A1", "", true), R"(<c r="A1" s="1" t="inlineStr"><is><t></t></is></c>)");
}

TEST(XMLEscape, Table) {
  // Bad UTF-8 is replaced byte by byte, so a three-byte sequence cut to two bytes gives two
  // U+FFFD; the replacement character itself passes through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"A & B <Ltd>", "A &amp; B &lt;Ltd&gt;"},
      {"say \"hi\" it's", "say &#34;hi&#34; it&#39;s"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
      {"\x01\x1f", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"bad \xC3 byte", "bad \xEF\xBF\xBD byte"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three bad bytes
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
      {"\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // U+FFFE, U+FFFF
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(XMLEscape(in), want) << in;
}

}  // namespace
}  // namespace xport
