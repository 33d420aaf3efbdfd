// Document heal: one strategy per file kind, each filling in the report; a recovery guard turns
// any exception raised by a reader into an issue. The input file is only ever read.
#include "internal/tools/heal.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/stop.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/base/output_name.h"
#include "internal/tools/extract/docx_read.h"
#include "internal/tools/extract/extract_warnings.h"
#include "internal/tools/extract/file_kind.h"
#include "internal/tools/extract/hl7.h"
#include "internal/tools/extract/ocr.h"
#include "internal/tools/extract/page_text.h"
#include "internal/tools/extract/pdfextract.h"
#include "internal/tools/extract/pdfrepair.h"
#include "internal/tools/extract/regular_file.h"
#include "internal/tools/extract/tesseract_path.h"
#include "internal/tools/universal.h"
#include "pdf/lex.h"

namespace tools {

namespace fs = std::filesystem;

namespace {

constexpr size_t kHealTextCap = 131072;
constexpr size_t kReadChunk = size_t{1} << 20;

const char* const kReadErrorAction = "Check file permissions and disk integrity";

std::string joinWith(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string hexMagic(std::string_view head) {
  std::string out;
  for (size_t i = 0; i < head.size() && i < 32; ++i) {
    if (i) out += ' ';
    out += fmt::format("{:02x}", static_cast<unsigned char>(head[i]));
  }
  return out;
}

bool isTextByte(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E) || c >= 0x80;
}

// What healUnknown needs of a file, gathered in one pass over chunks so that memory stays
// bounded whatever the file's size: the first 32 bytes, the text-byte count, and the text with
// white space trimmed from both ends kept only up to cap+1 bytes (enough to cut it at cap).
class unknownFileScan {
 public:
  // `sizeHint` (the expected file size) lets the kept text be allocated once.
  unknownFileScan(size_t cap, uint64_t sizeHint) : cap_(cap) {
    kept_.reserve(static_cast<size_t>(std::min<uint64_t>(sizeHint, cap + 1)));
  }

  void feed(std::string_view chunk) {
    if (head_.size() < 32) head_.append(chunk.substr(0, 32 - head_.size()));
    for (unsigned char c : chunk) textual_ += isTextByte(c) ? 1 : 0;
    total_ += chunk.size();
    pending_.append(chunk);
    decode(false);
  }

  void finish() { decode(true); }

  const std::string& head() const { return head_; }
  uint64_t total() const { return total_; }
  bool probablyText() const { return total_ > 0 && textual_ * 10 > total_ * 9; }

  // The trimmed text, cut at a character start not beyond the cap with "\n... [truncated]".
  std::string text() const {
    if (!started_) return "";
    uint64_t len = end_ - start_;
    if (len <= cap_) return kept_.substr(0, static_cast<size_t>(len));
    return extract::cutUTF8(kept_, cap_) + "\n... [truncated]";
  }

 private:
  // Walks the complete characters of pending_; a character cut by the chunk's end waits for
  // the next chunk (all of it is walked at the end of the file).
  void decode(bool atEnd) {
    size_t i = 0;
    while (i < pending_.size()) {
      size_t left = pending_.size() - i;
      if (!atEnd && left < 4) break;
      size_t len = 1;
      char32_t r;
      unsigned char c = static_cast<unsigned char>(pending_[i]);
      if (c < 0x80) {
        r = c;
      } else {
        r = platform::unicode::DecodeRune(pending_, i, &len);
        if (len == 0) len = 1;
      }
      bool space = !(r == 0xFFFD && len == 1) && platform::unicode::IsSpace(r);
      if (!space) {
        if (!started_) {
          started_ = true;
          start_ = offset_ + i;
        }
        end_ = offset_ + i + len;
      }
      if (started_ && kept_.size() <= cap_) {
        kept_.append(pending_, i, std::min(len, cap_ + 1 - kept_.size()));
      }
      i += len;
    }
    pending_.erase(0, i);
    offset_ += i;
  }

  size_t cap_;
  std::string head_;
  uint64_t textual_ = 0;
  uint64_t total_ = 0;
  std::string pending_;
  uint64_t offset_ = 0;  // file position of pending_[0]
  bool started_ = false;
  uint64_t start_ = 0;  // file position of the first non-space character
  uint64_t end_ = 0;    // file position just behind the last non-space character
  std::string kept_;    // bytes from start_, at most cap_+1
};

// Reads at most `limit` bytes of the file through the scan; false on any open or read error.
bool scanFile(const std::string& path, uint64_t limit, unknownFileScan& scan) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return false;
  std::string buf(kReadChunk, '\0');
  uint64_t done = 0;
  while (done < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - done));
    size_t n = std::fread(buf.data(), 1, want, f.get());
    if (n > 0) scan.feed(std::string_view(buf.data(), n));
    done += n;
    if (n < want) {
      if (std::ferror(f.get())) return false;
      break;
    }
  }
  scan.finish();
  return true;
}

