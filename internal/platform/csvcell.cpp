/*
 * Guards CSV cells so a spreadsheet will not run them as formulas. GuardCSVCell looks only at the
 * first character, and for a leading "-" asks isNegativeNumber whether the text is a plain amount.
 * Text that is risky comes back with a "'" in front.
 */
#include "internal/platform/csvcell.h"

namespace platform {

namespace {

// "-", an optional currency sign, then digits with "," and "." between them: a negative amount
// ("-12.50", "-$1,450.00"), not a formula.
bool isNegativeNumber(std::string_view s) {
  if (s.size() < 2 || s[0] != '-') return false;
  size_t start = 1;
  for (std::string_view sign : {"$", "\u20ac", "\u00a3", "\u00a5", "\u20b9"}) {
    if (s.substr(1, sign.size()) == sign) {
      start += sign.size();
      break;
    }
  }
  // A currency sign is matched by its UTF-8 bytes right after the "-". A text with nothing after
  // the sign, such as "-$", ends here and is treated as risky.
  if (start >= s.size()) return false;
  bool digit = false;
  for (size_t i = start; i < s.size(); i++) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != ',' && c != '.') {
      return false;
    }
  }
  return digit && s.back() >= '0' && s.back() <= '9';
}

}  // namespace

std::string GuardCSVCell(std::string_view text) {
  if (text.empty()) return std::string();
  char c = text[0];
  bool risky =
      c == '=' || c == '+' || c == '@' || c == '\t' || c == '\r' || (c == '-' && !isNegativeNumber(text));
  if (!risky) return std::string(text);
  std::string out = "'";
  out += text;
  return out;
}

}  // namespace platform
