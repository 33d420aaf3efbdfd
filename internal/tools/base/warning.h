// What a reader says went wrong or left out, as a record: its kind, the page it is about and the
// pages it counts, beside the sentence a user reads. Callers decide on the fields (how many pages
// a reading lacks, whether a note is a warning) and print the sentence; none of them reads a
// count or a decision back out of the words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace tools::base {

enum class WarningKind {
  kOther,           // said to the user; nothing is decided on it
  kPagesRead,       // how many pages were read ("3 pages read by OCR"): a note, not a fault
  kPageNotRead,     // a page whose text the answer lacks; `detail` says why when it was worded so
  kPictureNotRead,  // a page OCR had a picture of and could not read (or had no picture of)
  kPageBlank,       // a page read and found to hold no text: no page lost
  kPagesLeftOut,    // `count` pages of `of` a cap or a budget left out
  kPageReadByOCR,   // a page the text layer failed and OCR read: no page lost
  kStreamRepaired,  // a stream read whole past a wrong length: nothing lost
  kStopped,         // the reading stopped before the end of the document
  kSymbolsUnread,   // `count` symbols of the text layer could not be read as text
};

struct Warning {
  WarningKind kind = WarningKind::kOther;
  int64_t page = 0;    // the page it is about, counting from 1; 0 when it is about no one page
  int64_t count = 0;   // the pages it counts (kPagesLeftOut)
  int64_t of = 0;      // the pages of the document, when it names them
  std::string detail;  // what was said of the page after its number (the why of kPageNotRead)
  std::string text;    // the sentence as it is printed, without the file's path

  // The pages whose text the answer lacks because of this.
  int64_t PagesLost() const;
};

// The sentence, for messages of tests and logs.
std::ostream& operator<<(std::ostream& out, const Warning& w);

// A warning that is only said.
Warning Said(std::string text);
// "page N could not be read: <why>" (kPageNotRead).
Warning PageNotRead(int64_t page, std::string why);

// The sentences, in order.
std::vector<std::string> WarningTexts(const std::vector<Warning>& warnings);
// The pages the warnings say the answer lacks, summed.
int64_t PagesLost(const std::vector<Warning>& warnings);
// The first warning of each sentence, in order; empty sentences dropped.
std::vector<Warning> DedupeWarnings(std::vector<Warning> warnings);
// Whether one of the warnings is of `kind`.
bool AnyOfKind(const std::vector<Warning>& warnings, WarningKind kind);

// Where one page's text lies in a text that holds several: bytes [begin, end).
struct PageSpan {
  size_t begin = 0;
  size_t end = 0;
  bool operator==(const PageSpan&) const = default;
};

}  // namespace tools::base
