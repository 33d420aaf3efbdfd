// The tool registry: the one table through which every reading operation is reached by name.
// A tool is a catalogue entry plus a handler; `Dispatch` repairs the argument map, reroutes the
// four document-reading names that carry a path to "document_parse", runs the handler and logs.
//
//   auto reg = tools::NewRegistry();                       // all 36 tools, ready at once
//   tools::base::ToolArgs args = {{"path", "/tmp/x.txt"}, {"include_raw", "false"}};
//   tools::base::ToolResult r = reg->Dispatch("document_parse", args);
//   if (r.success) use(r.output); else report(r.error);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/docpipeline/pipeline.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/tools/base/tool.h"

namespace tools {

struct documentParseOutput;  // universal.h

// A text-prediction hook a registry can hold (the field pipeline's own interface). Nothing in
// the system sets one, so every consumer takes its no-engine path.
using AIEngine = docpipeline::AIEngine;

// When `path` holds no non-blank text, stores the trimmed value of the first of file_path,
// document_path, file, filepath that does under `path` (replacing whatever was there).
void normalizePathAliases(base::ToolArgs& args);

// The log line of a dispatched call's outcome, as Dispatch writes it: the output's length on
// success, else the failure banner (left out when the path names nothing readable). For a
// caller that writes a tool's output itself, `outputLen` bytes of it.
void logToolOutcome(std::string_view toolName, const base::ToolResult& result, size_t outputLen);

// A registry. Safe for concurrent Dispatch and Register from many threads; neither copyable nor
// movable (handlers are bound to its address). Build one with NewRegistry.
class Registry {
 public:
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  Registry(Registry&&) = delete;
  Registry& operator=(Registry&&) = delete;

  // Stores (or replaces) one tool under `name`, under the write lock.
  void Register(std::string name, std::string description, std::map<std::string, std::string> parameters,
                std::string category, base::ToolFunc handler);

  // Runs the named tool: repairs the map (a null or non-object map counts as a new empty one;
  // the alias step may add `path` to the caller's map), reroutes auto_ingest / pdf_extract /
  // pdf_diagnose / heal_document with a usable path to document_parse, looks the name up under
  // the read lock, and runs the handler holding no lock. An unregistered name answers
  // success false with `unknown tool: "<name>"` (platform::Quote). An exception escaping a
  // handler becomes success false, "internal error: <what>". Logs the outcome.
  base::ToolResult Dispatch(std::string_view name, base::ToolArgs& args);
  base::ToolResult Dispatch(std::string_view name, base::ToolArgs&& args);
  base::ToolResult Dispatch(std::string_view name);  // no map at all
  // Dispatch with the argument map given as JSON text, as a model or another program writes it.
  // Text that is not a JSON object, or that holds a lone surrogate escape ("\ud800" not paired
  // with a low surrogate, which names no character), is answered success false with
  // "invalid tool arguments: <reason>" and runs nothing; never throws. Empty text is no map.
  // A relative `path` (or its alias) of document_parse and of the names rerouted to it means the
  // workspace root here, as it does for the agent's file tools: the model's call reads the file
  // its write_file wrote.
  base::ToolResult DispatchJSON(std::string_view name, std::string_view argumentsJSON);

  // Every registered tool's entry, sorted by name.
  std::vector<base::ToolDef> List() const;
  // The built-in catalogue as NewRegistry left it, in registration order.
  std::vector<base::ToolDef> Builtins() const;
  // One tool's entry, if registered.
  std::optional<base::ToolDef> Lookup(std::string_view name) const;
  size_t Size() const;

  // The parse service: one document on disk to one result record. Fails only when the file
  // does not exist ("file not found at <abs>") or the Touchstone builder fails; every
  // unreadable document is a record with a status other than "ok". See universal.h.
  platform::Result<documentParseOutput> parseDocumentForTools(const std::string& path, bool includeRaw,
                                                              const std::vector<std::string>& packs);
  // What `text` prints of a parse with include_raw: the raw text itself when the file gave
  // usable text, read without the field search (the same bytes as the answer's "raw_text"), with
  // the reader's warnings (a cut, a page not read, salvaged strings, a guessed encoding; the
  // answer's notes, such as the pages read from the text layer, left out) and
  // whether reading stopped before the end; otherwise the document_parse answer, from the same
  // read of the file.
  struct documentText {
    std::string text;
    std::vector<std::string> warnings;
    bool incomplete = false;
    // For a reader of pages: where each page lies in `text` (joined by the printed page break).
    std::vector<base::PageSpan> pages = {};
  };
  std::variant<documentText, base::ToolResult> documentTextOrParse(const std::string& path);

  // Handlers bound to this registry (registered by the catalogue).
  base::ToolResult toolDocumentParse(const base::ToolArgs& args);
  base::ToolResult toolExtractMedicalEntities(const base::ToolArgs& args);
  base::ToolResult toolGenerateTool(const base::ToolArgs& args);

  // Argument repairs of render_pdf / render_docx and chart_template: the same map when nothing
  // changes, else a changed copy; the given map is never modified. A chart asked for from a
  // note (`path`, no section given) that cannot be parsed, or whose parse holds no text, is an
  // error: a chart of empty sections would pass for the note's.
  base::ToolArgs repairRenderContentArgs(const base::ToolArgs& args);
  platform::Result<base::ToolArgs> repairChartTemplateArgs(const base::ToolArgs& args);

  // Optional model hook; always empty in this system. Read without the lock.
  std::shared_ptr<AIEngine> Engine;

  // The four catalogue groups, in the order NewRegistry runs them (builtins.cpp, smarttools.cpp,
  // universal.cpp).
  void registerBuiltins();
  void registerSmartTools();
  void registerMedicalTools();
  void registerUniversalTools();

 private:
  Registry();  // empty; NewRegistry fills it

  struct registeredTool {
    base::ToolDef def;
    base::ToolFunc handler;
  };
  friend std::unique_ptr<Registry> NewRegistry();

  // The tool to run and its repaired map, or (`refused` set) the answer that runs nothing.
  std::pair<std::string, const base::ToolArgs*> repairToolCall(std::string_view name, base::ToolArgs& args,
                                                               base::ToolArgs& scratch,
                                                               std::optional<base::ToolResult>& refused);

  mutable std::shared_mutex mu_;
  std::map<std::string, registeredTool, std::less<>> tools_;
  std::vector<std::string> order_;  // registration order of first registration
  std::vector<base::ToolDef> builtins_;
};

// A complete, independent registry holding the whole catalogue. Cannot fail.
std::unique_ptr<Registry> NewRegistry();

}  // namespace tools
