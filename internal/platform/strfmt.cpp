/*
 * Formats text and numbers: Quote and QuoteRune build double- and single-quoted literals whose
 * characters go through AppendEscapedRune, and FormatFloat renders a double from its shortest
 * round-trip digits in 'e', 'f' or 'g' form, with FormatNumber as its 'g' form. FormatFixed rounds
 * to a given number of decimals through fmt, and FormatList joins items with spaces inside
 * brackets.
 */
#include "internal/platform/strfmt.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "internal/platform/unicode.h"

namespace platform {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Two lowercase hex digits, high half first: 0xfe becomes "\xfe".
void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

// One code point escaped for a quoted text: printable ones as they are, the rest as \x, \u or \U escapes.
void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  // The quote and backslash are checked before printability because both are printable.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (unicode::IsPrint(r)) {
    unicode::AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // Remaining controls below space, and DEL, take the two-digit \x form: 0x1b becomes "\x1b".
  if (r < ' ' || r == 0x7F) {
    AppendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  // Values past U+10FFFF and surrogates are escaped as U+FFFD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  // Four zero-padded hex digits below U+10000, else eight.
  if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
  }
}

// The shortest round-trip digits of a finite, non-zero |v| and its decimal point position:
// v = 0.d1d2d3... * 10^point.
void ShortestDigits(double v, std::string* digits, int* point) {
  char buf[64];
  // Scientific form without a precision gives the shortest round-trip digits: 1250 gives
  // "1.25e+03", so digits "125" and point 4.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  // The '+' of a positive exponent is stepped over before parsing.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  digits->clear();
  for (char c : mant) {
    if (c != '.') digits->push_back(c);
  }
  while (digits->size() > 1 && digits->back() == '0') digits->pop_back();
  *point = exp + 1;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // An ASCII byte is its own code point and needs no decoding.
    if (c < 0x80) {
      AppendEscapedRune(out, c, '"');
      ++i;
      continue;
    }
    size_t n;
    char32_t r = unicode::DecodeRune(s, i, &n);
    // U+FFFD with length 1 marks an undecodable byte, written as \x to keep the byte; an encoded
    // U+FFFD is three bytes long and is escaped as a character.
    if (r == 0xFFFD && n == 1) {
      AppendHexByte(out, c);
    } else {
      AppendEscapedRune(out, r, '"');
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'');
  out.push_back('\'');
  return out;
}

std::string FormatFloat(double v, char form) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  // signbit also catches -0.0, which prints "-0".
  if (std::signbit(v)) out.push_back('-');
  std::string digits;
  int point;
  if (v == 0) {
    digits = "0";
    point = 1;
  } else {
    ShortestDigits(v, &digits, &point);
  }
  if (form == 'g') {
    // 'g' uses 'e' for exponents below -4 or from 6 up: 1e6 gives "1e+06", while 0.0001 (point -3,
    // exponent -4) gives "0.0001".
    int exp = point - 1;
    form = (exp < -4 || exp >= 6) ? 'e' : 'f';
  }
  if (form == 'e') {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    int exp = v == 0 ? 0 : point - 1;
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits.
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  // 'f'
  int nd = static_cast<int>(digits.size());
  // With digits "125": point -1 gives "0.0125", point 4 gives "1250", point 1 gives "1.25".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= nd) {
    out += digits;
    out.append(static_cast<size_t>(point - nd), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

std::string FormatNumber(double v) { return FormatFloat(v, 'g'); }

std::string FormatFixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // A negative count of decimals formats as zero decimals.
  if (decimals < 0) decimals = 0;
  return fmt::format("{:.{}f}", v, decimals);
}

// {"a", "b"} gives "[a b]"; no items give "[]".
std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

}  // namespace platform
