/*
 * Holds the name-to-handler table and runs calls through it. DispatchJSON parses and screens JSON
 * argument text, anchors relative document paths to the workspace and hands the map to Dispatch.
 * Dispatch falls back to an empty map, lets repairToolCall rename the tool or rewrite its
 * arguments, looks the handler up under a shared lock and runs it with no lock held. Register
 * writes under the exclusive lock and keeps a first-registration order, which NewRegistry copies
 * into the built-in list once all four catalogue groups are in. Every outcome goes through
 * logToolOutcome, and an unknown name gets its own banner.
 */
#include "internal/tools/registry.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>

#include "internal/platform/log.h"
#include "internal/platform/paths.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/unicode.h"
#include "internal/tools/base/startup.h"
#include "internal/tools/universal.h"

namespace tools {

namespace {

// The rule that opens and closes each banner; the test builds the same text as fifty '='
// characters.
constexpr std::string_view kRule = "==================================================";

// {0} is the rule, {1} the tool name (used twice) and {2} the error text; the whole banner is one
// Line call that begins and ends with a newline.
void logFailureBlock(std::string_view name, std::string_view error) {
  platform::log::Line(
      fmt::format("\n{0}\n\xF0\x9F\x9B\x91 WHAT BROKE: Tool [{1}] Failed\n\xF0\x9F\x93\x8D WHERE IT BROKE: "
                  "internal/tools ({1})\n"
                  "\xE2\x9D\x93 WHY IT BROKE: {2}\n\xF0\x9F\x92\xA1 WHAT TO DO / AUTO-HEAL: Corvalen "
                  "auto-repair protocol engaged\n{0}\n",
                  kRule, name, error));
}

// The failure is that the path names nothing readable (missing, not permitted, not a file):
// nothing can be repaired, so the plain error is said without the repair banner.
bool pathCannotBeRead(std::string_view error) {
  // Lowercased first so that "File Not Found" matches too; each check is a substring search, so
  // "open /root/x.pdf: permission denied" counts as unreadable.
  std::string e = platform::unicode::ToLower(error);
  for (std::string_view s :
       {"file not found", "no such file or directory", "permission denied", "not a regular file"}) {
    if (e.find(s) != std::string::npos) return true;
  }
  return false;
}

// Only the name is filled in: Dispatch calls this before any handler has run, so there is no error
// text to show.
void logUnknownToolBlock(std::string_view name) {
  platform::log::Line(
      fmt::format("\n{0}\n\xF0\x9F\x9B\x91 WHAT BROKE: Tool Execution Failed\n\xF0\x9F\x93\x8D WHERE IT "
                  "BROKE: Tool Registry ({1})\n"
                  "\xE2\x9D\x93 WHY IT BROKE: Unknown or unregistered tool requested\n"
                  "\xF0\x9F\x92\xA1 WHAT TO DO: Auto-rerouted or register skill in internal/protocols\n{0}\n",
                  kRule, name));
}

// The value of the four hex digits at `at`, in either case, or -1 when fewer than four characters
// remain or one is not a hex digit; "d83d" gives 13*4096 + 8*256 + 3*16 + 13 = 55357 (0xD83D).
long hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  long v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The first "\uXXXX" escape of a lone surrogate in JSON text already read as valid, as it is
// written; "" when there is none. The reader would store U+FFFD in its place, so an argument
// would reach the tool changed without a word.
std::string loneSurrogate(std::string_view s) {
  // Escapes are only examined inside string literals. Outside them a quote opens a string, and
  // since the text already parsed as JSON, no backslash can appear there.
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!inString) {
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
    } else if (c == '\\' && i + 1 < s.size()) {
      if (s[i + 1] != 'u') {
        ++i;
        continue;
      }
      long r = hex4(s, i + 2);
      if (r >= 0xD800 && r < 0xDC00) {
        long lo = i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' ? hex4(s, i + 8) : -1;
        if (lo < 0xDC00 || lo >= 0xE000) return std::string(s.substr(i, 6));
        i += 11;
      } else if (r >= 0xDC00 && r < 0xE000) {
        return std::string(s.substr(i, 6));
      } else {
        i += 5;
      }
    }
  }
  return {};
}

}  // namespace

// Blank text counts as empty because firstStringArg trims, so a `path` holding the number 7 is
// replaced, and "  three.txt " is stored as "three.txt". The first alias with text wins, in the
// order listed, and the write goes into the map given.
void normalizePathAliases(base::ToolArgs& args) {
  if (!args.is_object()) return;
  if (!base::firstStringArg(args, {"path"}).empty()) return;
  for (std::string_view alias : {"file_path", "document_path", "file", "filepath"}) {
    std::string v = base::firstStringArg(args, {alias});
    if (!v.empty()) {
      args["path"] = v;
      return;
    }
  }
}

