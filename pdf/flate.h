// Flate (zlib, RFC 1950) decompression, written once for every reader of PDF data: the stream
// filters of this library, which inflate as their caller reads, and the picture readers, which
// inflate a whole image stream at once. Each drives an Inflater in its own loop and words the
// outcome its own way.
//
//   if (!pdf::checkZlibHeader(data).ok()) ...;   // not zlib data
//   pdf::Inflater z;
//   z.feed(data);
//   pdf::Inflater::Outcome how;
//   size_t n = z.inflate(buf, sizeof buf, &how);  // kMore: call again; kEnd: done
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

struct z_stream_s;

namespace pdf {

// OK when the data begin with a zlib header we inflate: deflate with a window of at most 32 KiB,
// a valid check value and no preset dictionary. Otherwise "zlib: invalid header" (fewer than two
// bytes included) or "zlib: invalid dictionary".
platform::Status checkZlibHeader(std::string_view data);

// One zlib stream being decompressed, header and Adler-32 check included. Not copyable.
class Inflater {
 public:
  // Why a call to inflate stopped.
  enum class Outcome {
    kMore,         // it made progress and may make more: call again (feed first when pending() is 0)
    kEnd,          // the stream ended and its check value matched
    kStalled,      // nothing more comes of the input given: more input is needed
    kBadChecksum,  // the data decompressed but the Adler-32 check value differs
    kCorrupt,      // any other fault: bad deflate data, a preset dictionary, no memory
  };

  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // False when the decompressor could not be set up; nothing else may be called then.
  bool ok() const { return ok_; }
  // The next input. The bytes must stay valid until pending() is 0 or the inflater goes.
  void feed(std::string_view in);
  // Fed bytes not yet consumed.
  size_t pending() const { return left_; }
  // Decompresses into out[0, n) and returns the bytes written; *how says why it stopped.
  size_t inflate(char* out, size_t n, Outcome* how);
  // Input bytes consumed so far, header included.
  uint64_t consumed() const;
  // The decompressor's text for the last fault ("incorrect data check", "invalid block type");
  // "invalid data" when it gave none.
  std::string message() const;

 private:
  std::unique_ptr<z_stream_s> zs_;
  bool ok_ = false;
  const char* next_ = nullptr;
  size_t left_ = 0;
};

}  // namespace pdf
