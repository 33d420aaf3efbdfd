// Stream bytes for the picture readers.
#include "internal/tools/extract/pdfstream.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/platform/strfmt.h"
#include "pdf/flate.h"
#include "pdf/lex.h"

namespace tools::extract {

// Any pdf::Failure thrown while looking up Filter or its first element is caught, so a malformed
// entry reads as no filter and the callers fall back to the reader's own decoding. For an array
// only the first name counts: [/FlateDecode /DCTDecode] gives "FlateDecode".
std::string pdfFilterName(const pdf::Value& v) {
  try {
    pdf::Value f = v.Key("Filter");
    if (f.Kind() == pdf::KindName) return f.Name();
    if (f.Kind() == pdf::KindArray && f.Len() > 0) {
      pdf::Value first = f.Index(0);
      if (first.Kind() == pdf::KindName) return first.Name();
    }
  } catch (const pdf::Failure&) {
  }
  return "";
}

// Length must be an integer from 1 to kMaxRawStreamBytes before any byte is read, so zero,
// negative or oversized lengths fail early. The read itself is capped at kMaxRawStreamBytes, not
// at n. A thrown pdf::Failure becomes the returned error.
platform::Result<std::string> pdfRawStreamBytes(const pdf::Value& v) {
  try {
    if (v.Kind() != pdf::KindStream) return platform::Error("bad stream length");
    pdf::Value len = v.Key("Length");
    if (len.Kind() != pdf::KindInteger) return platform::Error("bad stream length");
    int64_t n = len.Int64();
    if (n < 1 || n > kMaxRawStreamBytes) return platform::Error("bad stream length");
    platform::Status st;
    std::string raw = v.RawBytes(kMaxRawStreamBytes, &st);
    if (!st.ok()) return st.error();
    return raw;
  } catch (const pdf::Failure& f) {
    return f.error();
  }
}

// The reader's filter chain decodes the stream, with kMaxInflatedBytes passed to readAll as the
// bound. A failure either in the status or thrown while building the reader is returned, and the
// partial output is dropped.
platform::Result<std::string> readAllPDFStream(const pdf::Value& v) {
  try {
    std::unique_ptr<pdf::ByteReader> r = v.Reader();
    platform::Status st;
    std::string out = pdf::readAll(*r, &st, kMaxInflatedBytes);
    if (!st.ok()) return st.error();
    return out;
  } catch (const pdf::Failure& f) {
    return f.error();
  }
}

namespace {

// zlib decompression of at most `limit` bytes. The output grows as the data do, never past the
// limit, so a stream that inflates without end costs the limit and no more. When the data go on
// past it, *more is set (or, without `more`, *st says so) and nothing beyond is decompressed.
std::string inflateUpTo(std::string_view data, size_t limit, platform::Status* st, bool* more) {
  *st = platform::OkStatus();
  if (more != nullptr) *more = false;
  // Data that do not start as zlib data are kept as they are.
  if (!pdf::checkZlibHeader(data).ok()) return std::string(data.substr(0, std::min(data.size(), limit)));
  pdf::Inflater z;
  if (!z.ok()) {
    *st = platform::Error("zlib: cannot start decompression");
    return std::string(data.substr(0, std::min(data.size(), limit)));
  }
  z.feed(data);
  std::string out;
  char buf[65536];
  while (true) {
    pdf::Inflater::Outcome how;
    // Room is what is left under the limit, capped by the buffer. With a limit of 100000 and 65536
    // bytes already out, room is 34464, so this pass fills exactly to the limit and the next pass
    // probes.
    size_t room = std::min(sizeof buf, limit - out.size());
    if (room == 0) {
      // At the limit: one more byte tells whether the data end here.
      char probe;
      // If the probe yields nothing, control falls to the outcome checks. There kEnd means the
      // data ended exactly at the limit, which is no error.
      size_t k = z.inflate(&probe, 1, &how);
      if (k > 0) {
        if (more != nullptr) {
          *more = true;
        } else {
          *st = platform::Error(fmt::format("inflated data exceeds {} bytes", limit));
        }
        break;
      }
    } else {
      size_t k = z.inflate(buf, room, &how);
      // Capacity doubles but is clamped to the limit. With capacity 65536 and 65536 more bytes it
      // reserves min(limit, 131072), so memory never grows past the limit.
      if (out.size() + k > out.capacity())
        out.reserve(std::min(limit, std::max(2 * out.capacity(), out.size() + k)));
      out.append(buf, k);
    }
    if (how == pdf::Inflater::Outcome::kEnd) break;
    if (how == pdf::Inflater::Outcome::kMore) continue;
    // Only a stall with nothing pending is an unexpected EOF. Any other outcome, including a stall
    // with pending data, is reported as corrupt input at the consumed offset. The partial output
    // is still returned with the error.
    if (how == pdf::Inflater::Outcome::kStalled && z.pending() == 0) {
      *st = platform::Error("unexpected EOF");
    } else if (how == pdf::Inflater::Outcome::kBadChecksum) {
      *st = platform::Error("zlib: invalid checksum");
    } else {
      *st = platform::Error(fmt::format("flate: corrupt input before offset {}", z.consumed()));
    }
    break;
  }
  return out;
}

}  // namespace

// No `more` flag is passed, so output that would run past kMaxInflatedBytes sets an error in *st.
std::string inflateStream(std::string_view data, platform::Status* st) {
  return inflateUpTo(data, static_cast<size_t>(kMaxInflatedBytes), st, nullptr);
}

// The `more` flag is discarded, so data beyond the limit are not an error; *st reports only real
// failures.
std::string inflateStreamPrefix(std::string_view data, size_t limit, platform::Status* st) {
  bool more = false;
  return inflateUpTo(data, limit, st, &more);
}

// Each read asks for no more than the room left, so the result never exceeds limit. Bytes from a
// read are appended before its status is checked. An EOF ends the loop and keeps them, while any
// other error drops them. A zero-byte read also ends the loop, so it cannot spin.
platform::Result<std::string> readPDFStreamPrefix(const pdf::Value& v, size_t limit) {
  try {
    std::unique_ptr<pdf::ByteReader> r = v.Reader();
    std::string out;
    char chunk[65536];
    while (out.size() < limit) {
      platform::Status s;
      size_t k = r->Read(chunk, std::min(sizeof chunk, limit - out.size()), &s);
      if (out.size() + k > out.capacity())
        out.reserve(std::min(limit, std::max(2 * out.capacity(), out.size() + k)));
      out.append(chunk, k);
      if (!s.ok()) {
        if (s.error().kind() != platform::ErrorKind::kEOF) return s.error();
        break;
      }
      if (k == 0) break;
    }
    return out;
  } catch (const pdf::Failure& f) {
    return f.error();
  }
}

platform::Result<std::string> pdfStreamHead(const pdf::Value& v, size_t n) {
  if (v.Kind() != pdf::KindStream) return platform::Error("not a stream");
  std::string name = pdfFilterName(v);
  if (name.empty()) return readPDFStreamPrefix(v, n);
  auto cut = [n](std::string s) {
    if (s.size() > n) s.resize(n);
    return s;
  };
  // Identity reads RawBytes directly, so unlike pdfRawStreamBytes it does not check Length.
  if (name == "Identity") {
    platform::Status st;
    std::string raw = v.RawBytes(kMaxRawStreamBytes, &st);
    if (!st.ok()) return st.error();
    return cut(std::move(raw));
  }
  // These formats are kept as stored; their whole raw stream is read and then cut to n.
  if (name == "DCTDecode" || name == "CCITTFaxDecode") {
    auto raw = pdfRawStreamBytes(v);
    if (!raw) return raw.error();
    return cut(std::move(*raw));
  }
  // The raw bytes are read in full, and only the inflation stops after n bytes.
  if (name == "FlateDecode") {
    auto raw = pdfRawStreamBytes(v);
    if (!raw) return raw.error();
    platform::Status st;
    std::string out = inflateStreamPrefix(*raw, n, &st);
    if (!st.ok()) return st.error();
    return out;
  }
  return platform::Error("unsupported stream filter " + platform::Quote(name));
}

platform::Result<std::string> pdfStreamBytes(const pdf::Value& v) {
  if (v.Kind() != pdf::KindStream) return platform::Error("not a stream");
  std::string name = pdfFilterName(v);
  if (name.empty()) return readAllPDFStream(v);
  if (name == "Identity") {
    platform::Status st;
    std::string raw = v.RawBytes(kMaxRawStreamBytes, &st);
    if (!st.ok()) return st.error();
    return raw;
  }
  if (name == "DCTDecode" || name == "CCITTFaxDecode") return pdfRawStreamBytes(v);
  if (name == "FlateDecode") {
    auto raw = pdfRawStreamBytes(v);
    if (!raw) return raw.error();
    // An empty raw result returns empty without running the inflater.
    if (raw->empty()) return std::string();
    platform::Status st;
    // When inflation fails, only the error is returned and the partial output is discarded.
    std::string out = inflateStream(*raw, &st);
    if (!st.ok()) return st.error();
    return out;
  }
  return platform::Error("unsupported stream filter " + platform::Quote(name));
}

}  // namespace tools::extract
