// What every tool speaks: the argument map a handler reads, the answer it gives, its catalogue
// entry, and the argument reader most handlers use. The registry and every handler folder build
// on these, so they hold no reference to any tool.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/tools/base/warning.h"

namespace tools::base {

// The argument map of a call: a JSON object from argument name to a dynamically typed value
// (text, number, boolean, list or map). Handlers read it themselves; most accept only text.
using ToolArgs = platform::json::Value;

// The answer of every tool. JSON: {"tool_name", "success", "output", "error" (left out when
// empty)}. A tool reports failure only through success false and error.
struct ToolResult {
  std::string tool_name;
  bool success = false;
  std::string output;
  std::string error;
  // The record's status ("ok", "failed", "needs_ocr", "needs_vision") of a document_parse answer,
  // handed back beside the output so that a caller need not read the JSON again to find it;
  // empty for every other tool and for a failure. Not part of the JSON.
  std::string parse_status = {};
  // The work was cut short by a stop (platform::RequestStop): not a result of the document, and
  // never its failure. Nothing is written down from it; error is "stopped".
  bool stopped = false;
  // The handler raised instead of answering (a fault of this program, caught at the dispatch
  // boundary): error is "internal error: <what>".
  bool crashed = false;
  // What kind of failure it was, for a caller that decides on it (a locked file, a deadline, a
  // damaged picture, a program that is not installed); kNone when nothing decides on it. Not
  // part of the JSON.
  platform::ErrorKind kind = platform::ErrorKind::kNone;
  // For a reader's callers in this program, beside what `output` (or `error`) words; none of it
  // is part of the JSON. `warnings`: the warnings the answer words, as records. `pages`: for a
  // reader that reads pages, where each page's text lies in `output`, an empty page keeping its
  // place. `noText`: the output is only the reader's sentence that it found no text.
  std::vector<Warning> warnings = {};
  std::vector<PageSpan> pages = {};
  bool noText = false;

  platform::json::Value ToJSON() const;
};

// A tool handler: reads the (already repaired) argument map and answers. Never throws by
// contract; Dispatch still turns an escaped exception into a failure.
using ToolFunc = std::function<ToolResult(const ToolArgs& args)>;

// A tool's catalogue entry. JSON: {"name", "description", "parameters" (keys in byte order),
// "category" (left out when empty)}.
struct ToolDef {
  std::string name;
  std::string description;
  std::map<std::string, std::string> parameters;
  std::string category;

  platform::json::Value ToJSON() const;
};

// The trimmed value of the first key whose value is a text that is not blank after trimming;
// numbers, booleans, blank texts and missing keys are skipped; empty when none qualifies.
// A non-object map gives the empty text.
std::string firstStringArg(const ToolArgs& args, std::initializer_list<std::string_view> keys);
std::string firstStringArg(const ToolArgs& args, const std::vector<std::string>& keys);

}  // namespace tools::base
