// What the files of the parse service share: the record's JSON parts, the reading of a file's
// body for a parse, and the parse and answer steps the document tools run on it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/docpipeline/pipeline.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/tools/extract/extract_routes.h"
#include "internal/tools/registry.h"
#include "internal/tools/universal.h"

namespace tools::internal {

platform::json::Value entitiesJSON(const std::vector<docpipeline::ResolvedEntity>& entities);
platform::json::Value fieldsJSON(const std::map<std::string, std::string>& fields);

// Both the parse service and auto_ingest make paths absolute without touching the disk.
std::string absolutePath(const std::string& path);

// What a parse reads its fields and pages from: the reader's text, cleaned and trimmed, with
// the reader's and the cleaning's warnings. `body` is empty when the reader failed.
struct parseBody {
  extract::extractedText extracted;
  std::string body;
  std::vector<base::Warning> warnings;
};

parseBody readParseBody(const std::string& abs);

// True when the body carries no text a field could come from: it is empty, or the reader said
// it found none (its text is only that sentence).
bool noUsableText(const parseBody& read);

// The record of a parse of the file at `abs` from what was read of it.
platform::Result<documentParseOutput> parseFromBody(Registry& reg, const std::string& abs, parseBody read,
                                                    bool includeRaw, const std::vector<std::string>& packs);

// The document_parse tool's answer for a parse of `path` before its JSON is made: notes split
// off and the log lines written; a parse that failed is the tool's failure.
heldDocumentParse holdParseAnswer(const std::string& path, platform::Result<documentParseOutput>& parsed);

// The document_parse tool's answer for a parse of `path`: its record as indented JSON.
base::ToolResult documentParseAnswer(const std::string& path, platform::Result<documentParseOutput>& parsed);

}  // namespace tools::internal
