/*
 * Builds a SpreadsheetML (.xlsx) package as a zip archive, returned as a string or written to a
 * file descriptor. The fixed parts are made whole as strings and must agree on numbering: sheet k
 * is worksheets/sheet{k}.xml in the content types, relationship rId{k} and sheetId k in the
 * workbook. packWorkbook adds the fixed members first and then each sheet, given whole or streamed
 * through a writer thread, and the public entry points then call Finish. The cell helpers build
 * references like B3 and inline-string cells whose styles 0 and 1 are the plain and bold formats
 * of StylesXML.
 */
#include "internal/export/workbook.h"

#include <fmt/format.h>

#include <charconv>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal/export/zipwriter.h"
#include "internal/platform/strings.h"

namespace xport {
namespace {

constexpr std::string_view kContentTypesNS = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr std::string_view kPackageRelsNS = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kSpreadsheetNS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kOfficeRelsNS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// One code point at s[i], read as strict UTF-8: an invalid or incomplete sequence,
// an overlong form, a surrogate or a value past U+10FFFF is one bad byte (returned as -1).
int32_t decodeRune(std::string_view s, size_t i, size_t* len) {
  // Example: "\xC3\xA9" gives r = (0x03 << 6) | 0x29 = 0xE9 with *len = 2.
  const auto b0 = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (b0 < 0x80) return b0;
  int need = 0;
  int32_t r = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
    r = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    r = b0 & 0x0f;
    // Narrowing the second byte's range is what rejects overlong forms here (E0 needs A0..BF),
    // surrogates below (ED needs 80..9F), and overlong or too-large four-byte forms (F0 needs
    // 90..BF, F4 needs 80..8F).
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return -1;
  }
  // Returns -1 unless all `need` continuation bytes lie inside the string, so a sequence cut off
  // at the end counts as one bad byte.
  if (i + static_cast<size_t>(need) >= s.size()) return -1;
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return -1;
    // The special bounds apply only to the first continuation byte; later ones take the full
    // 80..BF range.
    lo = 0x80;
    hi = 0xbf;
    r = (r << 6) | (b & 0x3f);
  }
  *len = static_cast<size_t>(need) + 1;
  return r;
}

// Control characters other than tab, LF and CR, the surrogate range, and U+FFFE and U+FFFF are not
// allowed in XML, so XMLEscape replaces them.
bool inXMLCharRange(int32_t r) {
  return r == 0x09 || r == 0x0a || r == 0x0d || (r >= 0x20 && r <= 0xd7ff) || (r >= 0xe000 && r <= 0xfffd) ||
         (r >= 0x10000 && r <= 0x10ffff);
}

}  // namespace

std::string ContentTypesXML(int sheetCount) {
  std::vector<std::string> lines = {
      std::string(kXMLDeclaration),
      fmt::format(R"(<Types xmlns="{}">)", kContentTypesNS),
      R"(  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)",
      R"(  <Default Extension="xml" ContentType="application/xml"/>)",
      R"(  <Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)",
  };
  // Sheet parts are numbered from 1; a sheetCount of zero or less adds no overrides.
  for (int k = 1; k <= sheetCount; ++k) {
    lines.push_back(fmt::format(
        R"(  <Override PartName="/xl/worksheets/sheet{}.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)",
        k));
  }
  lines.push_back(
      R"(  <Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)");
  lines.push_back("</Types>");
  return platform::Join(lines, "\n");
}

std::string PackageRelsXML() {
  return platform::Join(
      {
          std::string(kXMLDeclaration),
          fmt::format(R"(<Relationships xmlns="{}">)", kPackageRelsNS),
          fmt::format(R"(  <Relationship Id="rId1" Type="{}/officeDocument" Target="xl/workbook.xml"/>)",
                      kOfficeRelsNS),
          "</Relationships>",
      },
      "\n");
}

std::string WorkbookXML(const std::vector<std::string>& sheetNames) {
  std::vector<std::string> lines = {
      std::string(kXMLDeclaration),
      fmt::format(R"(<workbook xmlns="{}" xmlns:r="{}">)", kSpreadsheetNS, kOfficeRelsNS),
      "  <sheets>",
  };
  for (size_t k = 0; k < sheetNames.size(); ++k) {
    // sheetId and r:id both use k + 1, so the second sheet gets rId2, which WorkbookRelsXML maps
    // to worksheets/sheet2.xml; names are escaped because they sit in an attribute.
    lines.push_back(fmt::format(R"(    <sheet name="{}" sheetId="{}" r:id="rId{}"/>)",
                                XMLEscape(sheetNames[k]), k + 1, k + 1));
  }
  lines.push_back("  </sheets>");
  lines.push_back("</workbook>");
  return platform::Join(lines, "\n");
}

