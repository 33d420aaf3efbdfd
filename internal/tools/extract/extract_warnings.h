// The warnings block a reader appends to its text output: "\n\n[corvalen_warnings]\n" and one
// "- <warning>\n" line per warning. Only the first head counts.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/tools/base/warning.h"

namespace tools::extract {

inline constexpr std::string_view warningsBlockHead = "\n\n[corvalen_warnings]\n";

// The text with the block appended; unchanged when there are no warnings.
std::string attachExtractWarnings(std::string_view text, const std::vector<std::string>& warnings);
// The same in place, growing the text once: a long document's text is never held twice.
void appendExtractWarnings(std::string& text, const std::vector<std::string>& warnings);
// The same for warnings as records: their sentences.
void appendExtractWarnings(std::string& text, const std::vector<base::Warning>& warnings);

// The text before the first head (unchanged) and the warnings of the block ("- " lines only), for
// a text that comes from outside (a tool's answer read back by a test, a stored output); the
// program's own callers take the answer's records instead.
std::pair<std::string, std::vector<std::string>> splitExtractWarnings(std::string_view text);

}  // namespace tools::extract
