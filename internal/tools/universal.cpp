#include "internal/tools/universal.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "internal/docpipeline/document_type.h"
#include "internal/docpipeline/pipeline.h"
#include "internal/platform/env.h"
#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/regex.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/platform/text_decode.h"
#include "internal/platform/unicode.h"
#include "internal/tools/agent/render.h"
#include "internal/tools/base/tool_answer.h"
#include "internal/tools/extract/docx_read.h"
#include "internal/tools/extract/extract_routes.h"
#include "internal/tools/extract/hl7.h"
#include "internal/tools/extract/ocr.h"
#include "internal/tools/extract/page_text.h"
#include "internal/tools/extract/pdfextract.h"
#include "internal/tools/extract/pdfrepair.h"
#include "internal/tools/extract/regular_file.h"
#include "internal/tools/extract/touchstone.h"
#include "internal/tools/heal.h"
#include "internal/tools/touchstone_table.h"
#include "pdf/read.h"

namespace tools {

namespace fs = std::filesystem;
using platform::json::Value;

namespace {

constexpr size_t kPageTextCap = 12000;
constexpr size_t kBlockTextCap = 2000;
constexpr size_t kMaxBlocksPerPage = 40;
constexpr size_t kIngestTextCap = 131072;

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Both the parse service and auto_ingest make paths absolute without touching the disk.
std::string absolutePath(const std::string& path) {
  std::string abs = platform::AbsPath(path);
  return abs.empty() ? path : abs;
}

// True when the body carries no text a field could come from: it is empty, or it is only a
// reader's parenthesised explanation that it found nothing.
bool noUsableText(std::string_view body) {
  if (body.empty()) return true;
  if (body.front() != '(' || body.back() != ')') return false;
  return body.find("returned no text") != std::string_view::npos ||
         body.find("contained no text") != std::string_view::npos;
}

const platform::Regex& blankLineRx() {
  static const platform::Regex re(R"(\n\s*\n)");
  return re;
}

const platform::Regex& pagesReadNoteRx() {
  static const platform::Regex re(R"(^\d+ pages? read (?:from the PDF text layer|by OCR)$)");
  return re;
}

const platform::Regex& unreadableSymbolsRx() {
  static const platform::Regex re(R"(^some symbols in this PDF couldn't be read as text \((\d+)\)$)");
  return re;
}

using base::answer::fail;

Value entitiesJSON(const std::vector<docpipeline::ResolvedEntity>& entities) {
  Value arr = Value::array();
  for (const auto& e : entities) arr.push_back(docpipeline::ToJson(e));
  return arr;
}

Value fieldsJSON(const std::map<std::string, std::string>& fields) {
  Value obj = Value::object();
  for (const auto& [k, v] : fields) obj[k] = v;
  return obj;
}

}  // namespace

// ---- Records -------------------------------------------------------------------------------

Value documentParsePage::ToJSON() const {
  Value v = Value::object();
  v["number"] = number;
  v["text"] = text;
  return v;
}

Value documentTextBlock::ToJSON() const {
  Value v = Value::object();
  v["page"] = page;
  v["type"] = type;
  v["text"] = text;
  return v;
}

Value documentTable::ToJSON() const {
  Value v = Value::object();
  v["name"] = name;
  v["headers"] = headers;
  Value rows = Value::array();
  for (size_t i = 0; i < rowCount; ++i) rows.push_back(row(i));
  v["rows"] = std::move(rows);
  return v;
}

namespace {

// The record's JSON. Unless `whole`, the long parts are left as room for MarshalIndent to write
// straight from the record: each table's "rows", the entities and the warnings are empty lists
// and raw_text an empty string.
Value recordJSON(const documentParseOutput& rec, bool whole) {
  Value v = Value::object();
  v["status"] = rec.status;
  v["method"] = rec.method;
  v["path"] = rec.path;
  if (rec.pages.empty()) {
    v["pages"] = nullptr;
  } else {
    Value arr = Value::array();
    for (const auto& p : rec.pages) arr.push_back(p.ToJSON());
    v["pages"] = std::move(arr);
  }
  if (rec.text_blocks.empty()) {
    v["text_blocks"] = nullptr;
  } else {
    Value arr = Value::array();
    for (const auto& b : rec.text_blocks) arr.push_back(b.ToJSON());
    v["text_blocks"] = std::move(arr);
  }
  Value tables = Value::array();
  for (const auto& t : rec.tables) {
    if (whole) {
      tables.push_back(t.ToJSON());
      continue;
    }
    Value head = Value::object();
    head["name"] = t.name;
    head["headers"] = t.headers;
    head["rows"] = Value::array();
    tables.push_back(std::move(head));
  }
  v["tables"] = std::move(tables);
  v["fields"] = fieldsJSON(rec.fields);
  if (!rec.verification_status.empty()) v["verification_status"] = rec.verification_status;
  if (!rec.entities.empty()) v["entities"] = whole ? entitiesJSON(rec.entities) : Value::array();
  if (!rec.ambiguous_keys.empty()) v["ambiguous_keys"] = rec.ambiguous_keys;
  if (!rec.warnings.empty()) v["warnings"] = whole ? Value(rec.warnings) : Value::array();
  if (!rec.notes.empty()) v["notes"] = rec.notes;
  if (!rec.document_type.empty()) v["document_type"] = rec.document_type;
  if (!rec.raw_text.empty()) v["raw_text"] = whole ? rec.raw_text : std::string();
  return v;
}

}  // namespace

Value documentParseOutput::ToJSON() const { return recordJSON(*this, true); }

namespace {

// The record's JSON, MarshalIndent's bytes, written into `out` with the long parts (the table
// rows, the warnings, the entities and their sources, the raw text) taken straight from the
// record. `flush(out)` is called between their elements and may hand `out` on and empty it;
// when `streamed`, nothing is reserved for the whole answer.
void writeRecordJSON(const documentParseOutput& rec, std::string& out, bool streamed,
                     const std::function<void(std::string&)>& flush) {
  namespace json = platform::json;
  constexpr size_t kRawTextPiece = size_t{1} << 20;
  const Value head = recordJSON(rec, false);
  json::AppendIndentedWith(out, head, 0, [&](std::string& o, std::string_view key, int depth) {
    if (key == "raw_text") {
      json::AppendStringInPieces(o, rec.raw_text, kRawTextPiece, flush);
      return true;
    }
    if (key == "warnings") {
      // Straight from the record: a text with many candidates has many thousands of them.
      json::AppendIndentedList(o, rec.warnings.size(), depth, [&](std::string& o2, size_t i, int) {
        json::AppendString(o2, rec.warnings[i]);
        flush(o2);
      });
      return true;
    }
    if (key == "entities") {
      // An entity's sources name every distinct value of its field: written from the record too.
      json::AppendIndentedList(o, rec.entities.size(), depth, [&](std::string& o2, size_t i, int d) {
        const docpipeline::ResolvedEntity& e = rec.entities[i];
        const Value entity = docpipeline::ToJson(
            docpipeline::ResolvedEntity{e.field, e.value, e.confidence, {}, e.needs_review});
        json::AppendIndentedWith(o2, entity, d, [&](std::string& o3, std::string_view k, int d3) {
          if (k != "sources") return false;
          json::AppendIndentedList(o3, e.sources.size(), d3, [&](std::string& o4, size_t j, int) {
            json::AppendString(o4, e.sources[j]);
            flush(o4);
          });
          return true;
        });
      });
      return true;
    }
    if (key != "tables") return false;
    json::AppendIndentedList(o, rec.tables.size(), depth, [&](std::string& o2, size_t t, int d) {
      json::AppendIndentedWith(o2, head["tables"][t], d, [&](std::string& o3, std::string_view k, int d3) {
        if (k != "rows") return false;
        const documentTable& table = rec.tables[t];
        json::AppendIndentedList(o3, table.rowCount, d3, [&](std::string& o4, size_t r, int d4) {
          const size_t before = o4.size();
          json::AppendIndented(o4, Value(table.row(r)), d4);
          // The rows' text is about the first row's times their count: room for it at once
          // spares the copies (and the peak of two buffers) of growing by doubling.
          if (r == 0 && !streamed)
            o4.reserve(o4.size() + (o4.size() - before + 2) * (table.rowCount - 1) / 4 * 5 + 4096);
          flush(o4);
        });
        return true;
      });
    });
    return true;
  });
}

}  // namespace

std::string documentParseOutput::MarshalIndent() const {
  std::string out;
  // A long raw text is most of the answer: room for it (and its escapes) at once.
  out.reserve(raw_text.size() + raw_text.size() / 8 + 65536);
  writeRecordJSON(*this, out, false, [](std::string&) {});
  return out;
}

size_t documentParseOutput::WriteIndented(const std::function<void(std::string_view)>& write) const {
  constexpr size_t kChunk = size_t{1} << 20;
  std::string buf;
  buf.reserve(kChunk + 65536);
  size_t written = 0;
  auto hand = [&](std::string& o) {
    write(o);
    written += o.size();
    o.clear();
  };
  writeRecordJSON(*this, buf, true, [&](std::string& o) {
    if (o.size() >= kChunk) hand(o);
  });
  if (!buf.empty()) hand(buf);
  return written;
}

// ---- File kinds ----------------------------------------------------------------------------

platform::Result<std::string> readCapped(const std::string& path, size_t limit) {
  if (auto refused = extract::refuseNonRegularFile(path)) return *refused;
  return platform::ReadFilePrefix(path, limit);
}

bool isProbablyText(std::string_view data) {
  if (data.empty()) return false;
  size_t textual = 0;
  for (unsigned char c : data) {
    if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E) || c >= 0x80) ++textual;
  }
  return textual * 10 > data.size() * 9;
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
         ext == ".bmp" || ext == ".hl7" || extract::isTouchstonePath(path);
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
  if (takenForPDF(path, *head)) {
    extract::extractedText pdf = extract::extractPDFRoute(path);
    // A file taken for a PDF by a header further in, that the PDF reader finds nothing in, is
    // read as the text it passes for.
    bool nothing = !pdf.ok() || platform::unicode::TrimSpace(pdf.text).empty();
    if (nothing && ext != ".pdf" && !head->starts_with("%PDF-") && !head->empty() && isProbablyText(*head)) {
      return readPlainText(path, "unknown file type and read failed", "read_file(fallback)");
    }
    return pdf;
  }
  if (ext == ".docx") return extract::extractDOCXRoute(path);
  if (extract::isTouchstonePath(path)) return extract::extractTouchstoneRoute(path);
  if (ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".tiff" || ext == ".tif" || ext == ".bmp") {
    return extract::extractImageRoute(path);
  }
  bool plain = ext == ".txt" || ext == ".md" || ext == ".csv" || ext == ".json";
  return readPlainText(path, plain ? "read text file" : "unknown file type and read failed",
                       plain ? "read_file" : "read_file(fallback)");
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
    r.warnings.emplace_back("the text is longer than 256 MiB; only the first 256 MiB were read");
  }
  // Text that is not UTF-8 is most often Windows-1252 (the legacy code page of Windows): read
  // so when every byte is a character there, saying so; else repaired here once (a pattern run
  // on text that is not UTF-8 would repair it again each time).
  if (!platform::unicode::ValidUTF8(*data)) {
    std::string decoded;
    platform::unicode::Windows1252Report seen;
    if (platform::unicode::DecodeWindows1252(*data, &decoded, &seen)) {
      cutInPlace(decoded);
      *data = std::move(decoded);
      r.warnings.emplace_back(kReadAsWindows1252);
      if (seen.controlBytes > 0) {
        r.warnings.push_back(platform::unicode::Windows1252ControlBytesWarning(seen.controlBytes));
      }
    } else {
      *data = platform::unicode::ToValidUTF8(*data);
    }
  }
  r.text = std::move(*data);
  r.method = std::move(method);
  return r;
}

