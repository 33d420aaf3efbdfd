// What a file's own bytes say it is, for the files no reader of ours reads: an empty file, a web
// page saved under a document's name, a Word file locked with a password or an old Office file,
// a HEIC photo, a workbook, text under a picture's name, a PDF cut short. The kind is told by
// the leading bytes (and, for a container, by the names inside it), never by the file's name;
// the name only chooses the word for what the file is not ("not a PDF"). Each kind has one
// sentence that names it and says what to do, and the router and heal both say it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace tools::extract {

enum class unreadKind {
  kEmpty,          // 0 bytes under the name of a PDF, a Word file or a picture
  kWebPage,        // HTML under the name of a PDF, a Word file or a picture
  kLockedOffice,   // an Office file saved with a password (an encrypted package in an OLE container)
  kOldWord,        // a Word 97-2003 document (.doc)
  kOldExcel,       // an Excel 97-2003 workbook (.xls)
  kOldPowerPoint,  // a PowerPoint 97-2003 file (.ppt)
  kOLE,            // another OLE container: a locked or an old Office file
  kHEIC,           // a HEIC/HEIF photo (a phone's camera)
  kAVIF,           // an AVIF picture
  kWebP,           // a WebP picture
  kWorkbook,       // an Excel workbook (.xlsx)
  kSlides,         // a PowerPoint file (.pptx)
  kTextAsPicture,  // text under a picture's name
};

struct unreadFile {
  unreadKind kind;
  // The sentence for the user, and the error kind that decides the status of a parse.
  platform::Error error;
};

inline constexpr std::string_view kFileIsEmpty = "the file is empty (0 bytes): copy or download it again";
inline constexpr std::string_view kHEICNotRead = "HEIC photos are not read: save it as JPEG";

// The kind of the file at `path` when no reader reads it, told from `head` (its first bytes, at
// least the first kilobyte when the file is that long) and, for an OLE or ZIP container, from the
// names of its parts. Nothing for a file a reader reads (or may read: a damaged PDF is left to the
// PDF reader, which keeps what it can). The sentences:
//   empty        kFileIsEmpty (kind kNoText), for a document's or a picture's name
//   web page     "this file is a web page, not a PDF: download it again from the site" ("not a Word
//                file", "not a picture" by the name; kind kInvalid)
//   locked       "this Word file is locked with a password: save a copy without the password in
//                Word, and read that" (kind kLocked)
//   old .doc     "this is an old Word file (.doc): save it as .docx in Word, and read that"
//   HEIC         kHEICNotRead
//   text named as a picture: "this file holds text, not a picture: rename it to .txt to read its
//                text"
// More than 90 % of the bytes are text bytes (tab, line feed, carriage return, 0x20 to 0x7E, or any
// byte from 0x80 up); false for no bytes.
bool isProbablyText(std::string_view data);

std::optional<unreadFile> unreadFileKind(const std::string& path, std::string_view head);

// Whether the bytes of the PDF at `path` say it was cut short: a web-optimized file whose first
// dictionary gives a length (/L) beyond the file's end. Asked after the PDF reader failed: a cut
// file it could partly read keeps its pages.
bool pdfEndsEarly(const std::string& path, std::string_view head);

}  // namespace tools::extract
