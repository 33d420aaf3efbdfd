// The Unicode facts the system needs, through ICU: white space, case per code point, and safe
// cutting of UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::unicode {

// Decodes one code point at s[i]; sets *len to its byte length (1 for an invalid byte, whose
// value is then U+FFFD). i must be < s.size().
char32_t DecodeRune(std::string_view s, size_t i, size_t* len);
// Appends the UTF-8 form of r (U+FFFD for surrogates and values above U+10FFFF).
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// Invalid bytes replaced by U+FFFD, one per bad byte (as the JSON writer treats them), so the
// count of bad bytes stays visible.
std::string ToValidUTF8(std::string_view s);
// Each run of invalid bytes replaced by one `replacement` ("" drops them), for display text
// where one mark per broken stretch is enough.
std::string ToValidUTF8Runs(std::string_view s, std::string_view replacement = "\uFFFD");
size_t RuneCount(std::string_view s);

bool IsSpace(char32_t r);  // Unicode White_Space
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);   // decimal digit (Nd)
bool IsNumber(char32_t r);  // any N category
bool IsPrint(char32_t r);   // letters, marks, numbers, punctuation, symbols, ASCII space
bool IsControl(char32_t r);

// Simple per-code-point case mapping (no length-changing special cases), so byte offsets of
// ASCII text never move.
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
// The text mapped code point by code point (simple mapping); an invalid byte becomes U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Title case of each code point's simple mapping, used where a word's first letter is raised.
char32_t ToTitleRune(char32_t r);

// Leading and trailing Unicode white space removed.
std::string_view TrimSpace(std::string_view s);
// Equal ignoring case (simple case folding per code point, so "K" equals the Kelvin sign).
bool EqualFold(std::string_view a, std::string_view b);

// The longest prefix of s of at most max bytes that does not end inside a UTF-8 character.
std::string_view CutUTF8(std::string_view s, size_t max);

}  // namespace platform::unicode
