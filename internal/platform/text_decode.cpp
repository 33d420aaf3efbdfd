#include "internal/platform/text_decode.h"

#include <errno.h>
#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

bool DecodeWindows1252(std::string_view bytes, std::string* out, Windows1252Report* report) {
  // 0x80..0x9F. The five bytes the code page leaves without a character (0x81, 0x8D, 0x8F,
  // 0x90, 0x9D) are the control characters of the same number, as web browsers read them.
  // 0xA0..0xFF are U+00A0..U+00FF.
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
  };
  Windows1252Report seen;
  std::string s;
  s.reserve(bytes.size() + bytes.size() / 8);
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // A whole UTF-8 character stays as it is: a UTF-8 file with one line from elsewhere keeps
    // its own letters, and only the bytes that are no UTF-8 are read in the code page.
    size_t len = 1;
    const char32_t r = DecodeRune(bytes, i, &len);
    if (len > 1 && (r != 0xFFFD || bytes.substr(i, 3) == "\xEF\xBF\xBD")) {
      s.append(bytes.substr(i, len));
      seen.keptUTF8 += 1;
      i += len;
      continue;
    }
    if (c <= 0x9F) {
      AppendRune(s, kHigh[c - 0x80]);
      if (kHigh[c - 0x80] == c) {
        seen.controlBytes += 1;
        seen.controlCodes |= 1u << (c == 0x81 ? 0 : c == 0x8D ? 1 : c == 0x8F ? 2 : c == 0x90 ? 3 : 4);
      }
    } else {
      AppendRune(s, c);
    }
    seen.legacyBytes += 1;
    ++i;
  }
  *out = std::move(s);
  if (report != nullptr) *report = seen;
  return true;
}

bool DecodeISO8859(std::string_view bytes, int part, std::string* out) {
  if (part < 1 || part > 16 || part == 12) return false;
  const std::string name = "ISO-8859-" + std::to_string(part);
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out->clear();
  // Every character of these sets is at most three bytes of UTF-8.
  std::string room(bytes.size() * 3 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char* to = room.data();
  size_t toLeft = room.size();
  while (inLeft > 0) {
    if (iconv(cd, &in, &inLeft, &to, &toLeft) != static_cast<size_t>(-1)) break;
    if (errno != EILSEQ && errno != EINVAL) break;
    // A byte the part leaves without a character: the replacement character, and on.
    if (toLeft < 3) break;
    std::memcpy(to, "\xEF\xBF\xBD", 3);
    to += 3;
    toLeft -= 3;
    in++;
    inLeft--;
  }
  iconv_close(cd);
  if (inLeft > 0) return false;
  room.resize(room.size() - toLeft);
  *out = std::move(room);
  return true;
}

std::string DecodeLatin1(std::string_view bytes, bool latin9) {
  std::string s;
  s.reserve(bytes.size() + bytes.size() / 8);
  for (unsigned char c : bytes) {
    char32_t r = c;
    if (latin9) {
      switch (c) {
        case 0xA4:
          r = 0x20AC;
          break;
        case 0xA6:
          r = 0x0160;
          break;
        case 0xA8:
          r = 0x0161;
          break;
        case 0xB4:
          r = 0x017D;
          break;
        case 0xB8:
          r = 0x017E;
          break;
        case 0xBC:
          r = 0x0152;
          break;
        case 0xBD:
          r = 0x0153;
          break;
        case 0xBE:
          r = 0x0178;
          break;
        default:
          break;
      }
    }
    AppendRune(s, r);
  }
  return s;
}

std::string Windows1252ControlBytesWarning(const Windows1252Report& seen) {
  static constexpr const char* kCodes[5] = {"0x81", "0x8D", "0x8F", "0x90", "0x9D"};
  std::vector<std::string> codes;
  for (int i = 0; i < 5; ++i) {
    if (seen.controlCodes & (1u << i)) codes.emplace_back(kCodes[i]);
  }
  std::string list;
  for (size_t i = 0; i < codes.size(); ++i) {
    if (i > 0) list += i + 1 == codes.size() ? " and " : ", ";
    list += codes[i];
  }
  const size_t n = seen.controlBytes;
  return std::to_string(n) + (n == 1 ? " byte" : " bytes") + " (" + list + ")" +
         (n == 1 ? " names no character in Windows-1252 and was read as a control character"
                 : " name no character in Windows-1252 and were read as control characters");
}

bool HasUTF16ByteOrderMark(std::string_view b) {
  return b.size() >= 2 && ((uint8_t(b[0]) == 0xFF && uint8_t(b[1]) == 0xFE) ||
                           (uint8_t(b[0]) == 0xFE && uint8_t(b[1]) == 0xFF));
}

namespace {

// Zero bytes at the end of a text are padding (a fixed-size record, a preallocated file), no
// part of the text. A text of nothing but zeros is left as it is: it is no text.
void dropTrailingZeros(std::string& text) {
  size_t keep = text.find_last_not_of('\0');
  if (keep != std::string::npos) text.resize(keep + 1);
}

}  // namespace

std::string DecodeTextFile(std::string bytes) {
  std::string_view b = bytes;
  if (HasUTF16ByteOrderMark(b)) {
    // The padding is dropped in whole code units: a little-endian last character ends in a zero
    // byte of its own, which is given back when the cut leaves half a unit.
    std::string_view units = b.substr(2);
    size_t keep = units.find_last_not_of('\0');
    if (keep != std::string_view::npos) {
      size_t n = keep + 1;
      units = units.substr(0, n + (n % 2 == 1 && n < units.size() ? 1 : 0));
    }
    return decodeUTF16(units, uint8_t(b[0]) == 0xFF);
  }
  if (b.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);  // in place: a long file is not copied for its mark
  dropTrailingZeros(bytes);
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