// A sentence of ours begins in lower case where it follows a prefix; alone it starts upper case.
std::string upperFirst(std::string_view sentence) {
  std::string s(sentence);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = char(s[0] - 'a' + 'A');
  return s;
}

void healUnknown(HealReport& r) {
  // The size from the directory entry bounds the read, so a file that keeps growing (or a
  // device) cannot keep heal reading forever.
  uint64_t limit = r.file_size_bytes > 0 ? static_cast<uint64_t>(r.file_size_bytes) : 0;
  unknownFileScan scan(extract::maxOutputBytes, limit);
  bool read = scanFile(r.file_path, limit, scan);
  std::string magic = read ? hexMagic(scan.head()) : "";
  r.issues.push_back(fmt::format("unrecognized file type (extension={} magic={})",
                                 platform::Quote(platform::LowerExt(r.file_path)), magic));
  if (read && scan.probablyText()) {
    r.succeeded = true;
    r.strategy = "text_fallback";
    r.auto_fixed.push_back("file classified as text despite unknown extension");
    r.text_extracted = scan.text();
    r.summary = fmt::format("Read as plain text ({} bytes)", scan.total());
    return;
  }
  r.succeeded = false;
  r.strategy = "type_detection_failed";
  r.summary = "File type not recognized — cannot auto-heal";
  r.user_actions = {
      "Verify the file extension matches its actual format",
      "Supported: PDF (.pdf), Word (.docx), HL7 (.hl7 or .txt), images (.png/.jpg/.tiff/.bmp), plain text "
      "(.txt/.csv/.json/.xml/.md)",
      "Magic bytes: " + magic,
      "If this is an image scan, save it as .png, .jpg or .tiff and run 'vasquil parse' on it (OCR needs the "
      "tesseract-ocr package)",
      "If this is an encrypted or signed file, decrypt it before processing",
  };
}

void healText(HealReport& r) {
  auto data = readCapped(r.file_path, kHealTextCap);
  if (!data) {
    r.issues.push_back("read error: " + data.error().message());
    r.user_actions.push_back(kReadErrorAction);
    r.summary = "File read error";
    r.error = data.error().message();
    return;
  }
  r.succeeded = true;
  r.strategy = "direct_read";
  r.text_extracted = platform::Trimmed(*data);
  r.summary = fmt::format("Read {} bytes of plain text", data->size());
}

void healImage(HealReport& r) {
  r.succeeded = false;
  r.strategy = "image_ocr_required";
  r.summary = "Image detected — OCR needed to extract text";
  r.issues.push_back("image files do not have an embedded text layer");
  r.user_actions = {
      "Run 'vasquil parse' or 'vasquil text' on this path to read the image with Tesseract OCR"};
  // The install advice only where it helps: with Tesseract here, the picture is read as it is.
  if (!extract::findTesseractExecutable())
    r.user_actions.emplace_back("Tesseract must be installed: apt install tesseract-ocr");
  r.user_actions.emplace_back("If the image is low-resolution or handwritten, OCR quality will be limited");
}

void healDOCX(HealReport& r) {
  base::ToolArgs args = base::ToolArgs::object();
  args["path"] = r.file_path;
  base::ToolResult res = extract::toolDOCXExtract(args);
  if (res.success) {
    r.succeeded = true;
    r.strategy = "docx_parser";
    r.text_extracted = res.output;
    r.summary = "Successfully extracted Word document text";
    return;
  }
  r.issues.push_back(res.error);
  r.succeeded = false;
  r.strategy = "docx_parser_failed";
  r.summary = "Could not read Word document";
  r.user_actions = {
      "The .docx file may be corrupted or password-protected",
      "Try opening in Microsoft Word or LibreOffice — if it opens, do File → Save As to create a clean copy",
      "If password-protected, remove the password before processing",
      "Last resort: open in Word, select all text (Ctrl+A), and paste into a plain .txt file",
  };
}

