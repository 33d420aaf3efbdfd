/*
 * Tests the spreadsheet export. They check how a total's text is read as an amount and how amounts
 * are spelled in cells. They check the sheet XML, with its bold header row, escaped inline-string
 * cells and a numeric total column. They check that a workbook's bytes depend only on its rows,
 * and that rows streamed from JSON match rows decoded whole. They also check that openpyxl reads
 * the result back.
 */
#include "internal/export/xlsx.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "internal/export/workbook.h"

namespace xport {
namespace {

TEST(ParseTotalNumber, Table) {
  // Each input is paired with the amount expected, or nullopt where the text must be refused.
  // Commas pass only as thousands separators, so 1,234,567 reads as 1234567 while 12,5, 1,23 and
  // 1234,567 are refused. A leading or trailing currency sign and outer spaces are dropped, so
  // "$1,234.50" reads as 1234.5.
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"$1,234.50", 1234.5},
      {"  \xE2\x82\xAC 12  ", 12},  // € 12 with spaces around it
      {"\xC2\xA3"
       "99.99",
       99.99},              // £
      {"12 \xC2\xA5", 12},  // ¥ at the end
      {"1,234,567", 1234567},
      {"-1,234.5", -1234.5},
      {"1e3", 1000},
      {"+7", 7},
      {".5", 0.5},
      {"5.", 5},
      {"0.05", 0.05},
      {"1e-400", 0},               // underflow reads as zero
      {"1.234,50", std::nullopt},  // a decimal comma is no amount we can be sure of
      {"12,5", std::nullopt},
      {"1,23", std::nullopt},
      {"1234,567", std::nullopt},
      {",123", std::nullopt},
      {"1,234,", std::nullopt},
      {"12.00 USD", std::nullopt},
      {"(12.00)", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"$", std::nullopt},
      {"inf", std::nullopt},
      {"NaN", std::nullopt},
      {"Infinity", std::nullopt},
      {"0x1p3", std::nullopt},
      {"1e400", std::nullopt},  // beyond the double range
      {"1e", std::nullopt},
      {"--1", std::nullopt},
      {"1 000", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    const auto got = ParseTotalNumber(in);
    // Presence is asserted first, so *got is never read when the parser refused an input the table
    // accepts.
    ASSERT_EQ(got.has_value(), want.has_value()) << "input " << in;
    if (want) {
      // Exact equality: 0.05 and 99.99 must come out as the very doubles the compiler makes of
      // those literals.
      EXPECT_EQ(*got, *want) << "input " << in;
    }
  }
}

// The expected text never uses exponent form, so 1e21 is spelled out and 1e-7 becomes 0.0000001.
// 0.1 + 0.2 keeps the 17 digits it needs to read back unchanged.
TEST(FormatCellNumber, ShortestPlainNotation) {
  const std::pair<double, std::string> cases[] = {
      {1234.5, "1234.5"},
      {1000000, "1000000"},
      {0.05, "0.05"},
      {-12.25, "-12.25"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0, "0"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatCellNumber(in), want);
}

// The fixed prefix every expected sheet starts with, up to the opening of sheetData.
constexpr std::string_view kHead =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";

// Builds the expected first row: one inline-string cell with style s="1" per header, lettered from
// A. cols holds twelve letters, the twelve headers the openpyxl test lists.
std::string headerRow() {
  std::string r = R"(<row r="1">)";
  const char* cols = "ABCDEFGHIJKL";
  for (size_t i = 0; i < kRowHeaders.size(); ++i) {
    r += std::string(R"(<c r=")") + cols[i] + R"(1" s="1" t="inlineStr"><is><t>)" +
         std::string(kRowHeaders[i]) + "</t></is></c>";
  }
  return r + "</row>";
}

TEST(BuildSheetXML, NoRowsIsTheBoldHeaderOnly) {
  EXPECT_EQ(BuildSheetXML({}), std::string(kHead) + headerRow() + "</sheetData></worksheet>");
}

// Every cell is an inline string with style 0 except J, the total, which becomes a <v> number
// cell. &, < and > are escaped, a newline is written as &#xA;, and fields left unset give empty
// text.
TEST(BuildSheetXML, DataRowCells) {
  Row r;
  r.file = "a.pdf";
  r.vendor = "A & B <Ltd>";
  r.invoice_number = "00123";
  r.date = "2024-03-07";
  r.total = "$1,234.50";
  r.notes = "line one\nline two";
  const std::string xml = BuildSheetXML({r});
  const std::string row2 = R"(<row r="2"><c r="A2" s="0" t="inlineStr"><is><t>a.pdf</t></is></c>)"
                           R"(<c r="B2" s="0" t="inlineStr"><is><t></t></is></c>)"
                           R"(<c r="C2" s="0" t="inlineStr"><is><t>A &amp; B &lt;Ltd&gt;</t></is></c>)"
                           R"(<c r="D2" s="0" t="inlineStr"><is><t></t></is></c>)"
                           R"(<c r="E2" s="0" t="inlineStr"><is><t>00123</t></is></c>)"
                           R"(<c r="F2" s="0" t="inlineStr"><is><t>2024-03-07</t></is></c>)"
                           R"(<c r="G2" s="0" t="inlineStr"><is><t></t></is></c>)"
                           R"(<c r="H2" s="0" t="inlineStr"><is><t></t></is></c>)"
                           R"(<c r="I2" s="0" t="inlineStr"><is><t></t></is></c>)"
                           R"(<c r="J2" s="0"><v>1234.5</v></c>)"
                           R"(<c r="K2" s="0" t="inlineStr"><is><t>line one&#xA;line two</t></is></c>)"
                           R"(<c r="L2" s="0" t="inlineStr"><is><t></t></is></c></row>)";
  EXPECT_EQ(xml, std::string(kHead) + headerRow() + row2 + "</sheetData></worksheet>");
}

// Totals the parser refuses stay inline text in J, and no <v> appears anywhere in the sheet.
TEST(BuildSheetXML, TotalsThatAreNoAmountStayText) {
  for (const std::string total : {"12.00 USD", "(12.00)", "", "1.234,50", "inf"}) {
    Row r;
    r.total = total;
    const std::string xml = BuildSheetXML({r});
    EXPECT_NE(xml.find(R"(<c r="J2" s="0" t="inlineStr"><is><t>)"), std::string::npos) << total;
    EXPECT_EQ(xml.find("<v>"), std::string::npos) << total;
  }
}

// Two builds of the same rows must give identical bytes.
TEST(BuildXLSX, SameRowsGiveTheSameBytes) {
  Row r;
  r.file = "x.pdf";
  r.total = "12";
  auto a = BuildXLSX({r, r});
  auto b = BuildXLSX({r, r});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
}

// Keys match whatever their case ("TOTAL", "Vendor"), unknown keys are skipped, and a null field
// or a null or empty row gives empty strings. A top-level null is accepted; an empty text, a
// top-level object, a number field, a non-object element and an unclosed array are refused.
TEST(RowsFromJSON, Table) {
  auto rows =
      RowsFromJSON(R"([{"file":"a.pdf","TOTAL":"$5","Vendor":"Acme","extra":1,"notes":null},null,{}])");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].file, "a.pdf");
  EXPECT_EQ((*rows)[0].total, "$5");
  EXPECT_EQ((*rows)[0].vendor, "Acme");
  EXPECT_EQ((*rows)[0].notes, "");
  EXPECT_EQ((*rows)[1].file, "");

  EXPECT_TRUE(RowsFromJSON("null").ok());
  for (const char* bad : {"", "{}", R"([{"file":3}])", "[1]", "[", R"({"file":"a"})"}) {
    EXPECT_FALSE(RowsFromJSON(bad).ok()) << bad;
  }
}

// Rows read one at a time from the text make the same workbook as the rows decoded whole, and
// the same texts are refused, with no bytes.
TEST(BuildXLSXFromJSON, SameBytesAsTheDecodedRows) {
  for (
      const std::string& text :
      {std::string(
           R"([{"file":"a.pdf","TOTAL":"$5","Vendor":"Acme","extra":{"x":[1,{"file":2}]},"notes":null},null,{}])"),
       std::string("null"), std::string("[]"), std::string(R"([{"notes":"caf\u00e9 <b>"}] trailing)"),
       std::string("[{\"vendor\":\"bad \xff byte\"}]")}) {
    auto streamed = BuildXLSXFromJSON(text);
    ASSERT_TRUE(streamed.ok()) << text << ": " << streamed.error().message();
    // Streaming accepts text after the array, so it is cut off before the whole parse. When "
    // trailing" is absent, find gives npos and the text is kept whole.
    std::string whole = text.substr(0, text.find(" trailing"));
    auto value = platform::json::Parse(whole);
    ASSERT_TRUE(value.ok()) << whole;
    auto rows = RowsFromJSONValue(*value);
    ASSERT_TRUE(rows.ok()) << whole;
    auto book = BuildXLSX(*rows);
    ASSERT_TRUE(book.ok());
    EXPECT_EQ(*streamed, *book) << text;
  }
  // Every refusal must carry kInvalidRows, including an array-valued field and a broken object.
  for (const char* bad :
       {"", "{}", R"([{"file":3}])", "[1]", "[", R"({"file":"a"})", R"([{"file":["a"]}])", "[{]"}) {
    auto streamed = BuildXLSXFromJSON(bad);
    ASSERT_FALSE(streamed.ok()) << bad;
    EXPECT_TRUE(platform::Is(streamed.error(), platform::ErrorKind::kInvalidRows)) << bad;
  }
}

// Reads the workbook with openpyxl, Debian's independent XLSX reader, and prints each cell as
// type:value, one row per line.
std::optional<std::string> readWithOpenpyxl(const std::string& path) {
  // nullopt tells the caller to skip the test when python3 or openpyxl is missing.
  if (access("/usr/bin/python3", X_OK) != 0) return std::nullopt;
  if (std::system("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1") != 0) return std::nullopt;
  // The script prints the sheet names, then each row as type:value cells joined by "|", with "!"
  // marking bold. stderr is merged, so a Python failure shows up as a mismatch in the compared
  // text.
  const std::string cmd =
      "/usr/bin/python3 -W ignore -c '"
      "import sys, openpyxl\n"
      "wb = openpyxl.load_workbook(sys.argv[1])\n"
      "ws = wb.active\n"
      "print(wb.sheetnames)\n"
      "for row in ws.iter_rows():\n"
      "    print(\"|\".join(type(c.value).__name__ + \":\" + (\"\" if c.value is None else str(c.value)) + "
      "(\"!\" if c.font.b else \"\") for c in row))\n"
      "' '" +
      path + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// openpyxl must see bold string headers and "$1,234.50" as float 1234.5. "12.00 USD" stays a
// string. "319.00" reads back as int 319, because the cell holds the plain text 319.
TEST(BuildXLSX, OpenpyxlReadsHeaderRowsAndNumberTotals) {
  Row a;
  a.file = "a.pdf";
  a.type = "Invoice";
  a.vendor = "A & B";
  a.total = "$1,234.50";
  Row b;
  b.file = "b.txt";
  b.total = "12.00 USD";
  b.notes = "first warning";
  Row c;
  c.file = "c.png";
  c.total = "319.00";
  c.currency = "INR";
  auto bytes = BuildXLSX({a, b, c});
  ASSERT_TRUE(bytes.ok());
  // The pid in the name keeps test processes running at once from sharing a file.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("corvalen-xlsx-test-" + std::to_string(getpid()) + ".xlsx"))
          .string();
  {
    // The scope closes the stream, so every byte is in the file before python reads it.
    std::ofstream f(path, std::ios::binary);
    f << *bytes;
  }
  const auto out = readWithOpenpyxl(path);
  // The file is removed before any skip, so none is left behind either way.
  std::filesystem::remove(path);
  if (!out) GTEST_SKIP() << "/usr/bin/python3 with openpyxl is not installed";
  EXPECT_EQ(
      *out,
      "['Corvalen']\n"
      "str:file!|str:type!|str:vendor!|str:customer!|str:invoice_number!|str:date!|str:date_on_document!|"
      "str:due!|str:due_on_document!|str:total!|str:notes!|str:currency!\n"
      "str:a.pdf|str:Invoice|str:A & B|str:|str:|str:|str:|str:|str:|float:1234.5|str:|str:\n"
      "str:b.txt|str:|str:|str:|str:|str:|str:|str:|str:|str:12.00 USD|str:first warning|str:\n"
      "str:c.png|str:|str:|str:|str:|str:|str:|str:|str:|int:319|str:|str:INR\n");
}

}  // namespace
}  // namespace xport
