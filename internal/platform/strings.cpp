#include "internal/platform/strings.h"

#include "internal/platform/unicode.h"

namespace platform {

std::string Trimmed(std::string_view s) { return std::string(unicode::TrimSpace(s)); }

std::string Lower(std::string_view s) { return unicode::ToLower(s); }

void EraseAll(std::string& s, std::string_view what) {
  if (what.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(what, pos)) != std::string::npos) s.erase(pos, what.size());
}

}  // namespace platform
