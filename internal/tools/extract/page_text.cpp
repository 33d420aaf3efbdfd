#include "internal/tools/extract/page_text.h"

#include <fmt/format.h>

#include <algorithm>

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

}  // namespace

std::string cutUTF8(std::string_view text, size_t limit) {
  return std::string(platform::unicode::CutUTF8(text, limit));
}

std::string joinPageTexts(const std::vector<std::string>& pages, bool keepEmptyPages) {
  return joinPageTexts(pages, keepEmptyPages, nullptr);
}

std::string joinPageTexts(const std::vector<std::string>& pages, bool keepEmptyPages,
                          std::vector<base::PageSpan>* spans) {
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
    if (spans) spans->push_back({out.size(), out.size() + t.size()});
    out += t;
    first = false;
  }
  return out;
}

void compactPages(std::string& text, std::vector<base::PageSpan>& spans) {
  auto pageOf = [&](const base::PageSpan& s) {
    const size_t b = std::min(s.begin, text.size());
    return platform::unicode::TrimSpace(
        std::string_view(text).substr(b, std::min(std::max(s.end, b), text.size()) - b));
  };
  size_t last = spans.size();  // the pages from here on hold no text
  while (last > 0 && pageOf(spans[last - 1]).empty()) last--;
  // In place, the write place never passes the read place: each page only shrinks, and each page
  // after the first begins past its joiner, which is longer than the break. Spans that leave no
  // such room (none of the readers' own) are joined through a copy.
  bool inPlace = true;
  for (size_t i = 1; i < last && inPlace; i++) {
    inPlace = pageOf(spans[i]).data() >=
              pageOf(spans[i - 1]).data() + pageOf(spans[i - 1]).size() + printedPageBreak.size();
  }
  std::string out;  // the pages joined anew when they cannot be joined in place
  size_t w = 0;
  auto put = [&](char c) {
    if (inPlace) {
      text[w++] = c;
    } else {
      out.push_back(c);
      w++;
    }
  };
  for (size_t i = 0; i < last; i++) {
    std::string_view page = pageOf(spans[i]);
    if (i > 0) {
      for (char c : printedPageBreak) put(c);
    }
    const size_t begin = w;
    for (size_t r = 0; r < page.size(); r++) {
      const char c = page[r];
      if (c == '\r') {
        put('\n');
        if (r + 1 < page.size() && page[r + 1] == '\n') r++;
      } else {
        put(c);
      }
    }
    spans[i] = {begin, w};
  }
  if (inPlace) {
    text.resize(w);
  } else {
    text = std::move(out);
  }
  for (size_t i = last; i < spans.size(); i++) spans[i] = {w, w};
}

std::vector<std::string_view> pageViews(std::string_view text, const std::vector<base::PageSpan>& spans) {
  std::vector<std::string_view> out;
  out.reserve(spans.size());
  for (const base::PageSpan& s : spans) {
    const size_t b = std::min(s.begin, text.size());
    out.push_back(text.substr(b, std::min(s.end, text.size()) - std::min(b, s.end)));
  }
  return out;
}

std::vector<std::string> splitPageTexts(std::string_view text, bool keepEmptyPages) {
  std::vector<std::string> out;
  for (std::string_view page : splitPageViews(text, keepEmptyPages)) out.emplace_back(page);
  return out;
}

