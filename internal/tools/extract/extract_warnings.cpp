/*
 * Writes a warnings block after a text and reads it back. The block is the block head followed by
 * one "- warning" line per warning. The append forms grow the caller's string in place after
 * reserving the block's size, and the attach form copies the text first. The split form cuts the
 * text at the first block head and collects the dash lines after it.
 */
#include "internal/tools/extract/extract_warnings.h"

#include "internal/platform/unicode.h"

namespace tools::extract {

namespace {

// Each warning adds "- " and a newline, so three bytes beyond its text: warnings "a" and "bc" need
// the head plus 4 plus 5.
size_t blockSize(const std::vector<std::string>& warnings) {
  size_t n = warningsBlockHead.size();
  for (const std::string& w : warnings) n += w.size() + 3;
  return n;
}

}  // namespace

void appendExtractWarnings(std::string& text, const std::vector<std::string>& warnings) {
  // With no warnings, no head is written and the text stays unchanged.
  if (warnings.empty()) return;
  text.reserve(text.size() + blockSize(warnings));
  text += warningsBlockHead;
  for (const std::string& w : warnings) {
    text += "- ";
    text += w;
    text += '\n';
  }
}

std::string attachExtractWarnings(std::string_view text, const std::vector<std::string>& warnings) {
  std::string out;
  out.reserve(text.size() + (warnings.empty() ? 0 : blockSize(warnings)));
  out += text;
  appendExtractWarnings(out, warnings);
  return out;
}

void appendExtractWarnings(std::string& text, const std::vector<base::Warning>& warnings) {
  appendExtractWarnings(text, base::WarningTexts(warnings));
}

std::pair<std::string, std::vector<std::string>> splitExtractWarnings(std::string_view text) {
  size_t pos = text.find(warningsBlockHead);
  if (pos == std::string_view::npos) return {std::string(text), {}};
  std::string body(text.substr(0, pos));
  std::string_view rest = platform::unicode::TrimSpace(text.substr(pos + warningsBlockHead.size()));
  std::vector<std::string> warnings;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = platform::unicode::TrimSpace(rest.substr(0, nl));
    // A line without the leading dash is dropped. Trimming comes first, so indented dash lines
    // still count.
    if (line.size() >= 2 && line.substr(0, 2) == "- ") warnings.emplace_back(line.substr(2));
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return {body, warnings};
}

}  // namespace tools::extract
