#include "internal/tools/ledger/keywords.h"

#include "internal/platform/unicode.h"

namespace tools::ledger {
namespace {

namespace uc = platform::unicode;

bool wordRune(char32_t r) { return uc::IsLetter(r) || uc::IsNumber(r); }

// Whether the character that ends just before `at` is a letter or digit. A UTF-8 character is
// at most four bytes: step back over continuation bytes to its start.
bool wordBefore(std::string_view s, size_t at) {
  if (at == 0) return false;
  size_t start = at - 1;
  for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; k++) start--;
  size_t len = 0;
  return wordRune(uc::DecodeRune(s, start, &len));
}

bool wordAt(std::string_view s, size_t at) {
  if (at >= s.size()) return false;
  size_t len = 0;
  return wordRune(uc::DecodeRune(s, at, &len));
}

}  // namespace

Keyword prepareKeyword(std::string_view written) {
  Keyword k;
  k.text = uc::ToLower(uc::TrimSpace(written));
  if (!k.text.empty() && k.text.back() == '*') {
    k.text.pop_back();
    k.stem = true;
  }
  return k;
}

bool findKeyword(std::string_view lower, const Keyword& k) {
  const std::string& w = k.text;
  if (w.empty()) return false;
  for (size_t pos = lower.find(w); pos != std::string_view::npos; pos = lower.find(w, pos + 1)) {
    if (wordBefore(lower, pos)) continue;
    if (k.stem) return true;
    size_t end = pos + w.size();
    if (!wordAt(lower, end)) return true;
    // A plural: "s" or "es" and then the word ends.
    if (lower[end] == 's' && !wordAt(lower, end + 1)) return true;
    if (lower[end] == 'e' && end + 1 < lower.size() && lower[end + 1] == 's' && !wordAt(lower, end + 2))
      return true;
  }
  return false;
}

}  // namespace tools::ledger