void healHL7(HealReport& r) {
  auto data = platform::ReadFile(r.file_path);
  if (!data) {
    r.issues.push_back("cannot read: " + data.error().message());
    r.user_actions.push_back(kReadErrorAction);
    r.summary = "File read error";
    r.error = data.error().message();
    return;
  }
  base::ToolArgs args = base::ToolArgs::object();
  args["message"] = *data;
  base::ToolResult res = extract::toolHL7Parse(args);
  if (res.success) {
    r.succeeded = true;
    r.strategy = "hl7_parser";
    r.text_extracted = res.output;
    r.summary = "Successfully parsed HL7 message";
    return;
  }
  r.issues.push_back(res.error);
  std::vector<std::string> names = extractHL7SegmentNames(*data);
  if (!names.empty()) {
    std::string joined = joinWith(names, ", ");
    r.auto_fixed.push_back("identified segments: " + joined);
    r.text_extracted = *data;
    r.succeeded = true;
    r.strategy = "hl7_partial";
    r.summary = "Partial HL7 parse — segments found: " + joined;
    r.user_actions = {
        "The HL7 message may have non-standard delimiters or missing required fields",
        "Verify MSH segment is present and the field delimiter is | (pipe character)",
        "Check line endings — HL7 v2 uses carriage-return (\\r) as segment separator",
    };
    return;
  }
  r.succeeded = false;
  r.strategy = "hl7_unrecognized";
  r.summary = "Could not parse HL7 message — no valid segments found";
  r.user_actions = {
      "Verify this is a valid HL7 v2.x message (starts with MSH|)",
      "Check for BOM or encoding issues — the file must be plain ASCII or UTF-8",
      "If received from an external system, ask them to resend with explicit HL7 v2.5 encoding",
  };
}

// The name of the n-th candidate for the repaired copy: "X-healed.pdf", then "X-healed (2).pdf",
// "X-healed (3).pdf"...
std::string healedCandidate(const std::string& first, int n) {
  if (n == 1) return first;
  std::string ext = platform::Ext(first);
  return first.substr(0, first.size() - ext.size()) + " (" + std::to_string(n) + ")" + ext;
}

// Writes the repaired copy for the user under the first free name: a file already there (an
// earlier copy, or the user's own file of that name) is never replaced. `keepsDamage` says the
// copy mends only the startxref offset while the reader still warns of other damage, and the
// answer says so. A copy that was made but could not be written is returned as the reason (the
// report then fails, its diagnosis kept); a repair that gives no copy is no failure of the write.
std::string writeRepairedCopy(HealReport& r, std::string_view bytes, const std::string& outputDir,
                              bool keepsDamage) {
  auto repaired = extract::repairPDFStartXRefBytes(bytes);
  if (!repaired) return {};
  const std::string first = buildHealOutputPath(outputDir, r.file_path, ".pdf");
  auto failed = [&](const std::string& why) {
    return "could not write repaired PDF to " + first + ": " + why;
  };
  if (auto st = platform::MkdirAll(outputDir); !st) return failed(st.error().message());
  auto tmp = platform::TemporaryForANewName(first);
  if (!tmp) return failed(tmp.error().message());
  auto drop = [&](const std::string& why) {
    tmp->Discard();
    return failed(why);
  };
  if (auto st = platform::WriteFile(tmp->path(), *repaired); !st) return drop(st.error().message());
  if (platform::StopRequested()) return drop("stopped; nothing was written");
  constexpr int kMaxNames = 1000;
  for (int n = 1; n <= kMaxNames; ++n) {
    std::string out = healedCandidate(first, n);
    // Never write over the input itself, whatever name the output folder gives it.
    std::error_code ec;
    if (platform::AbsPath(out) == platform::AbsPath(r.file_path) || fs::equivalent(out, r.file_path, ec))
      continue;
    platform::Status mv = platform::RenameNoReplace(tmp->path(), out);
    if (!mv && platform::Is(mv.error(), platform::ErrorKind::kExists)) continue;
    if (!mv) return drop(mv.error().message());
    r.output_path = out;
    r.auto_fixed.push_back(
        "wrote repaired PDF to " + platform::BaseName(out) +
        (keepsDamage ? " (it mends the startxref offset only: the copy keeps the damage listed in the issues)"
                     : ""));
    return {};
  }
  return drop(fmt::format("the {} names after it are taken", kMaxNames - 1));
}

// A repaired copy that could not be written fails the heal, whatever else it recovered: the
// reason goes into the issues and the error, and the text and strategy found stay.
void reportFailedWrite(HealReport& r, const std::string& why) {
  if (why.empty()) return;
  r.issues.push_back(why);
  r.succeeded = false;
  r.error = why;
}