// ---- Parse-result helpers ------------------------------------------------------------------

std::string classifyDocumentParseFailure(const platform::Error& err) {
  if (pdf::IsInvalidPassword(err) || pdf::IsLockUnsupported(err)) return "failed";
  std::string m = platform::unicode::ToLower(err.message());
  auto has = [&](std::string_view s) { return m.find(s) != std::string::npos; };
  if (has("turned into drawings")) return "failed";
  if (has("pdf reading is not supported") || has("cannot read pdf")) return "needs_vision";
  if (has("tesseract") || has("ocr")) return "needs_ocr";
  if (has("no text") || has("scanned") || has("image") || has("encrypted")) return "needs_vision";
  return "failed";
}

std::vector<std::string> splitTextBlocks(std::string_view pageText) {
  std::vector<std::string> out;
  for (const std::string& piece : blankLineRx().Split(pageText)) {
    std::string_view t = platform::unicode::TrimSpace(piece);
    if (t.empty()) continue;
    if (t.size() > kBlockTextCap) {
      out.push_back(extract::cutUTF8(t, kBlockTextCap) + "\n... [truncated block]");
    } else {
      out.emplace_back(t);
    }
    if (out.size() >= kMaxBlocksPerPage) break;
  }
  return out;
}

std::map<std::string, std::string> documentOnlyFields(const std::map<std::string, std::string>& fields) {
  std::map<std::string, std::string> out;
  for (const char* key : {"document_type", "title", "author", "pages"}) {
    auto it = fields.find(key);
    if (it == fields.end()) continue;
    std::string v = platform::Trimmed(it->second);
    if (!v.empty()) out[key] = v;
  }
  return out;
}