std::string WorkbookRelsXML(int sheetCount) {
  std::vector<std::string> lines = {
      std::string(kXMLDeclaration),
      fmt::format(R"(<Relationships xmlns="{}">)", kPackageRelsNS),
  };
  // The rId values here live in the workbook's own relationships part, so they do not clash with
  // rId1 in the package relationships.
  for (int k = 1; k <= sheetCount; ++k) {
    lines.push_back(
        fmt::format(R"(  <Relationship Id="rId{}" Type="{}/worksheet" Target="worksheets/sheet{}.xml"/>)", k,
                    kOfficeRelsNS, k));
  }
  lines.push_back("</Relationships>");
  return platform::Join(lines, "\n");
}

std::string StylesXML() {
  return platform::Join(
      {
          std::string(kXMLDeclaration),
          fmt::format(R"(<styleSheet xmlns="{}">)", kSpreadsheetNS),
          R"(  <fonts count="2">)",
          R"(    <font><sz val="11"/><name val="Calibri"/></font>)",
          R"(    <font><b/><sz val="11"/><name val="Calibri"/></font>)",
          R"(  </fonts>)",
          R"(  <fills count="1"><fill><patternFill patternType="none"/></fill></fills>)",
          R"(  <borders count="1"><border/></borders>)",
          R"(  <cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)",
          R"(  <cellXfs count="2">)",
          R"(    <xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>)",
          R"(    <xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/>)",
          R"(  </cellXfs>)",
          "</styleSheet>",
      },
      "\n");
}

namespace {

// Packs a sheet made piece by piece: the XML is made on a thread of its own while this one
// packs what is ready, in blocks of 256 KiB with at most four waiting, so making and packing
// take the time of the slower one and memory stays at a few blocks.
platform::Status packStreamedSheet(ZipWriter& zip,
                                   const std::function<void(const WorkbookSheet::Pieces&)>& writeXML) {
  constexpr size_t kBlock = 256u << 10;
  constexpr size_t kWaiting = 4;
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::string> ready;
  bool finished = false;
  bool stop = false;  // packing failed: the rest is not wanted
  std::exception_ptr failure;
  // Gathers pieces into blocks of at least kBlock bytes; hand waits while kWaiting blocks are
  // queued and drops its block once stop is set, so writeXML still runs to its end after packing
  // fails.
  auto make = [&] {
    std::string block;
    auto hand = [&](std::string&& b) {
      std::unique_lock<std::mutex> lock(mu);
      changed.wait(lock, [&] { return stop || ready.size() < kWaiting; });
      if (!stop) ready.push_back(std::move(b));
      changed.notify_all();
    };
    try {
      writeXML([&](std::string_view piece) {
        block += piece;
        if (block.size() >= kBlock) {
          hand(std::move(block));
          // A moved-from string is valid but its contents are unspecified, so it is cleared before
          // reuse.
          block.clear();
        }
      });
      // The last partial block is handed over even when empty.
      hand(std::move(block));
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu);
      failure = std::current_exception();
    }
    // Set on both the normal and the failing path, so the packing loop's wait always ends.
    std::lock_guard<std::mutex> lock(mu);
    finished = true;
    changed.notify_all();
  };
  std::thread maker;
  try {
    // std::thread throws std::system_error when no thread can be started, which leads to the
    // single-thread path below.
    maker = std::thread(make);
  } catch (const std::system_error&) {
    // No thread to be had: the XML is made and packed here, block by block.
    std::string block;
    platform::Status st = platform::OkStatus();
    writeXML([&](std::string_view piece) {
      block += piece;
      // Once a Write fails, later writes are skipped and that first failing status is returned;
      // exceptions from writeXML propagate directly on this path.
      if (st && block.size() >= kBlock) {
        st = zip.Write(block);
        block.clear();
      }
    });
    if (st) st = zip.Write(block);
    return st;
  }
  // The maker is told to stop and joined on every way out, an exception of packing (out of
  // memory) included; it is never left running or joinable.
  struct makerJoin {
    std::thread& maker;
    std::mutex& mu;
    std::condition_variable& changed;
    bool& stop;
    ~makerJoin() {
      {
        std::lock_guard<std::mutex> lock(mu);
        stop = true;
      }
      changed.notify_all();
      if (maker.joinable()) maker.join();
    }
  } joinMaker{maker, mu, changed, stop};
  platform::Status st = platform::OkStatus();
  for (;;) {
    std::string block;
    {
      std::unique_lock<std::mutex> lock(mu);
      // Breaks only when the queue is empty and the maker has finished, so every queued block is
      // written, in order, before returning.
      changed.wait(lock, [&] { return !ready.empty() || finished; });
      if (ready.empty()) break;
      block = std::move(ready.front());
      ready.pop_front();
      // Wakes the maker if it was waiting for room in the queue.
      changed.notify_all();
    }
    if (st) st = zip.Write(block);
    if (!st) {
      std::lock_guard<std::mutex> lock(mu);
      // Clearing the queue and setting stop releases a maker blocked in hand and makes it drop
      // every later block, so the loop soon sees finished with nothing queued.
      stop = true;
      ready.clear();
      changed.notify_all();
    }
  }
  // Joining here makes `failure` safe to read without the lock, and leaves the thread unjoinable
  // for makerJoin's destructor.
  maker.join();
  // An exception from writeXML takes priority over any packing status.
  if (failure) std::rethrow_exception(failure);
  return st;
}

