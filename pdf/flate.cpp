// Flate decompression through zlib.
#include "pdf/flate.h"

#include <zlib.h>

#include <algorithm>

namespace pdf {

// Example: "\x78\x9c" passes because its low nibble 8 is deflate, its high nibble 7 is a 32 KiB
// window, and 0x789c = 30876 = 31 × 996.
platform::Status checkZlibHeader(std::string_view data) {
  if (data.size() < 2) return platform::Error("zlib: invalid header");
  unsigned cmf = static_cast<unsigned char>(data[0]);
  unsigned flg = static_cast<unsigned char>(data[1]);
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0) {
    return platform::Error("zlib: invalid header");
  }
  // Bit 0x20 of the flag byte asks for a preset dictionary. It is tested after the check value, so
  // a bad header reports "invalid header" first.
  if (flg & 0x20) return platform::Error("zlib: invalid dictionary");
  return platform::OkStatus();
}

// ok_ records whether inflateInit succeeded, and the destructor calls inflateEnd only in that
// case.
Inflater::Inflater() : zs_(std::make_unique<z_stream>()) { ok_ = inflateInit(zs_.get()) == Z_OK; }

Inflater::~Inflater() {
  if (ok_) inflateEnd(zs_.get());
}

uint64_t Inflater::consumed() const { return zs_->total_in; }

std::string Inflater::message() const { return zs_->msg != nullptr ? zs_->msg : "invalid data"; }

// Only the pointer and size are kept, not the bytes. A new feed drops any bytes from the last one
// that were not yet consumed.
void Inflater::feed(std::string_view in) {
  next_ = in.data();
  left_ = in.size();
}

size_t Inflater::inflate(char* out, size_t n, Outcome* how) {
  // zlib counts in 32 bits: hand it at most 1 GiB of either side per call.
  constexpr size_t kStep = size_t{1} << 30;
  zs_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next_));
  zs_->avail_in = static_cast<uInt>(std::min(left_, kStep));
  zs_->next_out = reinterpret_cast<Bytef*>(out);
  zs_->avail_out = static_cast<uInt>(std::min(n, kStep));
  uInt inBefore = zs_->avail_in, outBefore = zs_->avail_out;
  int rc = ::inflate(zs_.get(), Z_NO_FLUSH);
  // Consumption is measured from the drop in avail_in. Input held back by kStep stays in left_ for
  // the next call.
  size_t used = inBefore - zs_->avail_in;
  next_ += used;
  left_ -= used;
  switch (rc) {
    case Z_OK:
      *how = Outcome::kMore;
      break;
    case Z_STREAM_END:
      *how = Outcome::kEnd;
      break;
    // zlib returns Z_BUF_ERROR when it can make no progress with the input and room it was given.
    case Z_BUF_ERROR:
      *how = Outcome::kStalled;
      break;
    // zlib reports a bad checksum and corrupt deflate data with the same code, so only its message
    // text tells the two apart.
    case Z_DATA_ERROR:
      *how = message() == "incorrect data check" ? Outcome::kBadChecksum : Outcome::kCorrupt;
      break;
    default:
      *how = Outcome::kCorrupt;
      break;
  }
  return outBefore - zs_->avail_out;
}

}  // namespace pdf