void splitNotes(std::vector<std::string>& warnings, std::vector<std::string>& notes, size_t textSize) {
  // The warnings that stay are moved up in place: a text with many conflicts has many thousands
  // of them, and a second list would hold them twice.
  size_t kept = 0;
  unsigned long long total = 0;
  platform::Match m;
  for (std::string& w : warnings) {
    if (unreadableSymbolsRx().FindFirst(w, &m)) {
      std::string digits = m.group(1);
      if (digits.size() <= 12) total += std::stoull(digits);  // longer counts are not real
      continue;
    }
    if (pagesReadNoteRx().Matches(w)) {
      notes.push_back(std::move(w));
      continue;
    }
    if (&warnings[kept] != &w) warnings[kept] = std::move(w);
    ++kept;
  }
  warnings.resize(kept);
  if (total > 0) {
    std::string msg = fmt::format("some symbols in this PDF couldn't be read as text ({})", total);
    if (total * 100 < textSize) {
      notes.push_back(std::move(msg));
    } else {
      warnings.push_back(std::move(msg));
    }
  }
}

std::string bestDocumentText(const documentParseOutput& rec) {
  if (!rec.text_blocks.empty()) return rec.text_blocks.front().text;
  if (!rec.pages.empty()) return rec.pages.front().text;
  if (!rec.warnings.empty())
    return "Document parsing did not produce clean text: " + platform::Join(rec.warnings, "; ");
  return "(document parser returned no text)";
}

std::string formatParsedFields(const std::map<std::string, std::string>& fields) {
  if (fields.empty()) return "(no structured fields detected)";
  std::string out;
  for (const auto& [k, v] : fields) out += fmt::format("{}: {}\n", k, v);
  return platform::Trimmed(out);
}

