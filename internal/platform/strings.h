// Small text helpers that many features share, so each exists once.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The text without its leading and trailing white space (Unicode white space), as a copy.
std::string Trimmed(std::string_view s);

// The text in lower case, code point by code point (an invalid byte becomes U+FFFD).
std::string Lower(std::string_view s);

inline bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Removes every occurrence of `what` (non-empty) from `s`.
void EraseAll(std::string& s, std::string_view what);

}  // namespace platform
