// Cleaning of PDF text-layer output.
#include "internal/tools/extract/pdftextclean.h"

#include <array>
#include <utility>

#include "internal/platform/regex.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"

namespace tools::extract {

namespace {

using platform::unicode::AppendRune;
using platform::unicode::DecodeRune;

// Pairs tried in this order at each position; the first that matches wins.
struct replacement {
  std::string_view from;
  std::string_view to;
};

// UTF-8 text whose bytes were read as Windows-1252 (Latin-1 for 0x9D) and written out again.
constexpr std::array<replacement, 6> mojibakeTable = {{
    {"\u00e2\u20ac\u00a6", "\u2026"},
    {"\u00e2\u20ac\u201d", "\u2014"},
    {"\u00e2\u20ac\u0153", "\u201c"},
    {"\u00e2\u20ac\u009d", "\u201d"},
    {"\u00e2\u20ac\u2122", "\u2019"},
    {"\u00c3\u00a9", "\u00e9"},
}};

constexpr std::array<replacement, 7> ligatureTable = {{
    {"\ufb00", "ff"},
    {"\ufb01", "fi"},
    {"\ufb02", "fl"},
    {"\ufb03", "ffi"},
    {"\ufb04", "ffl"},
    {"\ufb05", "st"},
    {"\ufb06", "st"},
}};

template <size_t N>
std::string replaceFromTable(std::string_view text, const std::array<replacement, N>& table) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool hit = false;
    for (const replacement& r : table) {
      if (text.substr(i, r.from.size()) == r.from) {
        out += r.to;
        i += r.from.size();
        hit = true;
        break;
      }
    }
    if (!hit) out.push_back(text[i++]);
  }
  return out;
}

// Code point ranges of the Latin script.
constexpr std::pair<char32_t, char32_t> latinRanges[] = {
    {0x41, 0x5a},       {0x61, 0x7a},       {0xaa, 0xaa},       {0xba, 0xba},       {0xc0, 0xd6},
    {0xd8, 0xf6},       {0xf8, 0x2b8},      {0x2e0, 0x2e4},     {0x1d00, 0x1d25},   {0x1d2c, 0x1d5c},
    {0x1d62, 0x1d65},   {0x1d6b, 0x1d77},   {0x1d79, 0x1dbe},   {0x1e00, 0x1eff},   {0x2071, 0x2071},
    {0x207f, 0x207f},   {0x2090, 0x209c},   {0x212a, 0x212b},   {0x2132, 0x2132},   {0x214e, 0x214e},
    {0x2160, 0x2188},   {0x2c60, 0x2c7f},   {0xa722, 0xa787},   {0xa78b, 0xa7ca},   {0xa7d0, 0xa7d1},
    {0xa7d3, 0xa7d3},   {0xa7d5, 0xa7d9},   {0xa7f2, 0xa7ff},   {0xab30, 0xab5a},   {0xab5c, 0xab64},
    {0xab66, 0xab69},   {0xfb00, 0xfb06},   {0xff21, 0xff3a},   {0xff41, 0xff5a},   {0x10780, 0x10785},
    {0x10787, 0x107b0}, {0x107b2, 0x107ba}, {0x1df00, 0x1df1e}, {0x1df25, 0x1df2a},
};

bool isLatin(char32_t r) {
  for (const auto& [lo, hi] : latinRanges) {
    if (r >= lo && r <= hi) return true;
  }
  return false;
}

const platform::Regex& capitalsPattern() {
  static const platform::Regex re(R"((?m)^([A-Z])[ \t]*\n[ \t]*([A-Z]{2,}))");
  return re;
}
const platform::Regex& blanksPattern() {
  static const platform::Regex re(R"([ \t]{2,})");
  return re;
}
const platform::Regex& punctuationPattern() {
  static const platform::Regex re(R"(\s+([,.;:!?]))");
  return re;
}

}  // namespace

// Every ligature in the table is U+FB00 to U+FB06, whose UTF-8 forms begin EF AC.
std::string replaceLigatures(std::string_view text) {
  if (text.find("\xEF\xAC") == std::string_view::npos) return std::string(text);
  return replaceFromTable(text, ligatureTable);
}

bool looksMoreReadable(std::string_view candidate, std::string_view source) {
  size_t c = platform::CountOf(candidate, "\u00e2") + platform::CountOf(candidate, "\u20ac");
  size_t s = platform::CountOf(source, "\u00e2") + platform::CountOf(source, "\u20ac");
  if (c < s) return true;
  for (size_t i = 0; i < candidate.size();) {
    size_t len = 1;
    char32_t r = DecodeRune(candidate, i, &len);
    i += len;
    if (r >= 0x80 && isLatin(r)) return true;
  }
  return false;
}

std::string repairUTF8ReadAsLatin1(std::string_view text) {
  if (text.empty()) return std::string(text);
  // Every pair of the table begins with U+00E2 or U+00C3, and step 3 needs U+00E2.
  bool e2 = text.find("\u00e2") != std::string_view::npos;
  if (!e2 && text.find("\u00c3") == std::string_view::npos) return std::string(text);
  std::string replaced = replaceFromTable(text, mojibakeTable);
  if (replaced != text) return replaced;
  if (!e2) return std::string(text);

  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t r = DecodeRune(text, i, &len);
    // An invalid byte decodes as U+FFFD, which is above U+00FF too.
    if (r > 0xff) return std::string(text);
    bytes.push_back(static_cast<char>(r));
    i += len;
  }
  if (!platform::unicode::ValidUTF8(bytes)) return std::string(text);
  if (platform::CountOf(bytes, "\ufffd") > platform::CountOf(text, "\ufffd")) return std::string(text);
  bool marker = bytes.find("\u2026") != std::string::npos || bytes.find("\u2014") != std::string::npos ||
                bytes.find("\u201c") != std::string::npos || bytes.find("\u00e9") != std::string::npos;
  if (marker || looksMoreReadable(bytes, text)) return bytes;
  return std::string(text);
}

