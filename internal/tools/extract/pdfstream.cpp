// Stream bytes for the picture readers.
#include "internal/tools/extract/pdfstream.h"

#include <fmt/format.h>
#include <zlib.h>

#include "internal/platform/strfmt.h"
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

namespace {

// Whether the two bytes form a zlib header we inflate: deflate, a window of at most 32 KiB, a
// valid check value and no preset dictionary (data that starts otherwise is kept as it is).
bool zlibHeaderOK(std::string_view data) {
  if (data.size() < 2) return false;
  unsigned cmf = static_cast<unsigned char>(data[0]);
  unsigned flg = static_cast<unsigned char>(data[1]);
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7) return false;
  if (((cmf << 8) | flg) % 31 != 0) return false;
  if (flg & 0x20) return false;
  return true;
}

}  // namespace

std::string inflateStream(std::string_view data, platform::Status* st) {
  *st = platform::OkStatus();
  if (!zlibHeaderOK(data)) return std::string(data);
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) {
    *st = platform::Error("zlib: cannot start decompression");
    return std::string(data);
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof buf - zs.avail_out;
    out.append(buf, got);
    if (static_cast<int64_t>(out.size()) > kMaxInflatedBytes) {
      out.resize(static_cast<size_t>(kMaxInflatedBytes));
      *st = platform::Error(fmt::format("inflated data exceeds {} bytes", kMaxInflatedBytes));
      break;
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      *st = platform::Error("unexpected EOF");
      break;
    }
    if (rc == Z_DATA_ERROR && zs.msg != nullptr && std::string_view(zs.msg) == "incorrect data check") {
      *st = platform::Error("zlib: invalid checksum");
    } else {
      *st = platform::Error(fmt::format("flate: corrupt input before offset {}", zs.total_in));
    }
    break;
  }
  inflateEnd(&zs);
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