std::string documentParseReport(const documentParseOutput& rec) {
  std::string out = fmt::format("Document parse status: {}\nMethod: {}\n", rec.status, rec.method);
  if (!rec.verification_status.empty()) out += fmt::format("Verification: {}\n", rec.verification_status);
  if (!rec.fields.empty()) out += "\nFields:\n" + formatParsedFields(rec.fields) + "\n";
  if (!rec.warnings.empty()) {
    out += "\nWarnings:\n";
    for (const std::string& w : rec.warnings) out += fmt::format("- {}\n", w);
  }
  std::string best = bestDocumentText(rec);
  if (!best.empty()) out += "\nExtracted text:\n" + best;
  return platform::Trimmed(out);
}

// ---- The parse service ---------------------------------------------------------------------

namespace {

// What a parse reads its fields and pages from: the reader's text, cleaned and trimmed, with
// the reader's and the cleaning's warnings. `body` is empty when the reader failed.
struct parseBody {
  extract::extractedText extracted;
  std::string body;
  std::vector<std::string> warnings;
};

parseBody readParseBody(const std::string& abs) {
  parseBody out;
  out.extracted = extractRawText(abs);
  if (!out.extracted.ok()) return out;
  // Windows (CR LF) and old Mac (CR) line ends become LF once here, so every field rule sees the
  // same lines and an HL7 message's CR-ended segments are its lines.
  platform::unicode::NormalizeLineEnds(out.extracted.text);
  out.warnings = out.extracted.warnings;
  // The reader's text becomes the body in place (cleaned and trimmed): a long text is held once.
  auto [cleaned, cleanWarnings] = extract::CleanExtractionBody(std::move(out.extracted.text));
  out.extracted.text.clear();
  out.warnings.insert(out.warnings.end(), cleanWarnings.begin(), cleanWarnings.end());
  out.body = std::move(cleaned);
  return out;
}

// The record of a parse of the file at `abs` from what was read of it.
platform::Result<documentParseOutput> parseFromBody(Registry& reg, const std::string& abs, parseBody read,
                                                    bool includeRaw, const std::vector<std::string>& packs) {
  documentParseOutput rec;
  rec.status = "failed";
  rec.path = abs;

  extract::extractedText& ex = read.extracted;
  if (!ex.ok()) {
    rec.status = classifyDocumentParseFailure(*ex.error);
    rec.method = ex.method;
    rec.warnings.push_back(ex.error->message());
    if (rec.status == "needs_ocr")
      rec.warnings.emplace_back(
          "this file needs OCR, which could not run: install or repair tesseract-ocr and poppler-utils, "
          "then read the file again");
    if (rec.status == "needs_vision")
      rec.warnings.emplace_back(
          "no text could be read from this file; if it is a scan or a photo, read it with OCR or a local "
          "vision model, or save it again from the program that made it");
    return rec;
  }

  rec.warnings = std::move(read.warnings);
  std::string body = std::move(read.body);

  if (noUsableText(body)) {
    rec.status = "needs_vision";
    rec.method = ex.method;
    rec.warnings.emplace_back("no usable text was extracted");
    return rec;
  }

  if (ex.method == "touchstone") return buildTouchstoneParseOutput(abs, includeRaw);

  // The fields and the type come from the document's own words: the OCR reader's head line
  // ("[OCR lang=eng]") stays in the pages and raw text but is no title and hides no vendor.
  const std::string_view fieldText = platform::unicode::TrimSpace(extract::withoutOCRHead(body));
  docpipeline::PipelineRun run = docpipeline::RunWithEngine(
      docpipeline::Context::Background(), reg.Engine.get(), fieldText, reg.Engine != nullptr, packs);
  rec.status = ex.incomplete ? "partial" : "ok";
  rec.method = ex.method;
  rec.verification_status = run.verification.status;
  docpipeline::ProcessedFields processed = run.result.ToProcessedFieldMap(true);
  // Moved, not copied: a text with many candidates has long lists of sources and conflicts.
  rec.entities = std::move(run.result.entities);
  rec.ambiguous_keys = std::move(run.result.ambiguous_keys);
  rec.fields = processed.fields;
  rec.warnings.insert(rec.warnings.end(), processed.notes.begin(), processed.notes.end());
  // The conflicts come last. The few warnings before them go in front of the conflicts' own
  // list, so the list of a text with many conflicts is never held twice.
  std::vector<std::string>& conflicts = run.verification.conflicts;
  if (!rec.warnings.empty()) conflicts.reserve(conflicts.size() + rec.warnings.size());
  conflicts.insert(conflicts.begin(), std::make_move_iterator(rec.warnings.begin()),
                   std::make_move_iterator(rec.warnings.end()));
  rec.warnings = std::move(conflicts);
  conflicts = {};

  bool medical = docpipeline::HasMedicalPack(packs);
  rec.fields = docpipeline::ClassifyDocument(fieldText, rec.fields, medical);
  if (auto it = rec.fields.find("document_type"); it != rec.fields.end()) rec.document_type = it->second;

  if (!medical) {
    for (auto it = rec.fields.begin(); it != rec.fields.end();) {
      it = docpipeline::IsMedicalField(it->first) ? rec.fields.erase(it) : std::next(it);
    }
    std::erase_if(rec.entities,
                  [](const docpipeline::ResolvedEntity& e) { return docpipeline::IsMedicalField(e.field); });
    std::erase_if(rec.ambiguous_keys, [](const std::string& k) { return docpipeline::IsMedicalField(k); });
  }

  if (rec.document_type == "document") {
    rec.fields = documentOnlyFields(rec.fields);
    rec.entities.clear();
    rec.ambiguous_keys.clear();
    rec.verification_status.clear();
    std::erase_if(rec.warnings, [](const std::string& w) {
      return w.starts_with("field ") || w.starts_with("span overlap:") ||
             w == "all candidates below confidence threshold";
    });
  }

  size_t found = 0;
  for (const auto& [k, v] : rec.fields) {
    if (k == "document_type" || k == "pages") continue;
    if (!platform::unicode::TrimSpace(v).empty()) ++found;
  }
  if (found == 0) {
    std::string type =
        platform::Trimmed(rec.fields.count("document_type") ? rec.fields["document_type"] : "");
    if (medical && type == "medical_record") {
      rec.warnings.emplace_back("text extracted, but no structured medical fields were detected");
    } else if (type != "document") {
      rec.warnings.emplace_back("text extracted, but no structured fields were detected");
    }
  }

  // Empty pages keep their places, so a page after one that failed keeps its number.
  // The pages are views into the body, each cut before it is copied: a page of a long text
  // without separators is the whole body, and only its first 12,000 bytes are kept.
  std::vector<std::string_view> pageTexts = extract::splitPageViews(body, true);
  if (pageTexts.empty()) pageTexts.push_back(body);
  for (size_t i = 0; i < pageTexts.size(); ++i) {
    int number = int(i) + 1;
    std::string text = pageTexts[i].size() > kPageTextCap
                           ? extract::cutUTF8(pageTexts[i], kPageTextCap) + "\n\n... [truncated]"
                           : std::string(pageTexts[i]);
    for (std::string& block : splitTextBlocks(text)) {
      rec.text_blocks.push_back(documentTextBlock{number, "paragraph", std::move(block)});
    }
    rec.pages.push_back(documentParsePage{number, std::move(text)});
  }

  if (rec.document_type == "document") {
    auto it = rec.fields.find("pages");
    if (it == rec.fields.end() || platform::unicode::TrimSpace(it->second).empty()) {
      rec.fields["pages"] = std::to_string(rec.pages.size());
    }
  }

  pageTexts.clear();
  if (includeRaw || rec.fields.size() < 3) rec.raw_text = std::move(body);
  return rec;
}

// The document_parse tool's answer for a parse of `path` before its JSON is made: notes split
// off and the log lines written; a parse that failed is the tool's failure.
heldDocumentParse holdParseAnswer(const std::string& path, platform::Result<documentParseOutput>& parsed) {
  if (!parsed) {
    platform::log::Printf("[DOC_PARSE_FAIL] error parsing {}: {}", path, parsed.error().message());
    base::ToolResult failed = fail("document_parse", parsed.error().message());
    failed.crashed = platform::Is(parsed.error(), platform::ErrorKind::kInternal);
    return {std::move(failed), std::nullopt};
  }
  documentParseOutput& rec = *parsed;
  size_t textSize = rec.raw_text.size();
  for (const auto& p : rec.pages) textSize += p.text.size();
  splitNotes(rec.warnings, rec.notes, textSize);

  // The log lines come before the answer is written, so that the long line of a text with many
  // thousands of conflicts and the answer are never held at once; it is made once, at its size.
  platform::log::Printf("[DOC_PARSE_SUCCESS] method={} status={} fields_extracted={} verification={}",
                        rec.method, rec.status, rec.fields.size(), rec.verification_status);
  // The line is as long as all the warnings: it is written in pieces, never made whole.
  if (!rec.warnings.empty()) {
    platform::log::JoinedLine(fmt::format("[DOC_PARSE_WARNINGS] {}: ", path), rec.warnings, " | ");
  }
  base::ToolResult result{"document_parse", true, "", "", rec.status};
  return {std::move(result), std::move(rec)};
}

// The document_parse tool's answer for a parse of `path`: its record as indented JSON.
base::ToolResult documentParseAnswer(const std::string& path, platform::Result<documentParseOutput>& parsed) {
  heldDocumentParse held = holdParseAnswer(path, parsed);
  if (held.record) held.result.output = held.record->MarshalIndent();
  return std::move(held.result);
}

}  // namespace