std::string stripReplacementChars(std::string_view text, int* counter) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t r = DecodeRune(text, i, &len);
    if (r == 0xfffd) {
      if (counter != nullptr) (*counter)++;
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

namespace {

// Whether some run of two spaces or tabs is in the text (what the blanks pattern replaces).
bool hasBlankRun(std::string_view t) {
  for (size_t i = 1; i < t.size(); i++) {
    if ((t[i] == ' ' || t[i] == '\t') && (t[i - 1] == ' ' || t[i - 1] == '\t')) return true;
  }
  return false;
}

// Whether some white space stands right before , . ; : ! or ? (what the punctuation pattern
// replaces; its white space is \s, the ASCII tab, line feed, form feed, carriage return and space).
bool hasSpaceBeforePunctuation(std::string_view t) {
  for (size_t i = 1; i < t.size(); i++) {
    char c = t[i];
    if (c != ',' && c != '.' && c != ';' && c != ':' && c != '!' && c != '?') continue;
    char p = t[i - 1];
    if (p == ' ' || p == '\t' || p == '\n' || p == '\f' || p == '\r') return true;
  }
  return false;
}

bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }

// Whether some line holds one capital alone (blanks after it allowed) and the next line begins,
// after blanks, with two capitals: every place the capitals pattern matches is one of these.
// Each line feed looks back only over the blanks of its own line, so the scan is linear.
bool hasDropCapital(std::string_view t) {
  for (size_t p = t.find('\n'); p != std::string_view::npos; p = t.find('\n', p + 1)) {
    size_t j = p;
    while (j > 0 && (t[j - 1] == ' ' || t[j - 1] == '\t')) j--;
    if (j == 0 || !isCapital(t[j - 1])) continue;
    if (j >= 2 && t[j - 2] != '\n') continue;
    size_t k = p + 1;
    while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) k++;
    if (k + 1 < t.size() && isCapital(t[k]) && isCapital(t[k + 1])) return true;
  }
  return false;
}

}  // namespace

std::pair<std::string, std::vector<base::Warning>> CleanPDFExtractedText(std::string_view text) {
  std::string s = repairUTF8ReadAsLatin1(text);

  // The steps below leave a text that holds none of what they look for as it is, so such a
  // text skips them.
  std::string t;
  if (s.find("\xE2\x80\xA8") == std::string::npos && s.find("\xE2\x80\xA9") == std::string::npos &&
      s.find("\xC2\xAD") == std::string::npos) {
    t = std::move(s);
  } else {
    t.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
      size_t len = 1;
      char32_t r = DecodeRune(s, i, &len);
      if (r == 0x2028 || r == 0x2029) {
        t.push_back('\n');
      } else if (r != 0xad) {
        t.append(s, i, len);
      }
      i += len;
    }
  }

  int dropped = 0;
  if (!platform::unicode::ValidUTF8(t) || t.find("\xEF\xBF\xBD") != std::string::npos) {
    t = stripReplacementChars(t, &dropped);
  }
  if (hasDropCapital(t)) t = capitalsPattern().ReplaceAll(t, "$1$2");
  if (hasBlankRun(t)) t = blanksPattern().ReplaceAll(t, " ");
  if (hasSpaceBeforePunctuation(t)) t = punctuationPattern().ReplaceAll(t, "$1");
  // Trimmed in place: the text is not copied again.
  const std::string_view trimmed = platform::unicode::TrimSpace(t);
  const size_t from = static_cast<size_t>(trimmed.data() - t.data()), size = trimmed.size();
  std::string out = std::move(t);
  out.erase(from + size);
  out.erase(0, from);

  std::vector<base::Warning> warnings;
  if (dropped > 0) {
    base::Warning w;
    w.kind = base::WarningKind::kSymbolsUnread;
    w.count = dropped;
    w.text = "some symbols in this PDF couldn't be read as text (" + std::to_string(dropped) + ")";
    warnings.push_back(std::move(w));
  }
  return {std::move(out), std::move(warnings)};
}

std::string collapseLetterSpacedWords(std::string_view text) {
  std::vector<std::string_view> fields;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t r = DecodeRune(text, i, &len);
    if (platform::unicode::IsSpace(r)) {
      i += len;
      continue;
    }
    size_t start = i;
    while (i < text.size()) {
      r = DecodeRune(text, i, &len);
      if (platform::unicode::IsSpace(r)) break;
      i += len;
    }
    fields.push_back(text.substr(start, i - start));
  }
  if (fields.size() <= 2) return std::string(text);
  size_t single = 0;
  for (std::string_view f : fields) {
    if (platform::unicode::RuneCount(f) == 1) single++;
  }
  if (static_cast<double>(single) / static_cast<double>(fields.size()) < 0.35) return std::string(text);

  std::string out;
  bool prevMulti = false;
  for (std::string_view f : fields) {
    bool multi = platform::unicode::RuneCount(f) > 1;
    if (multi) {
      if (!out.empty()) out.push_back(' ');
    } else if (prevMulti) {
      out.push_back(' ');
    }
    out.append(f);
    prevMulti = multi;
  }
  return std::string(platform::unicode::TrimSpace(out));
}

}  // namespace tools::extract
