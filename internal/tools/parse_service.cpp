// The document parse service: one file read into one result record, and the helpers that shape it.

#include <fmt/format.h>

#include <filesystem>

#include "internal/docpipeline/document_type.h"
#include "internal/docpipeline/pipeline.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/regex.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/platform/text_decode.h"
#include "internal/platform/unicode.h"
#include "internal/tools/base/tool_answer.h"
#include "internal/tools/extract/extract_routes.h"
#include "internal/tools/extract/ocr.h"
#include "internal/tools/extract/page_text.h"
#include "internal/tools/touchstone_table.h"
#include "internal/tools/universal.h"
#include "internal/tools/universal_internal.h"
#include "pdf/read.h"

namespace tools {

namespace fs = std::filesystem;

namespace {

constexpr size_t kPageTextCap = 12000;
constexpr size_t kBlockTextCap = 2000;
constexpr size_t kMaxBlocksPerPage = 40;

const platform::Regex& blankLineRx() {
  static const platform::Regex re(R"(\n\s*\n)");
  return re;
}

using base::answer::fail;

}  // namespace

namespace internal {

// Both the parse service and auto_ingest make paths absolute without touching the disk.
std::string absolutePath(const std::string& path) {
  std::string abs = platform::AbsPath(path);
  return abs.empty() ? path : abs;
}

bool noUsableText(const parseBody& read) { return read.body.empty() || read.extracted.noText; }

}  // namespace internal

using internal::absolutePath;
using internal::parseFromBody;
using internal::readParseBody;

// ---- Parse-result helpers ------------------------------------------------------------------

std::string classifyDocumentParseFailure(const platform::Error& err) {
  using platform::ErrorKind;
  // Decided by the error's kind alone: its words hold paths and file names, which say nothing
  // of what the file needs. A missing OCR program, one that cannot run as it is set up (its
  // language data), or one that ran and failed, is what "needs_ocr" stands for (install or
  // repair it). A locked file, an empty one, a picture that
  // is damaged or took too long, anything else: no OCR or vision model helps.
  if (pdf::IsInvalidPassword(err) || pdf::IsLockUnsupported(err)) return "failed";
  if (platform::Is(err, ErrorKind::kMissingProgram) || platform::Is(err, ErrorKind::kProgramFailed) ||
      platform::Is(err, ErrorKind::kProgramSetup))
    return "needs_ocr";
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

void splitNotes(std::vector<base::Warning> said, size_t textSize, std::vector<std::string>& warnings,
                std::vector<std::string>& notes) {
  uint64_t total = 0;
  for (base::Warning& w : said) {
    if (w.kind == base::WarningKind::kSymbolsUnread) {
      if (w.count > 0) total += static_cast<uint64_t>(w.count);
    } else if (w.kind == base::WarningKind::kPagesRead) {
      notes.push_back(std::move(w.text));
    } else {
      warnings.push_back(std::move(w.text));
    }
  }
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

namespace internal {

parseBody readParseBody(const std::string& abs) {
  parseBody out;
  out.extracted = extractRawText(abs);
  if (!out.extracted.ok()) return out;
  out.warnings = std::move(out.extracted.warnings);
  if (!out.extracted.pages.empty()) {
    // A reader of pages gave them trimmed, with their line ends made LF: the body is its text.
    out.body = std::move(out.extracted.text);
    out.extracted.text.clear();
    return out;
  }
  // Windows (CR LF) and old Mac (CR) line ends become LF once here, so every field rule sees the
  // same lines and an HL7 message's CR-ended segments are its lines.
  platform::unicode::NormalizeLineEnds(out.extracted.text);
  // The reader's text becomes the body in place (cleaned and trimmed): a long text is held once.
  auto [cleaned, cleanWarnings] = extract::CleanExtractionBody(std::move(out.extracted.text));
  out.extracted.text.clear();
  for (base::Warning& w : cleanWarnings) out.warnings.push_back(std::move(w));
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
    // A missing program is named by the reader's own sentence, with its package: no second advice.
    if (rec.status == "needs_vision")
      rec.warnings.emplace_back(
          "no text could be read from this file; if it is a scan or a photo, read it with OCR or a local "
          "vision model, or save it again from the program that made it");
    return rec;
  }

  // The pages read are notes; the symbols not read are said once, summed, after every other
  // warning, when the size of the text they stand beside is known.
  std::vector<base::Warning> symbols;
  for (base::Warning& w : read.warnings) {
    if (w.kind == base::WarningKind::kSymbolsUnread) {
      symbols.push_back(std::move(w));
    } else {
      splitNotes({std::move(w)}, 0, rec.warnings, rec.notes);
    }
  }
  std::string body = std::move(read.body);

  if (body.empty() || ex.noText) {
    rec.status = "needs_vision";
    rec.method = ex.method;
    rec.warnings.emplace_back("no usable text was extracted");
    splitNotes(std::move(symbols), 0, rec.warnings, rec.notes);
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
  std::vector<std::string_view> pageTexts =
      ex.pages.empty() ? extract::splitPageViews(body, true) : extract::pageViews(body, ex.pages);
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
  size_t textSize = body.size();
  for (const auto& p : rec.pages) textSize += p.text.size();
  if (includeRaw || rec.fields.size() < 3) {
    rec.raw_text = std::move(body);
  } else {
    textSize -= body.size();
  }
  splitNotes(std::move(symbols), textSize, rec.warnings, rec.notes);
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

}  // namespace internal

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

}  // namespace tools