// True when the PDF reader opens the file and lists its pages without a failure.
bool repairedCopyOpens(const std::string& path) {
  try {
    auto opened = extract::openPDFWithRepair(path);
    if (!opened) return false;
    bool ok = opened->path == path && opened->reader->NumPage() > 0;
    opened->Close();
    return ok;
  } catch (const pdf::Failure&) {
    return false;
  }
}

void healPDFSteps(HealReport& r, const std::string& outputDir, std::string* writeFailure);

void healPDF(HealReport& r, const std::string& outputDir) {
  std::string writeFailure;
  healPDFSteps(r, outputDir, &writeFailure);
  reportFailedWrite(r, writeFailure);
}

// True when a salvaged fragment (one line) is figures alone: every field a number, with the
// usual separators ("1,234.56", "2024-03-05", "12:30", "15%", "$9"). A page of figures is text.
bool figuresOnly(std::string_view line) {
  bool any = false;
  for (std::string_view field : platform::Fields(line)) {
    bool digit = false;
    for (char c : field) {
      if (c >= '0' && c <= '9') {
        digit = true;
      } else if (std::string_view(".,-/:%$()+").find(c) == std::string_view::npos) {
        return false;
      }
    }
    if (!digit) return false;
    any = true;
  }
  return any;
}

// True when salvaged text holds words a person wrote: at least one word that is not a PDF name
// ("/Helvetica", "/e/f/period"), content-stream operators ("Tf", "BT") or numbers, making at
// least 30 % of its fields. A word has at least 3 ASCII letters, letters being at least 70 % of
// its characters; a fragment of figures alone counts its figures as words. Salvage of a file
// whose only literal strings are resource names would otherwise be called a recovery.
bool salvagedTextHasWords(std::string_view text) {
  static const std::vector<std::string_view> kOperators = {
      "BT",        "ET",  "Tf",    "Td",     "TD",          "Tm",        "Tj", "TJ",   "T*",
      "Tc",        "Tw",  "Tz",    "TL",     "Tr",          "Ts",        "cm", "re",   "BDC",
      "EMC",       "BMC", "obj",   "endobj", "stream",      "endstream", "Do", "gs",   "rg",
      "RG",        "sc",  "scn",   "SC",     "SCN",         "cs",        "CS", "xref", "trailer",
      "startxref", "def", "begin", "end",    "findresource"};
  size_t fields = 0, words = 0;
  for (const std::string& line : platform::SplitOn(text, "\n")) {
    if (figuresOnly(line)) {
      size_t n = platform::Fields(line).size();
      fields += n;
      words += n;
      continue;
    }
    for (std::string_view field : platform::Fields(line)) {
      fields++;
      if (field.front() == '/') continue;
      if (std::find(kOperators.begin(), kOperators.end(), field) != kOperators.end()) continue;
      size_t letters = 0, chars = 0;
      for (size_t i = 0; i < field.size();) {
        size_t len = 1;
        char32_t c = platform::unicode::DecodeRune(field, i, &len);
        i += len;
        chars++;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) letters++;
      }
      if (letters >= 3 && 10 * letters >= 7 * chars) words++;
    }
  }
  return words >= 1 && 10 * words >= 3 * fields;
}

// The pages as `text` prints them: joined by page breaks (a form feed on a line of its own).
std::string withPrintedPageBreaks(std::string text, std::vector<base::PageSpan> pages) {
  if (pages.empty()) return text;
  extract::compactPages(text, pages);
  return text;
}

// Pages the text layer could not read: the text of the others is kept, but heal did not
// succeed, and each page lost is named among the issues.
void noteLostPages(HealReport& r, const extract::pdfTextLayer& layer) {
  if (layer.failed.empty()) return;
  r.succeeded = false;
  for (const extract::unreadPage& u : layer.unread) {
    std::string lost = fmt::format("page {} could not be read: {}", u.page, u.why);
    if (std::find(r.issues.begin(), r.issues.end(), lost) == r.issues.end())
      r.issues.push_back(std::move(lost));
  }
  r.summary = fmt::format("Extracted text from {} of {}; {} could not be read",
                          layer.pages - static_cast<int64_t>(layer.failed.size()),
                          platform::Counted(static_cast<uint64_t>(layer.pages), "page", "pages"),
                          platform::Counted(layer.failed.size(), "page", "pages"));
}

// The reader's warnings about the text it read are issues of the heal: each once, after the
// diagnosis's own findings.
void noteReaderWarnings(HealReport& r, const std::vector<base::Warning>& warnings) {
  for (const base::Warning& w : warnings) {
    if (std::find(r.issues.begin(), r.issues.end(), w.text) == r.issues.end()) r.issues.push_back(w.text);
  }
}

