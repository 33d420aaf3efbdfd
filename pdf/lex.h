// What other folders use of the PDF reader's lowest layer: the failure the reader raises to
// its recovery points, and the byte readers that stream data comes through.
//
//   try {
//     std::unique_ptr<pdf::ByteReader> rd = image.Reader();   // pdf/read.h
//     platform::Status st;
//     std::string bytes = pdf::readAll(*rd, &st, limit);
//   } catch (const pdf::Failure& f) { ...f.error()... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "internal/platform/error.h"

namespace pdf {

// A failure raised inside the reader. It carries either an error value (plain() false) or a
// plain text (plain() true); recovery points treat the two differently (the document open puts
// "malformed PDF: " before a plain text).
class Failure : public std::exception {
 public:
  Failure(platform::Error err, bool plain) : err_(std::move(err)), plain_(plain) {}
  const platform::Error& error() const { return err_; }
  bool plain() const { return plain_; }
  const char* what() const noexcept override { return err_.message().c_str(); }

 private:
  platform::Error err_;
  bool plain_;
};

// A sequential byte source: Read fills at most n bytes and returns the count; at end of data
// or on failure it sets *st (an error of kind "eof" at the normal end). A count above zero may
// come together with an error. Implementations never throw.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual size_t Read(char* p, size_t n, platform::Status* st) = 0;
};

// Everything up to end of data, at most `limit` bytes when limit > 0 (more is an error
// "data exceeds %d bytes"); *st holds the first error other than end of data.
std::string readAll(ByteReader& r, platform::Status* st, int64_t limit = 0);

}  // namespace pdf
