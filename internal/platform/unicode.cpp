/*
 * Decodes and encodes strict UTF-8, where each invalid byte reads as U+FFFD with length one.
 * Validation, repair, counting, trimming, case mapping and folding all step through text with
 * DecodeRune, so a bad byte never swallows the characters after it. Above ASCII, classification
 * and case mapping go to ICU, and values above U+10FFFF never reach it.
 */
#include "internal/platform/unicode.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>

namespace platform::unicode {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

int32_t TypeMask(char32_t r) {
  // No category for values past U+10FFFF, so every class test built on this mask is false for
  // them.
  if (r > 0x10FFFF) return 0;
  return U_MASK(u_charType(static_cast<UChar32>(r)));
}

}  // namespace

// Reads p[0] unchecked, so i must be inside s; n is the number of bytes left for the length checks
// below.
char32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  size_t n = s.size() - i;
  *len = 1;
  unsigned char c0 = p[0];
  if (c0 < 0x80) return c0;
  // Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF; a bad sequence
  // consumes exactly one byte, so the next character after it is still read.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (n >= 2 && IsCont(p[1])) {
      *len = 2;
      return (char32_t(c0 & 0x1F) << 6) | (p[1] & 0x3F);
    }
    return kReplacement;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 3) return kReplacement;
    unsigned char lo = 0x80, hi = 0xBF;
    // E0 with a second byte below A0 would be an overlong three-byte form, and ED above 9F would
    // encode a surrogate, e.g. ED A0 80.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
    if (p[1] < lo || p[1] > hi || !IsCont(p[2])) return kReplacement;
    *len = 3;
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 4) return kReplacement;
    unsigned char lo = 0x80, hi = 0xBF;
    // F0 below 90 is overlong, and F4 above 8F exceeds U+10FFFF, e.g. F4 90 80 80.
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
    if (p[1] < lo || p[1] > hi || !IsCont(p[2]) || !IsCont(p[3])) return kReplacement;
    *len = 4;
    return (char32_t(c0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
           (p[3] & 0x3F);
  }
  // Stray continuation bytes, C0, C1 and F5..FF reach here.
  return kReplacement;
}

void AppendRune(std::string& out, char32_t r) {
  // Example: 0x10FFFF takes the four-byte branch and yields F4 8F BF BF, while 0xD800 becomes EF
  // BF BD.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacement;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Eight ASCII bytes at a time: the common case of page text and JSON.
    if (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // The word has no byte with the top bit set only when all eight are ASCII; otherwise
      // checking resumes byte by byte at the same i.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    char32_t r = DecodeRune(s, i, &n);
    // A genuine U+FFFD in the text decodes with length 3, so only length 1 marks a bad byte.
    if (r == kReplacement && n == 1) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (r == kReplacement && n == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string ToValidUTF8Runs(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  // Set while inside a run of bad bytes; any valid character ends the run. So "a\xff\xfeb\xc3"
  // gets two replacements.
  bool inBad = false;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (r == kReplacement && n == 1) {
      if (!inBad) out.append(replacement);
      inBad = true;
    } else {
      out.append(s.substr(i, n));
      inBad = false;
    }
    i += n;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  // Each bad byte counts as one character: "a\xc3\xa9\xff" gives 3.
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n;
    DecodeRune(s, i, &n);
    i += n;
  }
  return count;
}

bool IsSpace(char32_t r) {
  // Latin-1 values are answered from this table, which includes U+0085 and U+00A0.
  if (r <= 0xFF) {
    switch (r) {
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
      case ' ':
      case 0x85:
      case 0xA0:
        return true;
      default:
        return false;
    }
  }
  return r <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(r));
}

bool IsLetter(char32_t r) { return (TypeMask(r) & U_GC_L_MASK) != 0; }
bool IsDigit(char32_t r) { return (TypeMask(r) & U_GC_ND_MASK) != 0; }
bool IsNumber(char32_t r) { return (TypeMask(r) & U_GC_N_MASK) != 0; }

bool IsPrint(char32_t r) {
  // Space is the only separator counted, so U+00A0 and the format character U+200B are not
  // printable.
  if (r == ' ') return true;
  return (TypeMask(r) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

// Only the C0 and C1 controls (U+0000..U+001F, U+007F..U+009F); format characters such as
// U+200B are not controls here.
bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r > 0x10FFFF) return r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (r > 0x10FFFF) return r;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
}

char32_t ToTitleRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  if (r > 0x10FFFF) return r;
  return static_cast<char32_t>(u_totitle(static_cast<UChar32>(r)));
}

namespace {

template <typename F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // ASCII maps to ASCII, so one byte is pushed and offsets of ASCII text never move.
    if (c < 0x80) {
      out.push_back(static_cast<char>(f(c)));
      ++i;
      continue;
    }
    size_t n;
    char32_t r = DecodeRune(s, i, &n);
    if (r == kReplacement && n == 1) {
      // An invalid byte becomes the replacement character, one per byte.
      out += "\xEF\xBF\xBD";
    } else {
      // The mapped value is encoded again and may change byte length: U+0130 takes two bytes, but
      // its lower case 'i' takes one.
      AppendRune(out, f(r));
    }
    i += n;
  }
  return out;
}

}  // namespace

std::string ToLower(std::string_view s) { return MapRunes(s, ToLowerRune); }
std::string ToUpper(std::string_view s) { return MapRunes(s, ToUpperRune); }

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n;
    char32_t r = DecodeRune(s, start, &n);
    // An invalid byte decodes as U+FFFD, which is not space, so trimming stops there.
    if (!IsSpace(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t b = end - 1;
    // Looks back at most four bytes and never before start. For "a\x80", b steps back to 'a',
    // which decodes to one byte ending short of end, so the lone byte is taken as bad.
    size_t lim = end >= start + 4 ? end - 4 : start;
    while (b > lim && IsCont(static_cast<unsigned char>(s[b]))) --b;
    size_t n;
    char32_t r = DecodeRune(s, b, &n);
    if (b + n != end) {  // the bytes before end are not one whole character: an invalid byte
      r = kReplacement;
      b = end - 1;
    }
    if (!IsSpace(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

namespace {

char32_t Fold(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r > 0x10FFFF) return r;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t n, m;
    char32_t ra = DecodeRune(a, i, &n);
    char32_t rb = DecodeRune(b, j, &m);
    i += n;
    j += m;
    // Equal code points skip ICU; two invalid bytes both read U+FFFD and compare equal.
    if (ra == rb) continue;
    if (Fold(ra) != Fold(rb)) return false;
  }
  // Both sides must be used up, so "a" against "ab" fails. The steps go by code point, so byte
  // lengths may differ, as with "K" and the Kelvin sign.
  return i == a.size() && j == b.size();
}

std::string_view CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // s[max] exists because s is longer than max. Stepping back over continuation bytes lands on a
  // lead byte, so for "a\xc3\xa9" with max 2 the cut is 1, giving "a".
  size_t cut = max;
  while (cut > 0 && IsCont(static_cast<unsigned char>(s[cut]))) --cut;
  return s.substr(0, cut);
}

}  // namespace platform::unicode
