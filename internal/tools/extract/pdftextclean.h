// Cleaning of text taken from a PDF's text layer: UTF-8 that was decoded as Latin-1 repaired,
// undecodable symbols dropped and counted, drop capitals re-joined, blanks tidied; plus the
// ligature replacement and the letter-spacing collapse used by the Markdown export.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/tools/base/warning.h"

namespace tools::extract {

// The cleaned text and its warnings: "some symbols in this PDF couldn't be read as text (N)"
// when N > 0 symbols were dropped, else none.
// (kind kSymbolsUnread, count N).
std::pair<std::string, std::vector<base::Warning>> CleanPDFExtractedText(std::string_view text);

// The text without U+FFFD and without bytes that are not valid UTF-8; each adds 1 to *counter.
std::string stripReplacementChars(std::string_view text, int* counter);

// Mojibake undone: the six known sequences first; else, for a text of characters up to U+00FF
// holding "â", the code points taken as bytes when they form UTF-8 that reads better.
std::string repairUTF8ReadAsLatin1(std::string_view text);

// Whether the candidate has fewer "â" and "€" than the source, or holds a non-ASCII Latin letter.
bool looksMoreReadable(std::string_view candidate, std::string_view source);

// The seven ligature characters U+FB00..U+FB06 spelled out.
std::string replaceLigatures(std::string_view text);

// "H E L L O world" -> "HELLO world" when at least 35% of 3+ fields are single characters;
// else the text unchanged. Line breaks are not kept when it rewrites.
std::string collapseLetterSpacedWords(std::string_view text);

}  // namespace tools::extract
