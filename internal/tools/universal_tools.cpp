// The universal document tools: document_parse, auto_ingest, the medical entity run, the argument repairs and
// their registration.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "internal/docpipeline/pipeline.h"
#include "internal/platform/env.h"
#include "internal/platform/errno_text.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/agent/render.h"
#include "internal/tools/base/tool_answer.h"
#include "internal/tools/extract/docx_read.h"
#include "internal/tools/extract/hl7.h"
#include "internal/tools/extract/ocr.h"
#include "internal/tools/extract/page_text.h"
#include "internal/tools/extract/pdfextract.h"
#include "internal/tools/extract/touchstone.h"
#include "internal/tools/heal.h"
#include "internal/tools/touchstone_table.h"
#include "internal/tools/universal.h"
#include "internal/tools/universal_internal.h"

namespace tools {

namespace fs = std::filesystem;
using platform::json::Value;

namespace {

// Upper bound on the bytes auto_ingest reads from a file detected as plain text; longer files are
// cut here before they are returned.
constexpr size_t kIngestTextCap = 131072;

// Gives the last path component for the log line. Trailing slashes are dropped first, so "a/b//"
// becomes "a/b" and then "b". A path with no slash comes back whole, and "/" gives an empty
// string.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

using base::answer::fail;

}  // namespace

using internal::absolutePath;
using internal::documentParseAnswer;
using internal::entitiesJSON;
using internal::fieldsJSON;
using internal::holdParseAnswer;
using internal::noUsableText;
using internal::parseBody;
using internal::parseFromBody;
using internal::readParseBody;

// ---- Tools ---------------------------------------------------------------------------------

base::ToolResult Registry::toolDocumentParse(const base::ToolArgs& args) {
  // The held result already carries the parse answer. When a parsed record is also held, the
  // output is replaced by that record as indented JSON.
  heldDocumentParse held = holdDocumentParse(*this, args);
  if (held.record) held.result.output = held.record->MarshalIndent();
  return std::move(held.result);
}

// Reads the path and parse options from loosely named tool arguments, runs the registry's parse,
// and hands both to holdParseAnswer. The caller can then pick between the ready tool result and
// the raw record.
heldDocumentParse holdDocumentParse(Registry& reg, const base::ToolArgs& args) {
  // The first non-empty alias wins, so callers may send path, file_path, document_path or file.
  std::string path = base::firstStringArg(args, {"path", "file_path", "document_path", "file"});
  if (path.empty()) {
    platform::log::Line("[DOC_PARSE_ERROR] missing path argument");
    // No record is held on failure, so toolDocumentParse keeps this failure result as its output.
    return {fail("document_parse", "path is required"), std::nullopt};
  }
  platform::log::Printf("[DOC_PARSE_START] parsing document at: {}", path);
  // Only "true" in any letter case turns raw text on; any other value, or none at all, leaves it
  // off.
  bool includeRaw = platform::unicode::EqualFold(base::firstStringArg(args, {"include_raw"}), "true");
  std::string packText = base::firstStringArg(args, {"pack"});
  if (packText.empty()) packText = base::firstStringArg(args, {"packs"});
  // Pack selection goes "pack", then "packs", then the environment variable, with the first
  // non-empty one used. The chosen text is split on commas.
  if (packText.empty()) packText = platform::Getenv("CORVALEN_PACKS");
  std::vector<std::string> packs = platform::SplitCommaList(packText);

  auto parsed = reg.parseDocumentForTools(path, includeRaw, packs);
  return holdParseAnswer(path, parsed);
}

// Returns plain document text with page spans when a fast read yields usable text. Touchstone
// files are answered by re-reading them as a table. Everything else goes through the full parse
// and comes back as a tool result instead of text.
std::variant<Registry::documentText, base::ToolResult> Registry::documentTextOrParse(
    const std::string& path) {
  platform::log::Printf("[DOC_PARSE_START] parsing document at: {}", path);
  // Relative paths are resolved before the existence check, so the not-found message names the
  // absolute path.
  std::string abs = absolutePath(path);
  std::error_code ec;
  (void)fs::status(abs, ec);
  // Any error from the status check is answered as a not-found parse error, without attempting a
  // read.
  if (ec) {
    platform::Result<documentParseOutput> missing =
        platform::Error(fmt::format("file not found at {}", abs), platform::ErrorKind::kNotFound);
    return documentParseAnswer(path, missing);
  }
  parseBody read = readParseBody(abs);
  // The direct-text path needs a successful read that is not a touchstone file and that
  // readParseBody reports as having usable text.
  if (read.extracted.ok() && read.extracted.method != "touchstone" && !noUsableText(read)) {
    // The answer's JSON carries the text with U+FFFD for each byte that is not UTF-8.
    documentText out;
    // The incomplete flag and page spans are moved before the body, because body and spans are
    // both rebuilt below when the bytes are not valid UTF-8.
    out.incomplete = read.extracted.incomplete;
    out.pages = std::move(read.extracted.pages);
    // Valid UTF-8 keeps the body and its original page spans unchanged.
    if (platform::unicode::ValidUTF8(read.body)) {
      out.text = std::move(read.body);
    } else if (out.pages.empty()) {
      out.text = platform::unicode::ToValidUTF8(read.body);
    } else {
      // Each page is mended on its own, so that the spans follow their pages.
      size_t last = out.pages.size();
      while (last > 0 && out.pages[last - 1].begin >= out.pages[last - 1].end) last--;
      // Each kept page is mended and appended, and its span is rewritten to its new offsets. Take
      // pages [0,10), [10,20) and [20,20) as an example. The last page is trailing and empty. The
      // first page gets {0,n} and the second starts after n plus the page-break text. The third
      // becomes {end,end}.
      for (size_t i = 0; i < out.pages.size(); i++) {
        base::PageSpan& p = out.pages[i];
        if (i >= last) {
          // Empty spans sit at the current end of the text, so every span stays within the text
          // and spans stay in order.
          p = {out.text.size(), out.text.size()};
          continue;
        }
        // The separator goes between pages and never before the first one. Empty pages before the
        // last kept page still get one, so the page count in the text is preserved.
        if (i > 0) out.text += extract::printedPageBreak;
        const size_t at = out.text.size();
        out.text +=
            platform::unicode::ToValidUTF8(std::string_view(read.body).substr(p.begin, p.end - p.begin));
        p = {at, out.text.size()};
      }
    }
    // What the parse's answer keeps as notes (the pages read, a few symbols unread) says nothing
    // went wrong: it is no warning here either.
    std::vector<std::string> notes;
    // Warnings are split against the final text length. The notes half is collected only to be
    // dropped, so only out.warnings reaches the caller.
    splitNotes(std::move(read.warnings), out.text.size(), out.warnings, notes);
    return out;
  }
  // If the touchstone table cannot be re-read, this branch returns nothing and control falls
  // through to the full parse below.
  if (read.extracted.ok() && read.extracted.method == "touchstone") {
    // The answer's raw text is the full table, read afresh as the parse reads it; the answer
    // itself (the same table again as JSON) is not needed for it.
    if (auto f = extract::ParseTouchstoneFile(abs))
      return documentText{platform::unicode::ToValidUTF8(touchstoneToMarkdownFull(*f)),
                          base::WarningTexts(read.warnings), false};
  }
  try {
    // The body already read is handed on so the full parse does not read the file again. Packs
    // here come only from the environment, with no argument override. The true argument matches
    // includeRaw in holdDocumentParse's call.
    auto parsed = parseFromBody(*this, abs, std::move(read), true,
                                platform::SplitCommaList(platform::Getenv("CORVALEN_PACKS")));
    return documentParseAnswer(path, parsed);
  } catch (const std::exception& e) {
    // Exceptions become a failed result flagged as crashed, rather than leaving this method.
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

// Wraps another extractor's result as an auto_ingest result. The success flag and error are kept,
// and the output gets a first line naming the detected kind and the inner tool's name, such as
// "[detected=pdf via=...]".
base::ToolResult wrapIngest(std::string_view kind, const base::ToolResult& inner) {
  base::ToolResult r;
  r.tool_name = "auto_ingest";
  r.success = inner.success;
  r.error = inner.error;
  r.output = fmt::format("[detected={} via={}]\n", kind, inner.tool_name) + inner.output;
  return r;
}

// Checks that the path exists and is not a directory, detects the file type, and dispatches to the
// matching extractor. Each extractor gets fresh arguments: the path, or for HL7 the message text
// itself.
base::ToolResult toolAutoIngest(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "auto_ingest";
  std::string path = base::firstStringArg(args, {"path"});
  if (path.empty()) return fail(kTool, "path is required");
  path = absolutePath(path);

  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  // The stat failure is reported with the OS error text for the error code's value.
  if (ec)
    return fail(kTool,
                fmt::format("cannot stat {}: stat {}: {}", path, path, platform::ErrnoText(ec.value())));
  if (fs::is_directory(st)) return fail(kTool, "path is a directory, not a file");
  auto kind = detectFileType(path);
  if (!kind) return fail(kTool, fmt::format("cannot detect file type: {}", kind.error().message()));
  // The size is only informational, used in the log line and the text header, so an unreadable
  // size shows as 0 instead of failing.
  uintmax_t size = fs::file_size(path, ec);
  if (ec) size = 0;
  platform::log::Printf("auto_ingest: {} detected as {} (size={})", baseName(path), *kind, size);

  base::ToolArgs inner = base::ToolArgs::object();
  if (*kind == "hl7") {
    // HL7 is read whole and passed inline as "message", because the HL7 tool takes the text rather
    // than a path.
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
    // Text is returned directly with no inner tool. The header's size is the file's full size,
    // even when the body was cut at kIngestTextCap.
    auto text = readCapped(path, kIngestTextCap);
    if (!text) return fail(kTool, fmt::format("read text: {}", text.error().message()));
    return base::ToolResult{std::string(kTool), true, fmt::format("[detected=text size={}]\n{}", size, *text),
                            ""};
  }
  if (*kind == "image") {
    inner["path"] = path;
    return wrapIngest("image", extract::toolImageExtract(inner));
  }
  // Any kind that detectFileType returns but that is not handled above ends here, with the kind
  // quoted in the message.
  return fail(
      kTool,
      fmt::format("unsupported file type {} \xE2\x80\x94 try read_file for raw bytes or tell the user the "
                  "format is not supported",
                  platform::Quote(*kind)));
}

// Reads raw text from the document, runs the pipeline with the "medical" pack, and reports
// verification, entities and a field map as indented JSON.
base::ToolResult Registry::toolExtractMedicalEntities(const base::ToolArgs& args) {
  constexpr std::string_view kTool = "extract_medical_entities";
  std::string path = base::firstStringArg(args, {"path"});
  const std::string includeAmbiguous = base::firstStringArg(args, {"include_ambiguous"});
  if (path.empty()) return fail(kTool, "path is required");
  path = absolutePath(path);
  // Ambiguous fields are admitted only for "true" in any letter case. The flag is applied when the
  // field map is built, not during the pipeline run.
  bool admitAmbiguous = platform::unicode::ToLower(includeAmbiguous) == "true";

  extract::extractedText ex = extractRawText(path);
  if (!ex.ok()) return fail(kTool, fmt::format("stage0 text extraction: {}", ex.error->message()));
  // Text that is only whitespace counts as no text, and the pipeline is not run for it.
  if (platform::unicode::TrimSpace(ex.text).empty())
    return fail(kTool, "stage0: no text extracted from document");

  // The engine pointer may be null. The flag beside it tells the pipeline whether an engine is
  // present.
  docpipeline::PipelineRun run = docpipeline::RunWithEngine(docpipeline::Context::Background(), Engine.get(),
                                                            ex.text, Engine != nullptr, {"medical"});
  Value out = Value::object();
  out["stage0_method"] = ex.method;
  out["verification_status"] = run.verification.status;
  // Conflicts and ambiguous keys are omitted when empty. Entities, by contrast, are always present
  // and set to JSON null when there are none.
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
  // Fills in missing render content from a parsed document. Args pass through unchanged when
  // content is already given or no path is set.
  if (!base::firstStringArg(args, {"content"}).empty()) return args;
  std::string path = base::firstStringArg(args, {"path"});
  if (path.empty()) return args;
  base::ToolArgs copy = args;
  auto parsed = parseDocumentForTools(path, false, {});
  if (!parsed) {
    // A failed parse does not stop the render: the error message becomes the content, so the
    // output states why the document could not be read.
    copy["content"] = fmt::format("Document parse failed for {}:\n{}", path, parsed.error().message());
    return copy;
  }
  copy["content"] = documentParseReport(*parsed);
  // The defaults apply only when the caller left title or filename empty.
  if (base::firstStringArg(copy, {"title"}).empty()) copy["title"] = "Parsed Document";
  if (base::firstStringArg(copy, {"filename"}).empty()) copy["filename"] = "parsed-document";
  return copy;
}

// Builds chart arguments from a note at "path", but only when none of the SOAP fields or notes
// were given. Otherwise args pass through unchanged.
platform::Result<base::ToolArgs> Registry::repairChartTemplateArgs(const base::ToolArgs& args) {
  std::string path = base::firstStringArg(args, {"path"});
  if (path.empty()) return args;
  if (!base::firstStringArg(args, {"subjective", "objective", "assessment", "plan", "notes"}).empty())
    return args;
  base::ToolArgs copy = args;
  auto parsed = parseDocumentForTools(path, false, {"medical"});
  if (!parsed) {
    // Unlike the render repair, an unreadable note is an error, so no chart is made from an empty
    // parse.
    return platform::WrapAs(
        fmt::format("cannot read the note {}: {}; no chart was made", path, parsed.error().message()),
        parsed.error());
  }
  const documentParseOutput& rec = *parsed;
  auto hasText = [](const auto& parts) {
    return std::any_of(parts.begin(), parts.end(),
                       [](const auto& p) { return !platform::Trimmed(p.text).empty(); });
  };
  // Text counts only if some block or page has non-whitespace text. The reason then given is the
  // parse's own warnings, or a fixed message when there are none.
  if (!hasText(rec.text_blocks) && !hasText(rec.pages)) {
    std::string why =
        rec.warnings.empty() ? "the reader found no text in it" : platform::Join(rec.warnings, "; ");
    return platform::Error(fmt::format("cannot read the note {}: {}; no chart was made", path, why));
  }
  // Patient name and date are filled only when missing. They are taken from the parsed fields
  // "patient_name" and "dos" only when those are non-empty.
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
  // Subjective gets the best document text and objective gets the formatted fields, each only when
  // empty.
  if (base::firstStringArg(copy, {"subjective"}).empty()) copy["subjective"] = bestDocumentText(rec);
  if (base::firstStringArg(copy, {"objective"}).empty()) copy["objective"] = formatParsedFields(rec.fields);
  // Notes is set without a check. Reaching this line means the earlier check found none of the
  // SOAP fields or notes set.
  copy["notes"] = documentParseReport(rec);
  return copy;
}

// ---- The universal document tools ----------------------------------------------------------

void Registry::registerUniversalTools() {
  // Each tool is registered with a name, description, argument docs, category and handler. Member
  // tools are bound through lambdas that capture this, and free functions are passed directly.
  Register("document_parse",
           "Canonical document parser. Use this first for any PDF, DOCX, text, image, scan, or medical "
           "document. Returns structured JSON with status, extraction method, text blocks, fields, warnings, "
           "and fallback guidance.",
           {{"path", "Path to the document file."},
            {"include_raw",
             "(optional) If 'true', include extracted raw text in the JSON output. Default false."}},
           "document", [this](const base::ToolArgs& a) { return toolDocumentParse(a); });
  // auto_ingest's handler is a free function, so it uses no registry state.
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
  // The handler binds to this registry, so the pipeline uses the registry's engine when it runs.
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
