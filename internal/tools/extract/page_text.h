// The text envelope shared by every reader: pages joined by the page separator, the older
// separators still understood when splitting, the legacy heads that cleaning removes, and the
// text cap with its UTF-8-safe cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/tools/base/warning.h"

namespace tools::extract {

// "\n\n" 0x1E "corvalen-page" 0x1F "\n\n" (19 bytes).
inline constexpr std::string_view pageSeparator =
    "\n\n\x1e"
    "corvalen-page\x1f\n\n";

// What the `text` command prints between pages, and what reports that show the text as it
// prints give: a form feed on a line of its own.
inline constexpr std::string_view printedPageBreak = "\n\f\n";

// The cap on extracted text, in bytes; readers cut longer texts with cutUTF8 and add a suffix.
inline constexpr size_t maxOutputBytes = 20000000;

// The text unchanged when it is not longer than `limit`; else the bytes before the cut, moved
// back so that it never splits a UTF-8 character.
std::string cutUTF8(std::string_view text, size_t limit);

// Pages trimmed, empty pages dropped, joined by the page separator. With `keepEmptyPages`, an
// empty page before the last page that holds text stays as an empty page between separators, so
// each page keeps its number (splitPageTexts with keepEmptyPages reads them back); empty pages
// after the last one that holds text are still dropped.
std::string joinPageTexts(const std::vector<std::string>& pages, bool keepEmptyPages = false);
// The same, with where each page of the joined text lies (one span for each page joined).
std::string joinPageTexts(const std::vector<std::string>& pages, bool keepEmptyPages,
                          std::vector<base::PageSpan>* spans);

// Makes `text` hold only its pages (the spans, in order), each trimmed, with CR LF and CR line
// ends made LF, joined by printedPageBreak: the pages as `text` prints them. An empty page before
// the last that holds text keeps its place between page breaks; the empty pages after it are
// left out of the text (their spans stay, empty, at its end), so the text never ends in a break.
// The work is done in place (the text only shrinks) and the spans are set to the new places.
void compactPages(std::string& text, std::vector<base::PageSpan>& spans);
// The views of the spans into `text`.
std::vector<std::string_view> pageViews(std::string_view text, const std::vector<base::PageSpan>& spans);

// The page texts of a text: split at the page separator, else at the older "--- Page N ---"
// separator, else at Markdown page markers (when at least two pieces remain); else the whole
// trimmed text is the one page. An empty text has no pages. With `keepEmptyPages`, a text split
// at the page separator keeps the empty pages between separators (a page that failed, or that
// cleaned to nothing), so each page keeps its number.
std::vector<std::string> splitPageTexts(std::string_view text, bool keepEmptyPages = false);
// splitPageTexts with each page a view into `text` (which must outlive them), so that a long
// text is not copied to be split: the same pages, byte for byte.
std::vector<std::string_view> splitPageViews(std::string_view text, bool keepEmptyPages = false);

// Removes the legacy heads ("[N pages extracted]", "[N pages read by OCR]", salvage banners)
// from the start, turning them into warnings, and rewrites older page separators. Returns the
// trimmed text and the warnings. The text given as a string is worked on in place, so a long
// text is not copied.
// The heads' counts are notes (kind kPagesRead); the salvage banner is only said.
std::pair<std::string, std::vector<base::Warning>> CleanExtractionBody(std::string_view text);
std::pair<std::string, std::vector<base::Warning>> CleanExtractionBody(std::string&& text);

// The first run of decimal digits as a number; 0 when there is none.
long long parseLeadingPageCount(std::string_view head);

}  // namespace tools::extract