// Removes the repaired copy this heal wrote when it reads no better than the file (no page, no
// text): the copy and the lines that announced it go, and the issues say why none is kept.
void dropCopyThatReadsNoBetter(HealReport& r) {
  if (r.output_path.empty()) return;
  (void)platform::Remove(r.output_path);
  r.output_path.clear();
  std::erase_if(r.auto_fixed, [](const std::string& f) {
    return f == "repaired startxref offset" || f.starts_with("wrote repaired PDF to ");
  });
  r.issues.push_back(
      "the startxref offset could be mended, but the mended copy reads no better (no page or text), so no "
      "copy was kept");
}

// OCR of the file's pages where they draw anything, as the text command reads them: their text is
// the heal's reading. `pagesFound` pages were found by the reader (none: its structure gave none,
// and pdftoppm is first asked, in a fraction of a second, whether it can draw a page at all);
// `unread` are those it could not read. False when OCR read nothing: `note` then says what it
// did (an issue of the heal, but none of the file's structure), and an empty reading is never a
// recovery.
bool readPagesByOCR(HealReport& r, int64_t pagesFound, const std::vector<extract::unreadPage>& unread,
                    std::string* note) {
  if (!extract::findTesseractExecutable()) return false;
  if (pagesFound == 0 && !extract::pdfPagesDrawSomething(r.file_path)) {
    *note = "its pages draw nothing when rendered either, so OCR had nothing to read";
    return false;
  }
  base::ToolResult ocr = extract::ocrPDFPages(r.file_path, "eng", "heal_document", unread);
  if (ocr.stopped) {
    *note = "stopped before OCR had read the pages";
    return false;
  }
  if (!ocr.success) {
    *note = "OCR could not read the pages: " + ocr.error;
    return false;
  }
  // Whether OCR read anything is its answer's own word, not its sentence.
  std::string text = std::move(ocr.output);
  if (!ocr.pages.empty()) text.resize(std::min(ocr.pages.back().end, text.size()));
  text = withPrintedPageBreaks(std::move(text),
                               ocr.noText ? std::vector<base::PageSpan>{} : std::move(ocr.pages));
  if (ocr.noText || platform::unicode::TrimSpace(text).empty()) {
    *note = "OCR drew the pages and read no text on them";
    return false;
  }
  noteReaderWarnings(r, ocr.warnings);
  r.text_extracted = std::string(platform::unicode::TrimSpace(text));
  r.succeeded = true;
  r.strategy = "ocr";
  r.summary = pagesFound == 0 ? "The PDF's structure could not be read, but OCR read its pages"
                              : "The PDF's pages have no text layer, but OCR read them";
  // What it cost: OCR is the slow way to read a page.
  r.auto_fixed.push_back(
      "read the pages by OCR, which draws each page and reads it as a picture: seconds a page, where a text "
      "layer takes milliseconds");
  r.user_actions = {
      "OCR read the pictures of the pages (as 'vasquil text' and 'vasquil parse' do): check the text against "
      "the document, as recognition may miss or misread words",
      "Get a fresh copy of the file from its source for its own text layer",
  };
  return true;
}

