// What a file's own bytes say it is, for the files no reader of ours reads.
#include "internal/tools/extract/file_kind.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "internal/platform/file_io.h"
#include "internal/platform/paths.h"
#include "internal/tools/extract/zip_member.h"

namespace tools::extract {

// Counts the bytes that may belong to text and needs strictly more than nine in ten. Of 100 bytes,
// 91 text bytes pass (910 > 900) and 90 do not. Every byte from 0x80 up counts, so UTF-8 or any
// 8-bit encoding passes; NUL and the other control bytes do not.
bool isProbablyText(std::string_view data) {
  if (data.empty()) return false;
  size_t textual = 0;
  for (unsigned char c : data) {
    if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E) || c >= 0x80) ++textual;
  }
  return textual * 10 > data.size() * 9;
}

namespace {

// A field that would run past the end of the buffer reads as 0. For the OLE header that means a
// rejected sector shift, or sector 0.
uint32_t le32(std::string_view b, size_t at) {
  if (at + 4 > b.size()) return 0;
  return uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8) | (uint8_t(b[at + 2]) << 16) |
         (uint32_t(uint8_t(b[at + 3])) << 24);
}

uint16_t le16(std::string_view b, size_t at) {
  if (at + 2 > b.size()) return 0;
  return uint16_t(uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8));
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Only `s` is lowered (ASCII letters only), so `prefix` must be written in lower case, as every
// tag passed here is.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

// Tries each start position in turn; an empty needle matches at position 0.
bool containsNoCase(std::string_view s, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= s.size(); ++i) {
    if (startsWithNoCase(s.substr(i), needle)) return true;
  }
  return false;
}

// A page saved from a browser: its first tag opens an HTML document, after an optional byte-order
// mark, white space, an XML declaration or a comment.
bool looksLikeWebPage(std::string_view head) {
  // Only the first kilobyte is looked at, so a tag that comes after a longer preamble is not seen.
  std::string_view b = head.substr(0, 1024);
  if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  while (!b.empty() && (b[0] == ' ' || b[0] == '\t' || b[0] == '\r' || b[0] == '\n')) b.remove_prefix(1);
  // The tag must come right after the skipped white space, in any letter case: "<HTML lang=en>"
  // matches "<html".
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body"}) {
    if (startsWithNoCase(b, tag)) return true;
  }
  // After an XML declaration or a comment, any "<html" within the kilobyte is enough, since the
  // prologue may hold several such items.
  return (b.starts_with("<?xml") || b.starts_with("<!--")) && containsNoCase(b, "<html");
}

// The extension is compared in lower case with its dot.
bool isPictureName(const std::string& ext) {
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".tiff" || ext == ".tif" ||
         ext == ".bmp" || ext == ".gif";
}

// What the file's name makes the user expect it to be, for "not a PDF"; empty for a name that
// may well be a web page or text.
std::string claimedKind(const std::string& path) {
  const std::string ext = platform::LowerExt(path);
  if (ext == ".pdf") return "a PDF";
  if (ext == ".docx" || ext == ".doc") return "a Word file";
  if (isPictureName(ext)) return "a picture";
  // Names such as .txt or .html give empty, so an empty file or HTML under those names is never
  // reported here.
  return {};
}

bool looksLikePicture(std::string_view b) {
  if (b.starts_with("\xFF\xD8\xFF") || b.starts_with("\x89PNG") || b.starts_with("GIF8") ||
      b.starts_with("BM"))
    return true;
  // TIFF in either byte order, classic ('*') and BigTIFF ('+'). The lengths are given because the
  // views hold NUL bytes.
  for (std::string_view tiff : {std::string_view("II*\0", 4), std::string_view("MM\0*", 4),
                                std::string_view("II+\0", 4), std::string_view("MM\0+", 4)}) {
    if (b.starts_with(tiff)) return true;
  }
  return false;
}

// An ISO media file ("....ftyp"): a HEIC or AVIF picture by its brands; nothing for a video.
std::optional<unreadKind> isoPicture(std::string_view b) {
  if (b.size() < 12 || b.substr(4, 4) != "ftyp") return std::nullopt;
  // The brands run to the end of the box: its size leads it, big-endian.
  const uint32_t boxSize = uint32_t(uint8_t(b[0])) << 24 | uint32_t(uint8_t(b[1])) << 16 |
                           uint32_t(uint8_t(b[2])) << 8 | uint32_t(uint8_t(b[3]));
  // Brands are read up to the box's stated end, cut to the bytes at hand and never below 12. A box
  // stating 24 in a 1 KB head gives boxEnd 24, so the brands at 8, 16 and 20 are read.
  const size_t boxEnd = std::min<size_t>(b.size(), std::max<uint32_t>(boxSize, 12));
  bool heic = false, avif = false;
  // Offset 8 is the major brand and 12 a minor version, not a brand, hence a first step of 8 and
  // then 4: positions 8, 16, 20 and so on.
  for (size_t at = 8; at + 4 <= boxEnd; at += (at == 8 ? 8 : 4)) {
    std::string_view brand = b.substr(at, 4);
    if (brand == "avif" || brand == "avis") avif = true;
    for (std::string_view h : {"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs"}) {
      if (brand == h) heic = true;
    }
    if (at == 8 && (brand == "mif1" || brand == "msf1")) heic = true;  // HEIF unless AVIF says otherwise
  }
  // AVIF wins unless the major brand itself is heic. An "avif" major with "mif1" compatible gives
  // kAVIF; a "heic" major with "avif" compatible gives kHEIC.
  if (avif && b.substr(8, 4) != "heic") return unreadKind::kAVIF;
  if (heic) return unreadKind::kHEIC;
  return std::nullopt;
}

