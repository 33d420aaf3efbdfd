/*
 * Rebuilds the name character by character, replacing reserved signs and dropping control ones,
 * then trims it and falls back to "document".
 */
#include "internal/tools/base/output_name.h"

#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"

namespace tools::base {

namespace {}  // namespace

std::string sanitizeOutputName(std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    size_t len = 1;
    char32_t r = platform::unicode::DecodeRune(name, i, &len);
    // Advances at least one byte, so the loop always ends.
    if (len == 0) len = 1;
    i += len;
    switch (r) {
      case '/':
      case '\\':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        out += '_';
        continue;
      default:
        break;
    }
    // Control characters vanish rather than becoming "_": "a\tb" gives "ab".
    if (r < 0x20 || r == 0x7F) continue;
    platform::unicode::AppendRune(out, r);
  }
  std::string t = platform::Trimmed(out);
  if (t.empty() || t == "." || t == "..") return "document";
  return t;
}

}  // namespace tools::base