Registry::Registry() = default;

void Registry::Register(std::string name, std::string description,
                        std::map<std::string, std::string> parameters, std::string category,
                        base::ToolFunc handler) {
  std::unique_lock lock(mu_);
  // The entry is built from a copy of `name` before the lookup, because `name` itself is moved
  // into the map key only on the insert branch.
  registeredTool entry{
      base::ToolDef{name, std::move(description), std::move(parameters), std::move(category)},
      std::move(handler)};
  // A new name is appended to order_. A repeated name replaces its definition and handler in place
  // and keeps its first position, so order_ holds each name once.
  auto it = tools_.find(name);
  if (it == tools_.end()) {
    order_.push_back(name);
    tools_.emplace(std::move(name), std::move(entry));
  } else {
    it->second = std::move(entry);
  }
}

std::pair<std::string, const base::ToolArgs*> Registry::repairToolCall(
    std::string_view name, base::ToolArgs& args, base::ToolArgs& scratch,
    std::optional<base::ToolResult>& refused) {
  // Aliases are filled in first so that the reroute check below also sees a path given as
  // file_path or file.
  normalizePathAliases(args);
  std::string n(name);
  // These four names become document_parse only when a non-blank text path is present. Without
  // one, the original tool runs and reports its own error; auto_ingest with no path answers "path
  // is required".
  if (n == "auto_ingest" || n == "pdf_extract" || n == "pdf_diagnose" || n == "heal_document") {
    if (!base::firstStringArg(args, {"path"}).empty()) n = "document_parse";
    return {n, &args};
  }
  if (n == "render_pdf" || n == "render_docx") {
    // The repaired map lives in `scratch`, which belongs to Dispatch's frame, and the returned
    // pointer refers to it, so the caller's map stays as it was.
    scratch = repairRenderContentArgs(args);
    return {n, &scratch};
  }
  if (n == "chart_template") {
    auto repaired = repairChartTemplateArgs(args);
    // A failed chart repair fills `refused` with the repair's message; Dispatch returns that and
    // runs no handler.
    if (!repaired) {
      refused = base::ToolResult{n, false, "", repaired.error().message()};
      return {n, &args};
    }
    scratch = std::move(*repaired);
    return {n, &scratch};
  }
  return {n, &args};
}

// `outputLen` is passed in rather than taken from the result, so a caller that writes the output
// itself can give the length it wrote; a refused call passes 0.
void logToolOutcome(std::string_view toolName, const base::ToolResult& result, size_t outputLen) {
  if (result.success) {
    platform::log::Printf("tool [{}] executed OK (output_len={})", toolName, outputLen);
  } else if (!pathCannotBeRead(result.error)) {
    logFailureBlock(toolName, result.error);
  }
}

base::ToolResult Registry::Dispatch(std::string_view name, base::ToolArgs& args) {
  // A missing or malformed map is treated as a new empty one; the caller's value is left alone.
  base::ToolArgs local;
  base::ToolArgs* target = &args;
  if (!args.is_object()) {
    local = base::ToolArgs::object();
    target = &local;
  }
  // Both live here because repairToolCall may return a pointer into `scratch`, and that pointer is
  // used until the handler returns.
  base::ToolArgs scratch;
  std::optional<base::ToolResult> refused;
  auto [toolName, callArgs] = repairToolCall(name, *target, scratch, refused);
  if (refused) {
    logToolOutcome(toolName, *refused, 0);
    return std::move(*refused);
  }

  // The handler is copied out under the shared lock and run after the lock is released. A handler
  // that itself calls Register therefore does not wait on this lock, and a Register that replaces
  // the entry meanwhile does not touch the copy being run.
  base::ToolFunc handler;
  {
    std::shared_lock lock(mu_);
    auto it = tools_.find(toolName);
    if (it != tools_.end()) handler = it->second.handler;
  }
  // The check comes after repair, so the name logged and returned is the rerouted one.
  if (!handler) {
    logUnknownToolBlock(toolName);
    base::ToolResult r;
    r.tool_name = toolName;
    r.success = false;
    r.error = "unknown tool: " + platform::Quote(toolName);
    return r;
  }

  base::ToolResult result;
  try {
    // callArgs points at the caller's map, at `local` or at `scratch`; each one outlives this
    // call.
    result = handler(*callArgs);
  } catch (const std::exception& e) {
    result = base::ToolResult{toolName, false, "", std::string("internal error: ") + e.what()};
    // crashed tells a thrown failure apart from a failure the handler returned.
    result.crashed = true;
  } catch (...) {
    // Every caller gets a tool result, whatever a handler raises (out of memory included, as
    // "internal error: std::bad_alloc" above): this is the handler of every dispatched command.
    result = base::ToolResult{toolName, false, "", "internal error: unknown exception"};
    result.crashed = true;
  }
  logToolOutcome(toolName, result, result.output.size());
  return result;
}