// The workbook's members packed into `zip`, its directory not yet written.
platform::Status packWorkbook(ZipWriter& zip, const std::vector<WorkbookSheet>& sheets) {
  const int n = static_cast<int>(sheets.size());
  std::vector<std::string> names;
  names.reserve(sheets.size());
  for (const WorkbookSheet& s : sheets) names.push_back(s.name);

  const std::pair<const char*, std::string> fixed[] = {
      {"[Content_Types].xml", ContentTypesXML(n)},
      {"_rels/.rels", PackageRelsXML()},
      {"xl/workbook.xml", WorkbookXML(names)},
      {"xl/_rels/workbook.xml.rels", WorkbookRelsXML(n)},
      {"xl/styles.xml", StylesXML()},
  };
  // Any failure returns at once, leaving `zip` with a partial set of members.
  for (const auto& [name, text] : fixed) {
    if (auto st = zip.Add(name, text); !st) return st;
  }
  for (int k = 0; k < n; ++k) {
    const std::string member = fmt::format("xl/worksheets/sheet{}.xml", k + 1);
    // A sheet without writeXML is added whole from its xml text; a streamed one is written between
    // Begin and End.
    if (!sheets[k].writeXML) {
      if (auto st = zip.Add(member, sheets[k].xml); !st) return st;
      continue;
    }
    if (auto st = zip.Begin(member); !st) return st;
    if (auto st = packStreamedSheet(zip, sheets[k].writeXML); !st) return st;
    if (auto st = zip.End(); !st) return st;
  }
  return platform::OkStatus();
}

}  // namespace

platform::Result<std::string> BuildWorkbook(const std::vector<WorkbookSheet>& sheets) {
  ZipWriter zip;
  if (auto st = packWorkbook(zip, sheets); !st) return st.error();
  // The string Finish yields is returned as the result.
  return zip.Finish();
}

platform::Status WriteWorkbook(const std::vector<WorkbookSheet>& sheets, int fd) {
  ZipWriter zip(fd);
  if (auto st = packWorkbook(zip, sheets); !st) return st;
  // Finish also writes the directory; only its error is kept here.
  if (auto done = zip.Finish(); !done) return done.error();
  return platform::OkStatus();
}

void AppendCellRef(std::string& out, int column, int row) {
  // column is zero-based and clamped to 0..701, i.e. A..ZZ; for example, 27 gives 'A' + 1 - 1 =
  // 'A' and 'A' + 1 = 'B', so "AB", and 701 gives "ZZ".
  if (column < 0) column = 0;
  if (column > 701) column = 701;
  if (column < 26) {
    out += static_cast<char>('A' + column);
  } else {
    out += static_cast<char>('A' + column / 26 - 1);
    out += static_cast<char>('A' + column % 26);
  }
  // row is written in decimal without any clamping; 16 chars hold any int, sign included, so
  // CellRef(2, 5) is "C5".
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, row).ptr;
  out.append(digits, end);
}

std::string CellRef(int column, int row) {
  std::string ref;
  AppendCellRef(ref, column, row);
  return ref;
}

namespace {
constexpr std::string_view kInlineStringCellOpen = R"(<c r=")";
std::string_view inlineStringCellStyle(bool bold) {
  // The s values index cellXfs in StylesXML: 1 is the bold font, 0 the plain one.
  return bold ? R"(" s="1" t="inlineStr"><is><t>)" : R"(" s="0" t="inlineStr"><is><t>)";
}
}  // namespace

// escapedText must already be escaped; the extra 56 bytes of the reserve cover the fixed markup.
std::string InlineStringCell(std::string_view ref, std::string_view escapedText, bool bold) {
  std::string out;
  out.reserve(ref.size() + escapedText.size() + 56);
  out += kInlineStringCellOpen;
  out += ref;
  out += inlineStringCellStyle(bold);
  out += escapedText;
  out += kInlineStringCellTail;
  return out;
}

// Writes the cell up to the opening text tag only; the caller appends the escaped text and then
// kInlineStringCellTail, as InlineStringCell does.
void AppendInlineStringCellHead(std::string& out, int column, int row, bool bold) {
  out += kInlineStringCellOpen;
  AppendCellRef(out, column, row);
  out += inlineStringCellStyle(bold);
}

std::string XMLEscape(std::string_view text) {
  std::string out;
  // Reserves an eighth extra for escapes; longer output just grows the string.
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const int32_t r = decodeRune(text, i, &len);
    switch (r) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // Quotes are escaped so the result can also be used as an attribute value, as sheet names
      // are in WorkbookXML.
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      // Tab, LF and CR become character references so they survive attribute-value normalization.
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        // Each bad byte or disallowed character becomes one U+FFFD; for example, "a\x01<" becomes
        // "a", U+FFFD, "&lt;".
        if (r < 0 || !inXMLCharRange(r)) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  return out;
}

}  // namespace xport