void healPDFSteps(HealReport& r, const std::string& outputDir, std::string* writeFailure) {
  auto diag = extract::diagnosePDFFile(r.file_path);
  if (!diag) {
    r.issues.push_back("cannot read file: " + diag.error().message());
    r.user_actions.push_back(kReadErrorAction);
    r.summary = "File read error";
    r.error = diag.error().message();
    return;
  }
  const std::string& bytes = diag->bytes;
  r.issues = diag->diagnosis.issues;

  // The pages the reader found, and those among them read without text: only they may be
  // scans, which OCR reads.
  int64_t pagesFound = 0, pagesWithoutText = 0;
  std::vector<extract::unreadPage> unread;
  // A reader failure inside the open or the text step is a finding, not the end of heal: the
  // byte salvage below may still read what the damaged structure hides.
  try {
    auto opened = extract::openPDFWithRepair(r.file_path);
    if (opened) {
      bool repaired = opened->path != r.file_path;
      extract::pdfTextLayer layer;
      try {
        layer = extract::extractPDFText(*opened->reader);
      } catch (...) {
        // Closing the document also removes the temporary repaired copy; whatever was raised
        // goes on unchanged.
        opened->Close();
        if (repaired) {
          r.auto_fixed.push_back("repaired startxref offset");
          *writeFailure = writeRepairedCopy(r, bytes, outputDir, true);
        }
        throw;
      }
      opened->Close();
      noteReaderWarnings(r, layer.warnings);
      if (repaired) {
        r.auto_fixed.push_back("repaired startxref offset");
        *writeFailure = writeRepairedCopy(r, bytes, outputDir, !layer.warnings.empty());
      }
      if (!platform::unicode::TrimSpace(layer.text).empty()) {
        r.text_extracted = withPrintedPageBreaks(std::move(layer.text), std::move(layer.pageSpans));
        r.succeeded = true;
        r.strategy = repaired ? "pdf_xref_repair" : "pdf_parser";
        r.summary = "Extracted " + platform::Counted(static_cast<uint64_t>(layer.pages), "page", "pages") +
                    " of text";
        if (!layer.warnings.empty()) {
          // Text the reader doubts is no plain recovery: the answer says so.
          r.summary += "; the reader warned of damage, so the text may be incomplete or wrong (see issues)";
        }
        noteLostPages(r, layer);
        if (!layer.warnings.empty()) {
          r.user_actions = {
              "The reader warned of damage (see issues): check the text against the document before relying "
              "on it",
              "Re-export from the source application for a clean, archival-quality copy",
          };
        } else if (!r.issues.empty() && r.output_path.empty()) {
          r.user_actions = {
              "The PDF had structural issues but text was still readable",
              "Re-export from the source application for a clean, archival-quality copy",
          };
        }
        return;
      }
      pagesFound = layer.pages;
      pagesWithoutText = layer.pages - static_cast<int64_t>(layer.failed.size());
      unread = layer.unread;
    } else if (pdf::IsInvalidPassword(opened.error()) || pdf::IsLockUnsupported(opened.error())) {
      // A locked file is not damaged: nothing here can read it, and a copy without the lock can.
      const bool password = pdf::IsInvalidPassword(opened.error());
      r.issues.push_back(password ? "the PDF is locked with a password" : "the PDF is locked");
      r.strategy = "pdf_locked";
      r.summary = password ? "This PDF is locked with a password" : "This PDF is locked";
      r.user_actions = {std::string(password ? extract::kPDFPasswordLocked : extract::kPDFOtherLock)};
      r.error = r.summary;
      return;
    } else {
      r.issues.push_back("the PDF could not be opened: " + opened.error().message());
    }
  } catch (const pdf::Failure& f) {
    r.issues.push_back("the PDF's text could not be read: " + f.error().message());
  }

  // Pages found without text may be scans: OCR reads them, as the text command does, before the
  // file's bytes are searched for strings.
  const bool ocrRan = pagesWithoutText > 0 && extract::findTesseractExecutable().ok();
  std::string ocrNote;
  if (pagesWithoutText > 0 && readPagesByOCR(r, pagesFound, unread, &ocrNote)) return;

  std::string salvaged = extract::salvagePDFTextFromBytes(bytes);
  bool salvageUnreadable = !salvaged.empty() && !salvagedTextHasWords(salvaged);
  if (salvageUnreadable) {
    r.issues.push_back(
        fmt::format("raw salvage found {} chars of PDF names, operators or numbers, but no readable text",
                    salvaged.size()));
  } else if (!salvaged.empty()) {
    r.summary = fmt::format("Recovered {} chars via raw salvage — may be incomplete or out of order",
                            salvaged.size());
    r.text_extracted = std::move(salvaged);
    r.succeeded = true;
    r.strategy = "byte_salvage";
    r.auto_fixed.push_back("salvaged text from raw PDF byte stream");
    r.user_actions = {
        "Salvaged text may be incomplete or out of reading order",
        "Re-export from the source application for a clean copy",
    };
    if (!ocrNote.empty()) r.issues.push_back(ocrNote);
    return;
  }

  // The repaired copy was written, opens and its pages could be read: that repair is the
  // outcome, even though its pages hold no text a reader can take (a scan, say). A copy whose
  // pages could not be read either (a broken page tree besides the offset) reads no better.
  if (!r.output_path.empty() && pagesWithoutText > 0 && repairedCopyOpens(r.output_path)) {
    r.succeeded = true;
    r.strategy = "pdf_xref_repair";
    r.summary = "Repaired the PDF; the repaired copy opens, but its pages hold no readable text";
    r.user_actions = {"Open the repaired copy; if its pages are scans, read them with OCR"};
    if (!ocrNote.empty()) {
      r.issues.push_back(ocrNote);
      r.user_actions = {"Open the repaired copy to check its pages: OCR read no text on them"};
    }
    return;
  }

  // A mended copy that reads no better than the file is no repair: it is not kept.
  dropCopyThatReadsNoBetter(r);

  // Where the reader found no page, the pages may still be drawn and read as pictures, as the
  // text command reads them.
  if (pagesFound == 0 && readPagesByOCR(r, 0, {}, &ocrNote)) return;

  r.succeeded = false;
  r.strategy = "all_repair_failed";
  r.summary = salvageUnreadable ? "Could not recover text from this PDF: no readable text was found"
                                : "Could not recover text from this PDF";
  r.user_actions.clear();
  if (!r.issues.empty()) r.user_actions.push_back("Structural issues: " + joinWith(r.issues, "; "));
  // What OCR did is said after the file's own issues.
  if (!ocrNote.empty()) r.issues.push_back(ocrNote);
  // OCR reads the pictures of pages that were found without text; where no page was found, or
  // every page found failed, it has nothing to read.
  if (pagesFound == 0) {
    // A file whose bytes show it was cut is said as that: a fresh copy is what helps.
    auto head = platform::ReadFilePrefix(r.file_path, 1024);
    if (head && extract::pdfEndsEarly(r.file_path, *head)) {
      r.summary = upperFirst(extract::kFileEndsEarly);
      r.user_actions.push_back("Download or copy the file again");
      return;
    }
    r.user_actions.push_back(
        "The PDF's structure could not be read: no page was found. Get a fresh copy of the file from its "
        "source");
    return;
  }
  if (pagesWithoutText == 0) {
    r.user_actions.push_back(
        "The pages found could not be read (see the issues). Get a fresh copy of the file from its source");
    return;
  }
  // OCR has read the pages already and found no text: advice to run it again would not help.
  if (ocrRan) {
    r.user_actions.push_back(
        "No text layer found, and OCR read no text on the pages: if the pages show text, get a fresh copy "
        "of the file from its source");
    return;
  }
  r.user_actions.push_back("No text layer found — this may be a scanned image PDF");
  // The install advice only where it helps: with Tesseract here, the scan is read as it is.
  if (extract::findTesseractExecutable()) {
    r.user_actions.push_back("Run OCR: 'vasquil parse' reads scanned pages with Tesseract");
  } else {
    r.user_actions.push_back(
        "Run OCR: 'vasquil parse' reads scanned pages with Tesseract once it is installed");
    r.user_actions.push_back("Install Tesseract: apt install tesseract-ocr");
  }
}