constexpr std::string_view kOLESignature("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);

// The names of an OLE container's streams, by its directory: the directory sectors are followed
// through the allocation table, at most 64 of them.
std::vector<std::string> oleStreamNames(const std::string& path, std::string_view head) {
  std::vector<std::string> names;
  // The header's sector shift: 9 gives 512-byte sectors and 12 gives 4096. Anything else,
  // including a head too short to hold it, yields no names.
  const uint16_t shift = le16(head, 0x1E);
  if (shift != 9 && shift != 12) return names;
  const uint64_t sectorSize = uint64_t{1} << shift;
  const uint32_t perFATSector = uint32_t(sectorSize / 4);
  // Sector n starts after the one-sector header: with 512-byte sectors, sector 0 is at offset 512
  // and sector 3 at 2048.
  auto sectorAt = [&](uint32_t sect) { return (uint64_t{sect} + 1) * sectorSize; };
  // The next sector of a chain: the allocation table's entry for `sect`, whose sector the header's
  // first 109 entries locate.
  auto next = [&](uint32_t sect) -> uint32_t {
    const uint32_t index = sect / perFATSector;
    // Only the header's 109 table-sector entries are used, so with 512-byte sectors chains reach
    // 109 × 128 = 13952 sectors. A sector beyond that ends the chain (0xFFFFFFFE).
    if (index >= 109) return 0xFFFFFFFE;
    const uint32_t fatSect = le32(head, 0x4C + 4 * index);
    auto entry = platform::ReadFileRange(path, sectorAt(fatSect) + uint64_t{sect % perFATSector} * 4, 4);
    // A short or failed read also ends the chain.
    return entry && entry->size() == 4 ? le32(*entry, 0) : 0xFFFFFFFE;
  };
  uint32_t sect = le32(head, 0x30);
  // Values from 0xFFFFFFFA up are markers, not sectors, and end the walk. The budget caps the
  // reads at 64 sectors even for a chain that loops.
  for (int budget = 64; budget > 0 && sect < 0xFFFFFFFA; --budget) {
    auto dir = platform::ReadFileRange(path, sectorAt(sect), size_t(sectorSize));
    // A partial sector stops the walk; the names found so far are kept.
    if (!dir || dir->size() < sectorSize) break;
    for (size_t at = 0; at + 128 <= dir->size(); at += 128) {
      // The name's stored length in bytes, terminator included, capped at 64 so a damaged length
      // cannot reach past the entry's name area.
      const size_t bytes = std::min<size_t>(le16(*dir, at + 0x40), 64);
      std::string name;
      // The name is UTF-16LE. An ASCII unit keeps its low byte, any other unit becomes '?', and a
      // zero unit ends it. "Book" stored with length 10 reads B, o, o, k, then stops at the
      // terminator.
      for (size_t i = 0; i + 1 < bytes; i += 2) {
        const char c = (*dir)[at + i];
        if (c == 0 && (*dir)[at + i + 1] == 0) break;
        name += ((*dir)[at + i + 1] == 0 && c >= 0x20 && c < 0x7F) ? c : '?';
      }
      // Unused directory entries have empty names and are skipped.
      if (!name.empty()) names.push_back(std::move(name));
    }
    sect = next(sect);
  }
  return names;
}

unreadKind oleKind(const std::string& path, std::string_view head) {
  bool word = false, excel = false, slides = false;
  for (const std::string& name : oleStreamNames(path, head)) {
    // A password-protected package decides at once, whatever other streams the container holds.
    if (name == "EncryptedPackage") return unreadKind::kLockedOffice;
    word = word || name == "WordDocument";
    excel = excel || name == "Workbook" || name == "Book";
    slides = slides || name == "PowerPoint Document";
  }
  // When several kinds appear, Word is chosen before Excel and Excel before PowerPoint. No known
  // stream gives the generic kOLE.
  if (word) return unreadKind::kOldWord;
  if (excel) return unreadKind::kOldExcel;
  if (slides) return unreadKind::kOldPowerPoint;
  return unreadKind::kOLE;
}

bool hasZipMember(const std::string& path, const std::string& member) {
  // Asks for one byte of the member; success means the archive holds it and it could be read.
  return readZipMemberPrefix(path, member, 1).ok();
}

// A kind given no error kind of its own fails as kInvalid.
unreadFile said(unreadKind kind, std::string sentence,
                platform::ErrorKind errorKind = platform::ErrorKind::kInvalid) {
  return unreadFile{kind, platform::Error(std::move(sentence), errorKind)};
}

}  // namespace