platform::Result<documentParseOutput> Registry::parseDocumentForTools(const std::string& path,
                                                                      bool includeRaw,
                                                                      const std::vector<std::string>& packs) {
  // The system calls would read the path only up to a NUL, so another file than the one named.
  if (path.find('\0') != std::string::npos)
    return platform::Error("invalid path: " + platform::Quote(path) + " holds a NUL character",
                           platform::ErrorKind::kInvalidPath);
  std::string abs = absolutePath(path);
  std::error_code ec;
  (void)fs::status(abs, ec);
  if (ec) return platform::Error(fmt::format("file not found at {}", abs), platform::ErrorKind::kNotFound);
  // The features that read many documents call this directly: a document that runs out of
  // memory is one failed document, as it is through the document_parse tool.
  try {
    return parseFromBody(*this, abs, readParseBody(abs), includeRaw, packs);
  } catch (const std::exception& e) {
    return platform::Error(std::string("internal error: ") + e.what(), platform::ErrorKind::kInternal);
  } catch (...) {
    return platform::Error("internal error: unknown exception", platform::ErrorKind::kInternal);
  }
}

// ---- Tools ---------------------------------------------------------------------------------

base::ToolResult Registry::toolDocumentParse(const base::ToolArgs& args) {
  heldDocumentParse held = holdDocumentParse(*this, args);
  if (held.record) held.result.output = held.record->MarshalIndent();
  return std::move(held.result);
}

