// Small text helpers that many features share, so each exists once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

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

// An ASCII decimal digit '0' to '9' (no other script's digits, whatever the locale).
inline bool IsASCIIDigit(char c) { return c >= '0' && c <= '9'; }

// The text with the ASCII letters A-Z lowered; every other byte as it is.
std::string LowerASCII(std::string_view s);

// ASCII white space as the C library counts it: space, tab, line feed, carriage return, form
// feed and vertical tab.
inline bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// True when some byte of `s` is an ASCII decimal digit.
bool HasASCIIDigit(std::string_view s);

// Equal when the bytes match with ASCII letters compared without case; other bytes compare as
// they are (so "É" and "é" differ).
bool EqualFoldASCII(std::string_view a, std::string_view b);

// A copy of `s` with every occurrence of `from` replaced by `to`, left to right, never
// rescanning replaced text. An empty `from` replaces nothing.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// How often `what` (non-empty) occurs in `s` without overlapping.
size_t CountOf(std::string_view s, std::string_view what);

// The pieces between the occurrences of `sep` (non-empty), empty pieces kept: "a,,b" gives
// "a", "", "b"; an empty text gives one empty piece.
std::vector<std::string> SplitOn(std::string_view s, std::string_view sep);

// The pieces of a comma-separated list, each trimmed of white space, the empty ones dropped:
// " a, ,b " gives "a", "b".
std::vector<std::string> SplitCommaList(std::string_view s);

// The runs of text between runs of Unicode white space, as views into `s`.
std::vector<std::string_view> Fields(std::string_view s);

// How many runs of text lie between runs of Unicode white space (the size of Fields, without
// building it).
size_t CountFields(std::string_view s);

// The items with `sep` between each two; an empty list gives "".
std::string Join(const std::vector<std::string>& items, std::string_view sep);

// Whether the text is one of the words, compared byte for byte.
bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> words);

// A count with its noun, singular for exactly one: Counted(1, "file", "files") is "1 file",
// Counted(3, "file", "files") "3 files", Counted(0, ...) "0 files".
std::string Counted(uint64_t n, std::string_view singular, std::string_view plural);

// The text followed by spaces up to `width` code points; a longer text is returned unchanged.
std::string PadRight(const std::string& s, size_t width);

// The decimal number at the start of the text after ASCII white space (IsASCIISpace): an
// optional sign, digits with at most one point,
// an optional exponent ("98.6 F" gives 98.6, "1e3x" 1000). 0 when no digit reads; hexadecimal
// forms and the words inf and nan are not numbers here.
double LeadingNumber(std::string_view s);

// Appends v as little-endian bytes, the byte order of ZIP records and little-endian TIFF headers.
void AppendLE16(std::string& out, uint16_t v);
void AppendLE32(std::string& out, uint32_t v);

}  // namespace platform