base::ToolResult Registry::Dispatch(std::string_view name, base::ToolArgs&& args) {
  // The map is moved into a local so the lvalue overload, which may write `path` into it, has a
  // map of its own to write to.
  base::ToolArgs owned = std::move(args);
  return Dispatch(name, owned);
}

base::ToolResult Registry::Dispatch(std::string_view name) {
  // Giving no map is the same as giving an empty object.
  base::ToolArgs owned = base::ToolArgs::object();
  return Dispatch(name, owned);
}

base::ToolResult Registry::DispatchJSON(std::string_view name, std::string_view argumentsJSON) {
  // Each refusal is logged with the full failure banner and returns before Dispatch is reached, so
  // no handler runs.
  auto refuse = [&](const std::string& why) {
    std::string msg = "invalid tool arguments: " + why;
    logFailureBlock(name, msg);
    return base::ToolResult{std::string(name), false, "", std::move(msg)};
  };
  // Blank text, spaces only included, counts as no map: calculate then receives an empty object
  // and answers "expression is required".
  if (platform::unicode::TrimSpace(argumentsJSON).empty()) return Dispatch(name);
  auto parsed = platform::json::Parse(argumentsJSON);
  if (!parsed) return refuse(parsed.error().message());
  // JSON null passes and becomes an empty map in Dispatch; arrays, numbers and strings are
  // refused.
  if (!parsed->is_object() && !parsed->is_null()) return refuse("the arguments must be a JSON object");
  // Checked on the original text, not the parsed value, because the escape as written is only
  // visible there.
  if (std::string lone = loneSurrogate(argumentsJSON); !lone.empty())
    return refuse("the lone surrogate " + lone + " names no character");
  // A model works in the workspace: the file it wrote as "n.txt" (write_file) is the one it
  // reads as "n.txt". A relative path of a document-reading tool therefore means the workspace
  // here; the commands and the service, which dispatch directly, keep the user's working folder.
  if (name == "document_parse" || name == "auto_ingest" || name == "pdf_extract" || name == "pdf_diagnose" ||
      name == "heal_document") {
    // Aliases are folded into `path` before the relative check, so a relative file_path is
    // anchored too.
    if (parsed->is_object()) normalizePathAliases(*parsed);
    const std::string path = parsed->is_object() ? base::firstStringArg(*parsed, {"path"}) : std::string();
    // Only a path not starting with '/' is joined: "n.txt" becomes <workspace root>/n.txt, and an
    // absolute path passes unchanged.
    if (!path.empty() && path[0] != '/') (*parsed)["path"] = platform::JoinPath(base::workspaceRoot(), path);
  }
  return Dispatch(name, *parsed);
}

std::vector<base::ToolDef> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<base::ToolDef> out;
  out.reserve(tools_.size());
  // tools_ is a std::map, so the result is in name order, not registration order.
  for (const auto& [n, t] : tools_) out.push_back(t.def);
  return out;
}

// builtins_ is written once, inside NewRegistry, before the registry is handed out, so this read
// takes no lock; later Register calls never show up here.
std::vector<base::ToolDef> Registry::Builtins() const { return builtins_; }

std::optional<base::ToolDef> Registry::Lookup(std::string_view name) const {
  std::shared_lock lock(mu_);
  // The std::less<> comparator lets a string_view be looked up without building a string.
  auto it = tools_.find(name);
  if (it == tools_.end()) return std::nullopt;
  return it->second.def;
}

size_t Registry::Size() const {
  std::shared_lock lock(mu_);
  return tools_.size();
}

std::unique_ptr<Registry> NewRegistry() {
  // Built with new because the constructor is private and only this friend function can call it.
  std::unique_ptr<Registry> r(new Registry());
  r->registerBuiltins();
  r->registerSmartTools();
  r->registerMedicalTools();
  r->registerUniversalTools();
  std::shared_lock lock(r->mu_);
  // The snapshot is taken after all four groups are registered. Each name in order_ was inserted
  // into tools_ when it was appended, so find always hits here.
  for (const std::string& n : r->order_) r->builtins_.push_back(r->tools_.find(n)->second.def);
  return r;
}

}  // namespace tools