heldDocumentParse holdDocumentParse(Registry& reg, const base::ToolArgs& args) {
  std::string path = base::firstStringArg(args, {"path", "file_path", "document_path", "file"});
  if (path.empty()) {
    platform::log::Line("[DOC_PARSE_ERROR] missing path argument");
    return {fail("document_parse", "path is required"), std::nullopt};
  }
  platform::log::Printf("[DOC_PARSE_START] parsing document at: {}", path);
  bool includeRaw = platform::unicode::EqualFold(base::firstStringArg(args, {"include_raw"}), "true");
  std::string packText = base::firstStringArg(args, {"pack"});
  if (packText.empty()) packText = base::firstStringArg(args, {"packs"});
  if (packText.empty()) packText = platform::Getenv("CORVALEN_PACKS");
  std::vector<std::string> packs = platform::SplitCommaList(packText);

  auto parsed = reg.parseDocumentForTools(path, includeRaw, packs);
  return holdParseAnswer(path, parsed);
}

std::variant<Registry::documentText, base::ToolResult> Registry::documentTextOrParse(
    const std::string& path) {
  platform::log::Printf("[DOC_PARSE_START] parsing document at: {}", path);
  std::string abs = absolutePath(path);
  std::error_code ec;
  (void)fs::status(abs, ec);
  if (ec) {
    platform::Result<documentParseOutput> missing =
        platform::Error(fmt::format("file not found at {}", abs), platform::ErrorKind::kNotFound);
    return documentParseAnswer(path, missing);
  }
  parseBody read = readParseBody(abs);
  if (read.extracted.ok() && read.extracted.method != "touchstone" && !noUsableText(read.body)) {
    // The answer's JSON carries the text with U+FFFD for each byte that is not UTF-8.
    documentText out;
    out.incomplete = read.extracted.incomplete;
    out.warnings = std::move(read.warnings);
    out.text = platform::unicode::ValidUTF8(read.body) ? std::move(read.body)
                                                       : platform::unicode::ToValidUTF8(read.body);
    return out;
  }
  if (read.extracted.ok() && read.extracted.method == "touchstone") {
    // The answer's raw text is the full table, read afresh as the parse reads it; the answer
    // itself (the same table again as JSON) is not needed for it.
    if (auto f = extract::ParseTouchstoneFile(abs))
      return documentText{platform::unicode::ToValidUTF8(touchstoneToMarkdownFull(*f)),
                          std::move(read.warnings), false};
  }
  try {
    auto parsed = parseFromBody(*this, abs, std::move(read), true,
                                platform::SplitCommaList(platform::Getenv("CORVALEN_PACKS")));
    return documentParseAnswer(path, parsed);
  } catch (const std::exception& e) {
    base::ToolResult r{"document_parse", false, "", std::string("internal error: ") + e.what()};
    r.crashed = true;
    return r;
  } catch (...) {
    // The same boundary as Dispatch's, for the parse that runs here outside it.
    base::ToolResult r{"document_parse", false, "", "internal error: unknown exception"};
    r.crashed = true;
    return r;
  }
}

base::ToolResult wrapIngest(std::string_view kind, const base::ToolResult& inner) {
  base::ToolResult r;
  r.tool_name = "auto_ingest";
  r.success = inner.success;
  r.error = inner.error;
  r.output = fmt::format("[detected={} via={}]\n", kind, inner.tool_name) + inner.output;
  return r;
}

