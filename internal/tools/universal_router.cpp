// What kind a file is, and the reader that gets its text: the extraction router.

#include <string>
#include <string_view>

#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/text_decode.h"
#include "internal/platform/unicode.h"
#include "internal/tools/extract/extract_routes.h"
#include "internal/tools/extract/file_kind.h"
#include "internal/tools/extract/hl7.h"
#include "internal/tools/extract/pdfrepair.h"
#include "internal/tools/extract/regular_file.h"
#include "internal/tools/extract/touchstone.h"
#include "internal/tools/universal.h"

namespace tools {

namespace {}  // namespace

// ---- File kinds ----------------------------------------------------------------------------

platform::Result<std::string> readCapped(const std::string& path, size_t limit) {
  if (auto refused = extract::refuseNonRegularFile(path)) return *refused;
  return platform::ReadFilePrefix(path, limit);
}

namespace {

// A BMP file header is followed by a DIB header whose size is one of the known layouts.
bool looksLikeBMP(std::string_view b) {
  if (b.size() < 18 || b[0] != 'B' || b[1] != 'M') return false;
  uint32_t dib =
      uint8_t(b[14]) | (uint8_t(b[15]) << 8) | (uint8_t(b[16]) << 16) | (uint32_t(uint8_t(b[17])) << 24);
  switch (dib) {
    case 12:
    case 16:
    case 40:
    case 52:
    case 56:
    case 64:
    case 108:
    case 124:
      return true;
    default:
      return false;
  }
}

bool looksLikeImage(std::string_view b) {
  if (b.starts_with("\xFF\xD8\xFF")) return true;
  if (b.starts_with("\x89PNG")) return true;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return true;
  // TIFF, little- or big-endian, classic or big.
  for (std::string_view tiff : {std::string_view("II*\0", 4), std::string_view("MM\0*", 4),
                                std::string_view("II+\0", 4), std::string_view("MM\0+", 4)}) {
    if (b.starts_with(tiff)) return true;
  }
  return looksLikeBMP(b);
}

}  // namespace

// PDF readers look for the header in the first kilobyte, so a file with junk before "%PDF-"
// (a mail or download wrapper) is still a PDF. But a note, table or data file that mentions
// "%PDF-1.4" near its start is not: a header further in counts only when neither the name nor
// the leading bytes say what else the file is.
namespace {

constexpr size_t kPDFHeaderWindow = 1024;

bool hasPDFHeader(std::string_view head) {
  return head.substr(0, kPDFHeaderWindow).find("%PDF-") != std::string_view::npos;
}

// Names the router reads as something other than a PDF.
bool namedOtherKind(const std::string& path) {
  std::string ext = platform::LowerExt(path);
  return ext == ".txt" || ext == ".md" || ext == ".csv" || ext == ".json" || ext == ".docx" ||
         ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".tiff" || ext == ".tif" ||
         ext == ".bmp" || ext == ".gif" || ext == ".hl7" || extract::isTouchstonePath(path);
}

// Leading bytes that say what a file is.
bool leadsAsOtherKind(std::string_view head) {
  std::string_view b = head.substr(0, 512);
  return b.starts_with(std::string_view("PK\x03\x04", 4)) || looksLikeImage(b) || extract::looksLikeHL7(b) ||
         platform::unicode::HasUTF16ByteOrderMark(b);
}

// Whether the file is read as a PDF: by its name, by the header at its start, or by a header
// within the first kilobyte when nothing else names it.
bool takenForPDF(const std::string& path, std::string_view head) {
  if (platform::LowerExt(path) == ".pdf" || head.starts_with("%PDF-")) return true;
  return hasPDFHeader(head) && !namedOtherKind(path) && !leadsAsOtherKind(head);
}

}  // namespace

platform::Result<std::string> detectFileType(const std::string& path) {
  if (auto refused = extract::refuseNonRegularFile(path)) return *refused;
  auto prefix = platform::ReadFilePrefix(path, kPDFHeaderWindow);
  if (!prefix) return prefix.error();
  if (takenForPDF(path, *prefix)) return std::string("pdf");
  std::string_view b = std::string_view(*prefix).substr(0, 512);
  if (b.size() >= 4 && b.starts_with(std::string_view("PK\x03\x04", 4))) {
    return std::string(platform::LowerExt(path) == ".docx" ? "docx" : "unknown");
  }
  if (looksLikeImage(b)) return std::string("image");
  if (extract::looksLikeHL7(b)) return std::string("hl7");
  if (platform::unicode::HasUTF16ByteOrderMark(b)) return std::string("text");
  if (!b.empty() && isProbablyText(b)) return std::string("text");
  return std::string("unknown");
}

// ---- The router ----------------------------------------------------------------------------

extract::extractedText extractRawText(const std::string& path) {
  std::string ext = platform::LowerExt(path);
  if (auto refused = extract::refuseNonRegularFile(path)) {
    extract::extractedText r;
    r.error = *refused;
    return r;
  }
  auto head = platform::ReadFilePrefix(path, kPDFHeaderWindow);
  if (!head) {
    extract::extractedText r;
    // The read's own error already names the operation and the path ("open /x: permission
    // denied").
    r.error = head.error();
    return r;
  }
  // A file no reader reads (an empty file, a web page saved as a PDF, a locked Word file, a HEIC
  // photo...) is said as what its bytes show it is, before any reader or OCR is tried on it.
  if (auto unread = extract::unreadFileKind(path, *head)) {
    extract::extractedText r;
    r.error = std::move(unread->error);
    return r;
  }
  bool plain = ext == ".txt" || ext == ".md" || ext == ".csv" || ext == ".json";
  if (takenForPDF(path, *head)) {
    // A file named as text that begins like a PDF (a note whose first line is "%PDF-1.4 is
    // how...") is read as text when the PDF reader cannot open it.
    if (plain && isProbablyText(*head) && !extract::openPDFWithRepair(path)) {
      return readPlainText(path, "read text file", "read_file");
    }
    extract::extractedText pdf = extract::extractPDFRoute(path);
    // A file taken for a PDF by a header further in, that the PDF reader finds nothing in, is
    // read as the text it passes for.
    bool nothing = !pdf.ok() || platform::unicode::TrimSpace(pdf.text).empty();
    if (nothing && ext != ".pdf" && !head->starts_with("%PDF-") && !head->empty() && isProbablyText(*head)) {
      return readPlainText(path, "unknown file type and read failed", "read_file(fallback)");
    }
    // A PDF the reader could not open whose bytes show it was cut is said as that; what the
    // reader found is in the log.
    if (!pdf.ok() && !platform::Is(*pdf.error, platform::ErrorKind::kUnexpectedEOF) &&
        pdf.method != "pdf_extract" && extract::pdfEndsEarly(path, *head)) {
      platform::log::Printf("pdf: {} ends early: {}", path, pdf.error->message());
      pdf.error = platform::Error(std::string(extract::kFileEndsEarly), platform::ErrorKind::kUnexpectedEOF);
    }
    return pdf;
  }
  if (ext == ".docx") return extract::extractDOCXRoute(path);
  if (extract::isTouchstonePath(path)) return extract::extractTouchstoneRoute(path);
  if (ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".tiff" || ext == ".tif" || ext == ".bmp" ||
      ext == ".gif") {
    return extract::extractImageRoute(path);
  }
  return readPlainText(path, plain ? "read text file" : "unknown file type and read failed",
                       plain ? "read_file" : "read_file(fallback)");
}

std::string readAsWindows1252Warning(std::string_view bytes) {
  size_t line = 0, badLines = 0, firstBad = 0;
  for (size_t start = 0; start <= bytes.size() && badLines < 2;) {
    const size_t nl = bytes.find('\n', start);
    const std::string_view l =
        bytes.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    line++;
    if (!platform::unicode::ValidUTF8(l) && badLines++ == 0) firstBad = line;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (badLines != 1) return kReadAsWindows1252;
  return "line " + std::to_string(firstBad) +
         " is not UTF-8; it was read as Windows-1252 (Western European), check its accented letters";
}

extract::extractedText readPlainText(const std::string& path, std::string_view readContext,
                                     std::string method) {
  extract::extractedText r;
  if (auto refused = extract::refuseNonRegularFile(path)) {
    r.error = *refused;
    return r;
  }
  bool truncated = false;
  auto data = platform::ReadFilePrefix(path, kPlainTextCap, &truncated);
  if (!data) {
    r.error = platform::Wrap(std::string(readContext), data.error());
    return r;
  }
  // A file from another system may carry a byte-order mark or be UTF-16: every later step reads UTF-8.
  *data = platform::unicode::DecodeTextFile(std::move(*data));
  if (!data->empty() && !isProbablyText(*data)) {
    r.error = platform::Error("not a text file: most of its bytes are not text");
    return r;
  }
  // Cut in place: a copy of the cut text would hold a text at the cap twice.
  auto cutInPlace = [](std::string& text) {
    text.resize(platform::unicode::CutUTF8(text, kPlainTextCap).size());
  };
  if (truncated) {
    cutInPlace(*data);
    r.warnings.push_back(base::Said("the text is longer than 256 MiB; only the first 256 MiB were read"));
  }
  // Text that is not UTF-8 is most often Windows-1252 (the legacy code page of Windows): read
  // so when every byte is a character there, saying so; else repaired here once (a pattern run
  // on text that is not UTF-8 would repair it again each time).
  if (!platform::unicode::ValidUTF8(*data) && extract::looksLikeHL7(*data)) {
    // An HL7 message names its own character set (MSH-18): read as the HL7 reader reads it.
    std::vector<std::string> said;
    std::string decoded = extract::decodeLegacyHL7(*data, &said);
    for (std::string& w : said) r.warnings.push_back(base::Said(std::move(w)));
    cutInPlace(decoded);
    *data = std::move(decoded);
  } else if (!platform::unicode::ValidUTF8(*data)) {
    std::string decoded;
    platform::unicode::Windows1252Report seen;
    if (platform::unicode::DecodeWindows1252(*data, &decoded, &seen)) {
      r.warnings.push_back(base::Said(readAsWindows1252Warning(*data)));
      cutInPlace(decoded);
      *data = std::move(decoded);
      if (seen.controlBytes > 0) {
        r.warnings.push_back(base::Said(platform::unicode::Windows1252ControlBytesWarning(seen)));
      }
    } else {
      *data = platform::unicode::ToValidUTF8(*data);
    }
  }
  r.text = std::move(*data);
  r.method = std::move(method);
  return r;
}

}  // namespace tools