void healInto(HealReport& r, const std::string& path, const std::string& outputDir) {
  std::string abs = platform::AbsPath(path);
  if (abs.empty()) abs = path;
  platform::Result<uint64_t> size = platform::FileSize(abs);
  // A FIFO or a device would block or never end when read: it is refused like a missing file.
  if (size) {
    if (auto refused = extract::refuseNonRegularFile(abs)) size = *refused;
  }
  // A file the user may not read is found, but cannot be opened: said as such, not as a file
  // of no known kind.
  platform::Result<std::string> kind =
      size ? detectFileType(abs) : platform::Result<std::string>(size.error());
  if (size && !kind && platform::Is(kind.error(), platform::ErrorKind::kPermission)) size = kind.error();
  if (!size) {
    r.file_path = abs;
    r.succeeded = false;
    // What is at the path, in plain words, and what to do about it.
    const std::string name = platform::BaseName(abs);
    if (platform::Is(size.error(), platform::ErrorKind::kNotFound)) {
      r.error = "there is no file at " + abs;
      r.summary = "No file named " + name + " was found: check the path";
      r.user_actions = {"Verify the file path is correct", "Expected file at: " + abs};
    } else if (platform::IsDirectory(abs)) {
      r.error = abs + " is a folder, not a file";
      r.summary = name + " is a folder: heal repairs one file at a time";
      r.user_actions = {"Name one file of the folder",
                        "To read every file of a folder, use: vasquil batch --in " + abs + " --out RESULTS"};
    } else if (platform::Is(size.error(), platform::ErrorKind::kPermission)) {
      r.error = name + " cannot be opened (permission denied)";
      r.summary = "Cannot open " + name + ": permission denied";
      r.user_actions = {
          "Ask the file's owner for read permission, or copy the file to a folder of your own, then heal it "
          "again"};
    } else if (platform::Is(size.error(), platform::ErrorKind::kNotRegular)) {
      r.error = abs + " is not a file Corvalen can read (a device, pipe or socket)";
      r.summary = "Cannot read " + name + ": it is not a regular file";
      r.user_actions = {"Name a document file"};
    } else {
      r.error = size.error().message();
      r.summary = "Cannot read " + name;
      r.user_actions = {"Verify the file path is correct",
                        "Check that Corvalen has read permission for this path"};
    }
    r.issues.push_back(r.error);
    return;
  }
  r.file_path = abs;
  r.file_size_bytes = static_cast<int64_t>(*size);
  if (kind) r.file_type = *kind;
  // A file no reader reads (empty, a web page saved as a PDF, a locked or old Word file, a HEIC
  // photo, a workbook) is said as what its bytes show it is, with what to do. Text under a
  // picture's name is read as the text it is.
  if (auto head = platform::ReadFilePrefix(abs, 1024)) {
    auto unread = extract::unreadFileKind(abs, *head);
    if (unread && unread->kind != extract::unreadKind::kTextAsPicture) {
      r.succeeded = false;
      r.strategy = "type_detection_failed";
      // The sentence says what the file is, then after ": " what to do.
      const std::string& sentence = unread->error.message();
      const size_t colon = sentence.find(": ");
      r.issues.push_back(sentence.substr(0, colon));
      r.summary = upperFirst(sentence);
      r.user_actions = {upperFirst(colon == std::string::npos ? sentence : sentence.substr(colon + 2))};
      return;
    }
  }

  if (r.file_type == "hl7") {
    healHL7(r);
  } else if (r.file_type == "pdf") {
    healPDF(r, outputDir.empty() ? std::string("workspace/outputs") : outputDir);
  } else if (r.file_type == "docx") {
    healDOCX(r);
  } else if (r.file_type == "text") {
    healText(r);
  } else if (r.file_type == "image") {
    healImage(r);
  } else {
    healUnknown(r);
  }
}

