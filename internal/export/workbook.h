// The XLSX container that every workbook of Corvalen shares (result rows, tax pack, budget,
// running sheet), and the worksheet frame their sheets are written in.
//
// A workbook of N sheets is a ZIP of Deflate members without dates or directory entries:
// "[Content_Types].xml", "_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels",
// "xl/styles.xml" (style 0 plain, style 1 bold) and "xl/worksheets/sheet1.xml" .. sheetN.xml.
// Each writer builds its sheets' XML with the frame below and hands them to BuildWorkbook:
//
//   std::string xml = xport::kSheetHead;
//   xml += "<row r=\"1\">" + xport::InlineStringCell(xport::CellRef(0, 1), "total", true) + "</row>";
//   xml += xport::kSheetTail;
//   auto bytes = xport::BuildWorkbook({{"Summary", xml}});   // Result<std::string>
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace xport {

// One sheet: its name in the workbook and its complete worksheet XML, or, for a sheet too
// large to hold whole, `writeXML`, which hands the XML piece by piece to the function it is
// given (the workbook is the same bytes either way).
struct WorkbookSheet {
  using Pieces = std::function<void(std::string_view)>;
  std::string name;
  std::string xml;
  std::function<void(const Pieces&)> writeXML{};
};

// The workbook bytes: the five fixed parts for sheets.size() sheets, then sheet k as
// "xl/worksheets/sheet<k>.xml". Sheet names are written as given between double quotes, after
// XMLEscape. Fails only when the archive writer does; no bytes come back then.
platform::Result<std::string> BuildWorkbook(const std::vector<WorkbookSheet>& sheets);
// The same bytes written into the open, empty file `fd` as the members finish (ZipWriter of a
// file), so a large workbook is never held whole; the caller closes the file, and on a failure
// throws it away.
platform::Status WriteWorkbook(const std::vector<WorkbookSheet>& sheets, int fd);

// The fixed parts, exactly as the workbook carries them (lines joined by "\n", no final line
// feed). ContentTypesXML and WorkbookRelsXML depend only on the sheet count, so two writers with
// the same count carry identical copies; PackageRelsXML and StylesXML never change.
std::string ContentTypesXML(int sheetCount);
std::string PackageRelsXML();
std::string WorkbookXML(const std::vector<std::string>& sheetNames);
std::string WorkbookRelsXML(int sheetCount);
std::string StylesXML();

// The worksheet frame: declaration, `worksheet` root and `sheetData`, with no line breaks;
// rows go between head and tail.
inline constexpr std::string_view kXMLDeclaration =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
inline constexpr std::string_view kSheetHead =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
inline constexpr std::string_view kSheetTail = "</sheetData></worksheet>";

// Column letters (index from 0: A..Z, then AA..ZZ up to index 701) followed by the row number.
// An index outside 0..701 is clamped into that range; no writer comes near it.
std::string CellRef(int column, int row);
// CellRef appended to `out`.
void AppendCellRef(std::string& out, int column, int row);

// `<c r="REF" s="0|1" t="inlineStr"><is><t>TEXT</t></is></c>`; `escapedText` is written as
// given, so each writer escapes by its own rule first.
std::string InlineStringCell(std::string_view ref, std::string_view escapedText, bool bold);
// The same cell appended to `out` in two halves, the head for cell (column, row) and then,
// after the caller has appended the escaped text, the tail: a sheet of many cells is written
// with no text made per cell.
void AppendInlineStringCellHead(std::string& out, int column, int row, bool bold);
inline constexpr std::string_view kInlineStringCellTail = "</t></is></c>";

// Escaping of cell text: & < > " ' as &amp; &lt; &gt; &#34; &#39;, tab, line feed and carriage
// return as &#x9; &#xA; &#xD;; other characters below U+0020, U+FFFE, U+FFFF and every byte
// that is not valid UTF-8 become U+FFFD; everything else passes unchanged.
std::string XMLEscape(std::string_view text);

}  // namespace xport