base::ToolResult toolAutoIngest(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "auto_ingest";
  std::string path = base::firstStringArg(args, {"path"});
  if (path.empty()) return fail(kTool, "path is required");
  path = absolutePath(path);

  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec)
    return fail(kTool,
                fmt::format("cannot stat {}: stat {}: {}", path, path, platform::ErrnoText(ec.value())));
  if (fs::is_directory(st)) return fail(kTool, "path is a directory, not a file");
  auto kind = detectFileType(path);
  if (!kind) return fail(kTool, fmt::format("cannot detect file type: {}", kind.error().message()));
  uintmax_t size = fs::file_size(path, ec);
  if (ec) size = 0;
  platform::log::Printf("auto_ingest: {} detected as {} (size={})", baseName(path), *kind, size);

  base::ToolArgs inner = base::ToolArgs::object();
  if (*kind == "hl7") {
    auto text = platform::ReadFile(path);
    if (!text) return fail(kTool, fmt::format("read hl7: {}", text.error().message()));
    inner["message"] = *text;
    return wrapIngest("hl7", extract::toolHL7Parse(inner));
  }
  if (*kind == "pdf") {
    inner["path"] = path;
    return wrapIngest("pdf", extract::toolPDFExtract(inner));
  }
  if (*kind == "docx") {
    inner["path"] = path;
    return wrapIngest("docx", extract::toolDOCXExtract(inner));
  }
  if (*kind == "text") {
    auto text = readCapped(path, kIngestTextCap);
    if (!text) return fail(kTool, fmt::format("read text: {}", text.error().message()));
    return base::ToolResult{std::string(kTool), true, fmt::format("[detected=text size={}]\n{}", size, *text),
                            ""};
  }
  if (*kind == "image") {
    inner["path"] = path;
    return wrapIngest("image", extract::toolImageExtract(inner));
  }
  return fail(
      kTool,
      fmt::format("unsupported file type {} \xE2\x80\x94 try read_file for raw bytes or tell the user the "
                  "format is not supported",
                  platform::Quote(*kind)));
}

base::ToolResult Registry::toolExtractMedicalEntities(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "extract_medical_entities";
  std::string path = base::firstStringArg(args, {"path"});
  const std::string includeAmbiguous = base::firstStringArg(args, {"include_ambiguous"});
  if (path.empty()) return fail(kTool, "path is required");
  path = absolutePath(path);
  bool admitAmbiguous = platform::unicode::ToLower(includeAmbiguous) == "true";

  extract::extractedText ex = extractRawText(path);
  if (!ex.ok()) return fail(kTool, fmt::format("stage0 text extraction: {}", ex.error->message()));
  if (platform::unicode::TrimSpace(ex.text).empty())
    return fail(kTool, "stage0: no text extracted from document");

  docpipeline::PipelineRun run = docpipeline::RunWithEngine(docpipeline::Context::Background(), Engine.get(),
                                                            ex.text, Engine != nullptr, {"medical"});
  Value out = Value::object();
  out["stage0_method"] = ex.method;
  out["verification_status"] = run.verification.status;
  if (!run.verification.conflicts.empty()) out["conflicts"] = run.verification.conflicts;
  out["entities"] = run.result.entities.empty() ? Value(nullptr) : entitiesJSON(run.result.entities);
  if (!run.result.ambiguous_keys.empty()) out["ambiguous_keys"] = run.result.ambiguous_keys;
  out["field_map"] = fieldsJSON(run.result.ToFieldMap(admitAmbiguous));
  out["summary"] = run.result.summary;
  return base::ToolResult{std::string(kTool), true, platform::json::MarshalIndent(out), ""};
}

base::ToolResult Registry::toolGenerateTool(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "generate_tool";
  std::string description = base::firstStringArg(args, {"description"});
  if (description.empty()) return fail(kTool, "description is required");
  return fail(kTool,
              "AIEngine is not configured. Please wire or enable a model runner backend to generate tools.");
}

// ---- Argument repairs ----------------------------------------------------------------------

base::ToolArgs Registry::repairRenderContentArgs(const base::ToolArgs& args) {
  if (!base::firstStringArg(args, {"content"}).empty()) return args;
  std::string path = base::firstStringArg(args, {"path"});
  if (path.empty()) return args;
  base::ToolArgs copy = args;
  auto parsed = parseDocumentForTools(path, false, {});
  if (!parsed) {
    copy["content"] = fmt::format("Document parse failed for {}:\n{}", path, parsed.error().message());
    return copy;
  }
  copy["content"] = documentParseReport(*parsed);
  if (base::firstStringArg(copy, {"title"}).empty()) copy["title"] = "Parsed Document";
  if (base::firstStringArg(copy, {"filename"}).empty()) copy["filename"] = "parsed-document";
  return copy;
}

base::ToolArgs Registry::repairChartTemplateArgs(const base::ToolArgs& args) {
  std::string path = base::firstStringArg(args, {"path"});
  if (path.empty()) return args;
  if (!base::firstStringArg(args, {"subjective", "objective", "assessment", "plan", "notes"}).empty())
    return args;
  base::ToolArgs copy = args;
  auto parsed = parseDocumentForTools(path, false, {"medical"});
  if (!parsed) {
    copy["notes"] = fmt::format("Document parse failed for {}: {}", path, parsed.error().message());
    return copy;
  }
  const documentParseOutput& rec = *parsed;
  if (base::firstStringArg(copy, {"patient_name"}).empty()) {
    auto it = rec.fields.find("patient_name");
    if (it != rec.fields.end() && !it->second.empty()) copy["patient_name"] = it->second;
  }
  // The note's own date of service, when one was read, is the chart's date (not today's).
  if (base::firstStringArg(copy, {"date"}).empty()) {
    auto it = rec.fields.find("dos");
    if (it != rec.fields.end() && !platform::Trimmed(it->second).empty())
      copy["date"] = platform::Trimmed(it->second);
  }
  if (base::firstStringArg(copy, {"subjective"}).empty()) copy["subjective"] = bestDocumentText(rec);
  if (base::firstStringArg(copy, {"objective"}).empty()) copy["objective"] = formatParsedFields(rec.fields);
  copy["notes"] = documentParseReport(rec);
  return copy;
}

