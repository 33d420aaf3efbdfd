#include "internal/platform/text_decode.h"

#include <cstdint>

#include "internal/platform/unicode.h"

namespace platform::unicode {

namespace {

std::string decodeUTF16(std::string_view b, bool littleEndian) {
  std::string out;
  out.reserve(b.size() + b.size() / 2);
  auto unit = [&](size_t i) -> uint16_t {
    uint8_t lo = uint8_t(b[littleEndian ? i : i + 1]);
    uint8_t hi = uint8_t(b[littleEndian ? i + 1 : i]);
    return uint16_t(hi << 8 | lo);
  };
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) {
    uint16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < b.size()) {
      uint16_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendRune(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // An unpaired surrogate: AppendRune writes U+FFFD for it.
    AppendRune(out, u);
  }
  if (i < b.size()) AppendRune(out, 0xFFFD);
  return out;
}

}  // namespace

bool DecodeWindows1252(std::string_view bytes, std::string* out) {
  // 0x80..0x9F; 0 marks the five bytes without a character. 0xA0..0xFF are U+00A0..U+00FF.
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
  };
  size_t high = 0;
  for (unsigned char c : bytes) {
    if (c >= 0x80 && c <= 0x9F && kHigh[c - 0x80] == 0) return false;
    if (c >= 0x80) high++;
  }
  std::string s;
  s.reserve(bytes.size() + 2 * high);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else if (c <= 0x9F) {
      AppendRune(s, kHigh[c - 0x80]);
    } else {
      AppendRune(s, c);
    }
  }
  *out = std::move(s);
  return true;
}

bool HasUTF16ByteOrderMark(std::string_view b) {
  return b.size() >= 2 && ((uint8_t(b[0]) == 0xFF && uint8_t(b[1]) == 0xFE) ||
                           (uint8_t(b[0]) == 0xFE && uint8_t(b[1]) == 0xFF));
}

std::string DecodeTextFile(std::string bytes) {
  std::string_view b = bytes;
  if (b.starts_with("\xEF\xBB\xBF")) {
    bytes.erase(0, 3);  // in place: a long file is not copied for its mark
    return bytes;
  }
  if (HasUTF16ByteOrderMark(b)) return decodeUTF16(b.substr(2), uint8_t(b[0]) == 0xFF);
  return bytes;
}

void NormalizeLineEnds(std::string& text) {
  size_t first = text.find('\r');
  if (first == std::string::npos) return;
  size_t w = first;
  for (size_t r = first; r < text.size(); ++r) {
    char c = text[r];
    if (c == '\r') {
      text[w++] = '\n';
      if (r + 1 < text.size() && text[r + 1] == '\n') ++r;
    } else {
      text[w++] = c;
    }
  }
  text.resize(w);
}

}  // namespace platform::unicode
