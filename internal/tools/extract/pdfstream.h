// Bytes of PDF streams for the picture readers: the filter name, the raw (decrypted) bytes under
// a length cap, the reader's own decoded bytes, and zlib inflation with its partial output kept.
//
//   auto bytes = tools::extract::pdfStreamBytes(image);   // JPEG stays JPEG, Flate is inflated once
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "pdf/read.h"

namespace tools::extract {

// The largest raw stream read (64 MiB).
inline constexpr int64_t kMaxRawStreamBytes = 67108864;
// The largest decoded image data accepted (inflated, or through the reader's filters).
inline constexpr int64_t kMaxInflatedBytes = int64_t{1} << 30;

// The `Filter` name, or the first name of a `Filter` array; empty otherwise.
std::string pdfFilterName(const pdf::Value& v);

// Bytes a caller may keep as a file: stored bytes for no filter and Identity, raw bytes for
// DCTDecode and CCITTFaxDecode, raw bytes inflated once for FlateDecode (a broken zlib header
// gives the raw bytes). Fails with "not a stream" or "unsupported stream filter %q". Never throws.
platform::Result<std::string> pdfStreamBytes(const pdf::Value& v);

// The raw bytes (decrypted, not decoded) when `Length` is 1 to 67,108,864; otherwise (or for a
// value that is not a stream) "bad stream length". Never throws.
platform::Result<std::string> pdfRawStreamBytes(const pdf::Value& v);

// The stream decoded by the reader's own filter chain; a failure while setting the chain up is
// returned as the error ("stream not present" for a value that is not a stream). Never throws.
platform::Result<std::string> readAllPDFStream(const pdf::Value& v);

// zlib decompression of the whole input. A header that cannot be read returns the input
// unchanged and OK; a stream that breaks off returns the bytes so far and sets *st. Output
// beyond kMaxInflatedBytes stops with an error as it reaches the cap.
std::string inflateStream(std::string_view data, platform::Status* st);
// The first `limit` bytes of the inflated input (all of them when fewer): what lies beyond is
// never decompressed, and data that go on past the limit are no error. A header that cannot be
// read gives the input's first `limit` bytes; a break before the limit sets *st.
std::string inflateStreamPrefix(std::string_view data, size_t limit, platform::Status* st);

// The first `limit` bytes of readAllPDFStream: the reader's filter chain runs only that far.
platform::Result<std::string> readPDFStreamPrefix(const pdf::Value& v, size_t limit);
// The first `n` bytes of pdfStreamBytes, with its errors, inflating no further: enough to tell
// a JPEG or PNG file from sample data without decompressing the whole picture.
platform::Result<std::string> pdfStreamHead(const pdf::Value& v, size_t n);

}  // namespace tools::extract