namespace {

// The pieces of `text` between the matches of `re`, trimmed, empty ones dropped: views into it.
std::vector<std::string_view> trimmedViewsBetween(const platform::Regex& re, std::string_view text) {
  std::vector<std::string_view> out;
  size_t from = 0;
  auto take = [&](size_t to) {
    std::string_view t = platform::unicode::TrimSpace(text.substr(from, to - from));
    if (!t.empty()) out.push_back(t);
  };
  for (const platform::Match& m : re.FindAll(text)) {
    take(static_cast<size_t>(m.start()));
    from = static_cast<size_t>(m.end());
  }
  take(text.size());
  return out;
}

// The text split at every page separator of "\n\n" + text + "\n\n" (so that a separator at
// either end that lost its blank lines to trimming still counts), each piece trimmed and kept
// even when empty. The padding is only imagined: the pieces are views into `text`.
std::vector<std::string_view> piecesKeepingEmpty(std::string_view text) {
  constexpr size_t pad = 2;
  const size_t n = text.size();
  const size_t whole = n + 2 * pad;
  const size_t sep = pageSeparator.size();
  auto at = [&](size_t i) { return i < pad || i >= n + pad ? '\n' : text[i - pad]; };
  auto sepAt = [&](size_t p) {
    if (p + sep > whole) return false;
    for (size_t k = 0; k < sep; ++k) {
      if (at(p + k) != pageSeparator[k]) return false;
    }
    return true;
  };
  // The first separator at or after p: those that take in the leading padding, then those
  // wholly inside the text, then those that take in the trailing padding.
  auto findFrom = [&](size_t p) -> size_t {
    for (; p < pad; ++p) {
      if (sepAt(p)) return p;
    }
    if (size_t q = text.find(pageSeparator, p - pad); q != std::string_view::npos) return q + pad;
    for (size_t r = std::max(p, n + pad + 1 > sep ? n + pad + 1 - sep : size_t{0}); r + sep <= whole; ++r) {
      if (sepAt(r)) return r;
    }
    return std::string_view::npos;
  };
  // A piece [a, b) of the padded text as a view into `text`: the padding is white space, so
  // trimming the piece is trimming its part inside the text.
  auto piece = [&](size_t a, size_t b) {
    const size_t lo = std::clamp(a, pad, n + pad) - pad;
    const size_t hi = std::clamp(b, pad, n + pad) - pad;
    return platform::unicode::TrimSpace(text.substr(lo, hi - lo));
  };
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t p = findFrom(0); p != std::string_view::npos; p = findFrom(start)) {
    out.push_back(piece(start, p));
    start = p + sep;
  }
  out.push_back(piece(start, whole));
  return out;
}

}  // namespace

std::vector<std::string_view> splitPageViews(std::string_view text, bool keepEmptyPages) {
  std::string_view trimmed = platform::unicode::TrimSpace(text);
  if (trimmed.empty()) return {};
  if (keepEmptyPages &&
      text.find(pageSeparator.substr(2, pageSeparator.size() - 4)) != std::string_view::npos) {
    return piecesKeepingEmpty(text);
  }
  if (trimmed.find(pageSeparator) != std::string_view::npos) {
    std::vector<std::string_view> out;
    for (size_t from = 0;;) {
      const size_t at = trimmed.find(pageSeparator, from);
      std::string_view t = platform::unicode::TrimSpace(trimmed.substr(from, at - from));
      if (!t.empty()) out.push_back(t);
      if (at == std::string_view::npos) return out;
      from = at + pageSeparator.size();
    }
  }
  if (legacyPageSeparatorRx().Matches(trimmed)) return trimmedViewsBetween(legacyPageSeparatorRx(), trimmed);
  if (markdownPageMarkerRx().Matches(trimmed)) {
    std::vector<std::string_view> pieces = trimmedViewsBetween(markdownPageMarkerRx(), trimmed);
    if (pieces.size() >= 2) return pieces;
  }
  return {trimmed};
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

std::pair<std::string, std::vector<base::Warning>> CleanExtractionBody(std::string_view text) {
  return CleanExtractionBody(std::string(text));
}

std::pair<std::string, std::vector<base::Warning>> CleanExtractionBody(std::string&& text) {
  std::vector<base::Warning> warnings;
  std::string body = std::move(text);
  keepOnly(body, platform::unicode::TrimSpace(body));
  platform::Match m;

  auto takeHead = [&](const platform::Regex& re, std::string_view one, std::string_view many) {
    if (!re.FindFirst(body, &m)) return;
    long long n = parseLeadingPageCount(m.view(0));
    if (n >= 1) {
      base::Warning w;
      w.kind = base::WarningKind::kPagesRead;
      w.count = n;
      w.text = n == 1 ? std::string(one) : fmt::format(fmt::runtime(many), n);
      warnings.push_back(std::move(w));
    }
    keepOnly(body, platform::unicode::TrimSpace(std::string_view(body).substr(m.end(0))));
  };
  takeHead(heads().pagesExtracted, "1 page read from the PDF text layer",
           "{} pages read from the PDF text layer");
  takeHead(heads().pagesOCR, "1 page read by OCR", "{} pages read by OCR");
  if (heads().salvage.FindFirst(body, &m)) {
    warnings.push_back(base::Said("this PDF was damaged; the text was recovered"));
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
