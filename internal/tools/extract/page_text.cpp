#include "internal/tools/extract/page_text.h"

#include <fmt/format.h>

#include "internal/platform/regex.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"

namespace tools::extract {

namespace {

// The separator older outputs put between pages; cleaning rewrites it into pageSeparator.
const platform::Regex& legacyPageSeparatorRx() {
  static const platform::Regex re(R"(\n\n--- Page \d+ ---\n\n)");
  return re;
}

// The page marker the Markdown export writes.
const platform::Regex& markdownPageMarkerRx() {
  static const platform::Regex re(R"(<!--\s*page\s+(\d+)\s*-->)");
  return re;
}

struct legacyHeads {
  platform::Regex pagesExtracted{R"(^\[\d+ pages extracted\]\s*)"};
  platform::Regex pagesOCR{R"(^\[\d+ pages read by OCR\]\s*)"};
  platform::Regex salvage{
      R"(^\[(?:best-effort salvage from malformed PDF|best-effort salvage from weak PDF text layer)\]\s*)"};
};

const legacyHeads& heads() {
  static const legacyHeads h;
  return h;
}

std::vector<std::string> trimmedPieces(const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  for (const std::string& p : parts) {
    std::string_view t = platform::unicode::TrimSpace(p);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace

std::string cutUTF8(std::string_view text, size_t limit) {
  return std::string(platform::unicode::CutUTF8(text, limit));
}

std::string joinPageTexts(const std::vector<std::string>& pages, bool keepEmptyPages) {
  size_t end = pages.size();
  if (keepEmptyPages) {
    while (end > 0 && platform::unicode::TrimSpace(pages[end - 1]).empty()) end--;
  }
  std::string out;
  bool first = true;
  for (size_t i = 0; i < end; i++) {
    std::string_view t = platform::unicode::TrimSpace(pages[i]);
    if (t.empty() && !keepEmptyPages) continue;
    if (!first) out += pageSeparator;
    out += t;
    first = false;
  }
  return out;
}

std::vector<std::string> splitPageTexts(std::string_view text, bool keepEmptyPages) {
  std::string_view trimmed = platform::unicode::TrimSpace(text);
  if (trimmed.empty()) return {};
  if (keepEmptyPages &&
      text.find(pageSeparator.substr(2, pageSeparator.size() - 4)) != std::string_view::npos) {
    // A separator at either end may have lost its blank lines to trimming.
    std::string whole = "\n\n" + std::string(text) + "\n\n";
    std::vector<std::string> out;
    for (std::string_view p : platform::SplitOn(whole, pageSeparator))
      out.emplace_back(platform::unicode::TrimSpace(p));
    return out;
  }
  if (trimmed.find(pageSeparator) != std::string_view::npos)
    return trimmedPieces(platform::SplitOn(trimmed, pageSeparator));
  if (legacyPageSeparatorRx().Matches(trimmed)) return trimmedPieces(legacyPageSeparatorRx().Split(trimmed));
  if (markdownPageMarkerRx().Matches(trimmed)) {
    std::vector<std::string> pieces = trimmedPieces(markdownPageMarkerRx().Split(trimmed));
    if (pieces.size() >= 2) return pieces;
  }
  return {std::string(trimmed)};
}

long long parseLeadingPageCount(std::string_view head) {
  size_t i = 0;
  while (i < head.size() && !(head[i] >= '0' && head[i] <= '9')) ++i;
  long long n = 0;
  for (; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i) {
    if (n > 1000000000000LL) break;  // a page count never gets near this; stop before overflow
    n = n * 10 + (head[i] - '0');
  }
  return n;
}

namespace {

// Keeps only `part`, a piece of s, moving it to the front in place.
void keepOnly(std::string& s, std::string_view part) {
  const size_t start = static_cast<size_t>(part.data() - s.data());
  const size_t n = part.size();
  s.erase(0, start);
  s.resize(n);
}

}  // namespace

std::pair<std::string, std::vector<std::string>> CleanExtractionBody(std::string_view text) {
  return CleanExtractionBody(std::string(text));
}

std::pair<std::string, std::vector<std::string>> CleanExtractionBody(std::string&& text) {
  std::vector<std::string> warnings;
  std::string body = std::move(text);
  keepOnly(body, platform::unicode::TrimSpace(body));
  platform::Match m;

  auto takeHead = [&](const platform::Regex& re, std::string_view one, std::string_view many) {
    if (!re.FindFirst(body, &m)) return;
    long long n = parseLeadingPageCount(m.view(0));
    if (n == 1) {
      warnings.emplace_back(one);
    } else if (n > 1) {
      warnings.push_back(fmt::format(fmt::runtime(many), n));
    }
    keepOnly(body, platform::unicode::TrimSpace(std::string_view(body).substr(m.end(0))));
  };
  takeHead(heads().pagesExtracted, "1 page read from the PDF text layer",
           "{} pages read from the PDF text layer");
  takeHead(heads().pagesOCR, "1 page read by OCR", "{} pages read by OCR");
  if (heads().salvage.FindFirst(body, &m)) {
    warnings.emplace_back("this PDF was damaged; the text was recovered");
    keepOnly(body, platform::unicode::TrimSpace(std::string_view(body).substr(m.end(0))));
  }
  // Rewritten only when an older separator is there: most texts have none and keep their buffer.
  if (legacyPageSeparatorRx().FindFirst(body, &m)) {
    body = legacyPageSeparatorRx().ReplaceAllLiteral(body, pageSeparator);
    keepOnly(body, platform::unicode::TrimSpace(body));
  }
  return {std::move(body), std::move(warnings)};
}

}  // namespace tools::extract
