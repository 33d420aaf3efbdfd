// The warnings block a reader appends to its text output: "\n\n[corvalen_warnings]\n" and one
// "- <warning>\n" line per warning. Only the first head counts.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tools::extract {

inline constexpr std::string_view warningsBlockHead = "\n\n[corvalen_warnings]\n";

// The text with the block appended; unchanged when there are no warnings.
std::string attachExtractWarnings(std::string_view text, const std::vector<std::string>& warnings);
// The same in place, growing the text once: a long document's text is never held twice.
void appendExtractWarnings(std::string& text, const std::vector<std::string>& warnings);

// The text before the first head (unchanged) and the warnings of the block ("- " lines only).
std::pair<std::string, std::vector<std::string>> splitExtractWarnings(std::string_view text);

}  // namespace tools::extract
