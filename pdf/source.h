// Inside the PDF reader only: the byte sources under a document. The file (or bytes in memory)
// is read at given offsets; a section of it (a cross-reference section, an object, a stream's
// stored bytes) is read front to back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pdf/read.h"

namespace pdf {

// The open file `fd` (closed with the source) of the given path, for messages.
std::shared_ptr<const ReaderAt> fileReaderAt(int fd, std::string path);

// The bytes of `src` from `off`, `length` of them (to `end` when length < 0, and never past
// `end`). A negative offset fails the first read.
std::unique_ptr<ByteReader> sectionReader(const ReaderAt* src, int64_t off, int64_t length, int64_t end);

// A reader whose every read fails with `err`.
std::unique_ptr<ByteReader> errorReader(platform::Error err);

}  // namespace pdf