void markCrashed(HealReport& r, std::string_view what) {
  r.issues.push_back(fmt::format("internal panic: {}", what));
  r.succeeded = false;
  r.summary = "heal_document crashed unexpectedly — see issues";
}

}  // namespace

platform::json::Value HealReport::ToJSON() const {
  platform::json::Value v = platform::json::Value::object();
  v["file_path"] = file_path;
  v["file_type"] = file_type;
  v["file_size_bytes"] = file_size_bytes;
  if (!issues.empty()) v["issues"] = issues;
  if (!auto_fixed.empty()) v["auto_fixed"] = auto_fixed;
  if (!text_extracted.empty()) v["text_extracted"] = text_extracted;
  if (!output_path.empty()) v["output_path"] = output_path;
  v["succeeded"] = succeeded;
  v["strategy"] = strategy;
  if (!user_actions.empty()) v["user_actions"] = user_actions;
  v["summary"] = summary;
  if (!error.empty()) v["error"] = error;
  return v;
}

std::vector<std::string> extractHL7SegmentNames(std::string_view text) {
  std::vector<std::string> names;
  auto isID = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 3 && isID(line[0]) && isID(line[1]) && isID(line[2])) {
      std::string name(line.substr(0, 3));
      bool seen = false;
      for (const auto& n : names) seen = seen || n == name;
      if (!seen) names.push_back(std::move(name));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return names;
}

std::string buildHealOutputPath(const std::string& outputDir, const std::string& inputPath,
                                std::string_view ext) {
  std::string base = platform::BaseName(inputPath);
  std::string inExt = platform::Ext(inputPath);
  if (!inExt.empty() && base.size() >= inExt.size() &&
      base.compare(base.size() - inExt.size(), inExt.size(), inExt) == 0) {
    base.resize(base.size() - inExt.size());
  }
  return platform::JoinPath(outputDir, base::sanitizeOutputName(base + "-healed") + std::string(ext));
}

HealReport runHealGuarded(const std::function<void(HealReport&)>& body) {
  HealReport r;
  try {
    body(r);
  } catch (const std::exception& e) {
    markCrashed(r, e.what());
  } catch (...) {
    // The heal's recovery guard: whatever any reader raises ends in the report, which is
    // always returned.
    markCrashed(r, "unknown exception");
  }
  return r;
}

HealReport HealDocument(const std::string& path, const std::string& outputDir) {
  return runHealGuarded([&](HealReport& r) { healInto(r, path, outputDir); });
}

base::ToolResult toolHealDocument(const base::ToolArgs& args) {
  base::ToolResult res;
  res.tool_name = "heal_document";
  auto text = [&](const char* key) -> std::string {
    if (!args.is_object()) return "";
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return "";
    return it->get<std::string>();
  };
  std::string path = text("path");
  if (path.empty()) {
    res.success = false;
    res.error = "path is required";
    return res;
  }
  HealReport report = HealDocument(path, text("output_dir"));
  res.success = report.succeeded;
  res.output = platform::json::MarshalIndent(report.ToJSON());
  res.error = report.error;
  return res;
}

}  // namespace tools