// ---- The universal document tools ----------------------------------------------------------

void Registry::registerUniversalTools() {
  Register("document_parse",
           "Canonical document parser. Use this first for any PDF, DOCX, text, image, scan, or medical "
           "document. Returns structured JSON with status, extraction method, text blocks, fields, warnings, "
           "and fallback guidance.",
           {{"path", "Path to the document file."},
            {"include_raw",
             "(optional) If 'true', include extracted raw text in the JSON output. Default false."}},
           "document", [this](const base::ToolArgs& a) { return toolDocumentParse(a); });
  Register(
      "auto_ingest",
      "Detects a file's type by magic bytes and extension, then routes it to the correct parser (PDF, DOCX, "
      "HL7, image OCR, plain text). Use this when you do not know what kind of file the user uploaded.",
      {{"path", "Path to any file. Supported: PDF, DOCX, TXT/MD/CSV/JSON/XML/HL7, PNG/JPG (OCR)."}},
      "document", toolAutoIngest);
  Register("ocr_extract",
           "Runs Tesseract OCR on a scanned PDF or image file. Use this when pdf_extract returned '(no text "
           "found)' — the PDF is a scanned fax or image-only.",
           {{"path", "Path to a PDF or image file (PNG, JPG, TIFF, BMP)."},
            {"language", "(optional) Tesseract language code, e.g. 'eng', 'spa', 'eng+spa'. Default 'eng'."}},
           "document", extract::toolOCRExtract);
  Register("docx_extract",
           "Extracts plain text from a Microsoft Word .docx file using pure C++ (no external tools). Use "
           "this for Word documents, referral letters, transcribed notes.",
           {{"path", "Path to a .docx file."}}, "document", extract::toolDOCXExtract);
  Register("image_extract",
           "Runs OCR on an image file (PNG, JPG, TIFF, BMP) using Tesseract. Use this for photos of "
           "documents, handwritten notes, whiteboards, etc.",
           {{"path", "Path to an image file."},
            {"language", "(optional) Tesseract language code, default 'eng'."}},
           "document", extract::toolImageExtract);
  Register("render_pdf",
           "Generates a formatted PDF file from plain text or simple Markdown. Writes to workspace/outputs/ "
           "and returns the path. Use this when the user asks for a polished PDF output (letter, report, "
           "discharge summary).",
           {{"content", "The text or Markdown content to render."},
            {"title", "(optional) Document title shown at top of the page."},
            {"filename", "(optional) Base filename without extension. Default: 'document'."}},
           "document", agent::toolRenderPDF);
  Register("render_docx",
           "Generates a Microsoft Word .docx file from plain text. Writes to workspace/outputs/ and returns "
           "the path. Use this when the user wants an editable Word document.",
           {{"content", "The text content to write into the document."},
            {"title", "(optional) Document title shown at top as a heading."},
            {"filename", "(optional) Base filename without extension. Default: 'document'."}},
           "document", agent::toolRenderDOCX);
  Register("heal_document",
           "Attempt to read, diagnose, and automatically repair any document (PDF, DOCX, HL7, text, image). "
           "Returns a structured report with recovered text, issues found, repairs applied, and specific "
           "instructions for the user if full auto-repair was not possible. Use this when a file fails to "
           "open, parse, or extract normally.",
           {{"path", "Path to the document to heal (any supported file type)."},
            {"output_dir",
             "(optional) Directory to write a repaired copy of the file. Defaults to workspace/outputs."}},
           "document", toolHealDocument);
  Register(
      "extract_medical_entities",
      "Run the Stage 0-4 layered document perception pipeline on any document. Stage 0: extract raw text "
      "(PDF/DOCX/OCR). Stage 1: generate multi-hypothesis candidates with confidence scores. Stage 2: verify "
      "consistency (never rewrites, only flags conflicts). Stage 3: deterministically resolve to best "
      "candidates. Stage 4: return structured JSON. Use this instead of pdf_extract+anonymize when you need "
      "structured fields from messy documents.",
      {{"path", "Path to the document (PDF, DOCX, image, or plain text file)."},
       {"include_ambiguous",
        "(optional) If 'true', include fields with conflicting candidates in output. Default false (safe)."}},
      "document", [this](const base::ToolArgs& a) { return toolExtractMedicalEntities(a); });
  Register("generate_tool",
           "Generate a custom community tool definition (JSON recipe) from a description of what you want "
           "the tool to do. The tool JSON will be written to internal/protocols/ so it is auto-ingested by "
           "the system.",
           {{"description",
             "Description of what the tool should do (e.g. 'Run speedtest and return output', 'Make a POST "
             "request to slack with a message'). Be specific about the command or URL, parameters expected, "
             "and tags."},
            {"tool_name", "(optional) Suggested lowercase_snake_case name for the tool."}},
           "skills", [this](const base::ToolArgs& a) { return toolGenerateTool(a); });
}

}  // namespace tools
