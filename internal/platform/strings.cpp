/*
 * Holds the shared text helpers: trimming, lowering, field splitting and padding rely on the
 * unicode module's TrimSpace, ToLower, IsSpace, DecodeRune and RuneCount, while the ASCII helpers,
 * search, replace, split, join, number reading and little-endian appending work byte by byte. No
 * function keeps state; each returns a new value, except EraseAll and the Append functions, which
 * change the string they are given.
 */
#include "internal/platform/strings.h"

#include <cstdlib>

#include "internal/platform/unicode.h"

namespace platform {

// TrimSpace yields a view into `s`, so the result is copied out.
std::string Trimmed(std::string_view s) { return std::string(unicode::TrimSpace(s)); }

std::string Lower(std::string_view s) { return unicode::ToLower(s); }

void EraseAll(std::string& s, std::string_view what) {
  // An empty `what` would be found at every position and the loop would never end.
  if (what.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(what, pos)) != std::string::npos) s.erase(pos, what.size());
}

bool HasASCIIDigit(std::string_view s) {
  for (char c : s) {
    if (IsASCIIDigit(c)) return true;
  }
  return false;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only the bytes 'A' to 'Z' change, and every byte of a multibyte UTF-8 sequence is 0x80 or
    // above, so such sequences stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position, so the text is returned unchanged.
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  // Each search starts after the last match, so the inserted `to` is never rescanned and matches
  // never overlap: "aaa" with "aa" gives "ba".
  for (size_t p = s.find(from); p != std::string_view::npos; p = s.find(from, start)) {
    out.append(s.substr(start, p - start));
    out.append(to);
    start = p + from.size();
  }
  out.append(s.substr(start));
  return out;
}

size_t CountOf(std::string_view s, std::string_view what) {
  if (what.empty()) return 0;
  size_t n = 0;
  // The next search starts past the whole match, so "aa" is counted once in "aaa".
  for (size_t p = s.find(what); p != std::string_view::npos; p = s.find(what, p + what.size())) n++;
  return n;
}

std::vector<std::string> SplitOn(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      // The rest after the last separator is always added, so "a," gives "a" and "", and an empty
      // text gives one empty piece.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::vector<std::string> SplitCommaList(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    std::string_view piece = unicode::TrimSpace(
        s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // A piece that is empty after trimming is dropped, so ",," gives no pieces.
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    // `i` moves on by the length DecodeRune reports for the code point at `i`, with 1 set before
    // each call.
    if (unicode::IsSpace(unicode::DecodeRune(s, i, &len))) {
      i += len;
      continue;
    }
    size_t start = i;
    while (i < s.size() && !unicode::IsSpace(unicode::DecodeRune(s, i, &len))) i += len;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

size_t CountFields(std::string_view s) {
  size_t n = 0;
  bool inField = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    bool space = unicode::IsSpace(unicode::DecodeRune(s, i, &len));
    // A field is counted at its first non-space code point after white space or the start: " a  b"
    // counts 2.
    if (!space && !inField) n++;
    inField = !space;
    i += len;
  }
  return n;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string PadRight(const std::string& s, size_t width) {
  size_t n = unicode::RuneCount(s);
  // Width is measured in code points, so a 5-byte text of 3 code points padded to 4 gets one
  // space.
  return n >= width ? s : s + std::string(width - n, ' ');
}

double LeadingNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsASCIISpace(s[i])) ++i;
  // Only decimal forms are read here, so the hexadecimal and inf/nan forms the C reader would
  // also take never reach it.
  size_t j = i;
  if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
  size_t digits = 0;
  while (j < s.size() && IsASCIIDigit(s[j])) ++j, ++digits;
  if (j < s.size() && s[j] == '.') {
    ++j;
    while (j < s.size() && IsASCIIDigit(s[j])) ++j, ++digits;
  }
  // With no digit, as in "-" or "", the result is 0 and strtod is never asked.
  if (digits == 0) return 0;
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    size_t expDigits = 0;
    while (k < s.size() && IsASCIIDigit(s[k])) ++k, ++expDigits;
    // The exponent is taken only when it has digits: "1e" reads 1, "-2.5e2x" reads -250.
    if (expDigits > 0) j = k;
  }
  // The decimal point is ".", which strtod honours in the "C" locale the program runs in.
  return std::strtod(std::string(s.substr(i, j - i)).c_str(), nullptr);
}

void AppendLE16(std::string& out, uint16_t v) {
  // The low byte goes first: 0x4949 gives the two bytes "II".
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void AppendLE32(std::string& out, uint32_t v) {
  // 0x01020304 appends the bytes 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

std::string Counted(uint64_t n, std::string_view singular, std::string_view plural) {
  std::string out = std::to_string(n);
  out += ' ';
  // Only exactly 1 takes the singular; 0 takes the plural.
  out += n == 1 ? singular : plural;
  return out;
}

}  // namespace platform
