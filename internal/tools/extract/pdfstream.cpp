// Stream bytes for the picture readers.
#include "internal/tools/extract/pdfstream.h"

#include <fmt/format.h>

#include "internal/platform/strfmt.h"
#include "pdf/flate.h"
#include "pdf/lex.h"

namespace tools::extract {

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

std::string inflateStream(std::string_view data, platform::Status* st) {
  *st = platform::OkStatus();
  // Data that do not start as zlib data are kept as they are.
  if (!pdf::checkZlibHeader(data).ok()) return std::string(data);
  pdf::Inflater z;
  if (!z.ok()) {
    *st = platform::Error("zlib: cannot start decompression");
    return std::string(data);
  }
  z.feed(data);
  std::string out;
  char buf[65536];
  while (true) {
    pdf::Inflater::Outcome how;
    out.append(buf, z.inflate(buf, sizeof buf, &how));
    if (static_cast<int64_t>(out.size()) > kMaxInflatedBytes) {
      out.resize(static_cast<size_t>(kMaxInflatedBytes));
      *st = platform::Error(fmt::format("inflated data exceeds {} bytes", kMaxInflatedBytes));
      break;
    }
    if (how == pdf::Inflater::Outcome::kEnd) break;
    if (how == pdf::Inflater::Outcome::kMore) continue;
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
    if (raw->empty()) return std::string();
    platform::Status st;
    std::string out = inflateStream(*raw, &st);
    if (!st.ok()) return st.error();
    return out;
  }
  return platform::Error("unsupported stream filter " + platform::Quote(name));
}

}  // namespace tools::extract