std::optional<unreadFile> unreadFileKind(const std::string& path, std::string_view head) {
  // An empty file under a document's name is no document; one under a text's name is a text with
  // no words, which the parse says as such.
  const std::string claimed = claimedKind(path);
  if (head.empty() && !claimed.empty())
    return said(unreadKind::kEmpty, std::string(kFileIsEmpty), platform::ErrorKind::kNoText);
  // Checked only under a document's or a picture's name. "report.pdf" starting "<!DOCTYPE html>"
  // gives "this file is a web page, not a PDF: ...".
  if (!claimed.empty() && looksLikeWebPage(head))
    return said(unreadKind::kWebPage,
                "this file is a web page, not " + claimed + ": download it again from the site");
  // Stream names are read from the file at `path`, not from `head`. Only the locked sentence's
  // wording depends on the name.
  if (head.starts_with(kOLESignature)) {
    const bool wordName = claimedKind(path) == "a Word file";
    switch (oleKind(path, head)) {
      case unreadKind::kLockedOffice:
        return said(unreadKind::kLockedOffice,
                    std::string(wordName ? "this Word file" : "this Office file") +
                        " is locked with a password: save a copy without the password in Word, and read that",
                    platform::ErrorKind::kLocked);
      case unreadKind::kOldWord:
        return said(unreadKind::kOldWord,
                    "this is an old Word file (.doc): save it as .docx in Word, and read that");
      case unreadKind::kOldExcel:
        return said(unreadKind::kOldExcel,
                    "this is an old Excel workbook (.xls), which is not read: save it as CSV and read that");
      case unreadKind::kOldPowerPoint:
        return said(unreadKind::kOldPowerPoint,
                    "this is an old PowerPoint file (.ppt), which is not read: save it as PDF and read that");
      default:
        return said(unreadKind::kOLE,
                    "this is an old Office file or one locked with a password: save a copy as .docx without "
                    "a password, and read that");
    }
  }
  if (auto picture = isoPicture(head)) {
    if (*picture == unreadKind::kHEIC) return said(unreadKind::kHEIC, std::string(kHEICNotRead));
    return said(unreadKind::kAVIF, "AVIF pictures are not read: save it as JPEG");
  }
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP")
    return said(unreadKind::kWebP, "WebP pictures are not read: save it as JPEG");
  // A ZIP holding a Word document is left to its reader. Otherwise a workbook is named before
  // slides, and a ZIP with neither falls through to the checks below.
  if (head.starts_with(std::string_view("PK\x03\x04", 4)) && !hasZipMember(path, "word/document.xml")) {
    if (hasZipMember(path, "xl/workbook.xml"))
      return said(unreadKind::kWorkbook,
                  "this is an Excel workbook (.xlsx), which is not read: save it as CSV and read that");
    if (hasZipMember(path, "ppt/presentation.xml"))
      return said(unreadKind::kSlides,
                  "this is a PowerPoint file (.pptx), which is not read: save it as PDF and read that");
  }
  // Needs a picture's name, bytes that start no known picture format, and text content. An unknown
  // binary under a picture's name returns nothing.
  if (isPictureName(platform::LowerExt(path)) && !looksLikePicture(head) && isProbablyText(head))
    return said(unreadKind::kTextAsPicture,
                "this file holds text, not a picture: rename it to .txt to read its text");
  return std::nullopt;
}

bool pdfEndsEarly(const std::string& path, std::string_view head) {
  // Only a file with the PDF header somewhere in its first kilobyte is considered.
  if (head.substr(0, 1024).find("%PDF-") == std::string_view::npos) return false;
  auto size = platform::FileSize(path);
  // An unknown size gives false: no file is called cut without it.
  if (!size) return false;
  // A web-optimized file states its whole length (/L) in the dictionary that opens it.
  if (size_t lin = head.find("/Linearized"); lin != std::string_view::npos) {
    std::string_view dict = head.substr(lin, 512);
    // The search wants "/L " with its space, so it skips "/Linearized" itself and keys such as
    // "/Length". In "/Linearized 1 /L 48213 /H [...]" it finds 48213.
    if (size_t l = dict.find("/L "); l != std::string_view::npos) {
      uint64_t length = 0;
      size_t i = l + 3;
      while (i < dict.size() && dict[i] == ' ') ++i;
      bool digits = false;
      // Digits stop once the value reaches 2^50, so a long run of digits cannot overflow.
      for (; i < dict.size() && dict[i] >= '0' && dict[i] <= '9' && length < (uint64_t{1} << 50); ++i) {
        length = length * 10 + uint64_t(dict[i] - '0');
        digits = true;
      }
      // A stated length of 48213 in a 30000-byte file says the file was cut. A length at or below
      // the size says nothing.
      if (digits && length > *size) return true;
    }
  }
  return false;
}

}  // namespace tools::extract
