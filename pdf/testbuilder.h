// A small PDF writer for tests: objects, streams (optionally Flate), object streams, classic
// tables or cross-reference streams (optionally PNG-Up predicted), and incremental updates.
//
//   pdf::testing::PdfBuilder b;
//   b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
//   b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
//   b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>");
//   b.stream(4, "", "BT /F1 12 Tf (Hello) Tj ET", /*flate=*/true);
//   std::string file = b.finishTable("/Root 1 0 R");     // or finishStream(9, "/Root 1 0 R")
//
// Calling obj/stream again after a finish and finishing once more appends an incremental update
// whose section points back to the previous one with /Prev. Test-only: no checks on the input.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pdf::testing {

// zlib-format (RFC 1950) compression of the bytes.
inline std::string flate(const std::string& data) {
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 9);
  out.resize(n);
  return out;
}

// zlib-format data that inflates to `prefix` followed by `fillBytes` bytes of `fill`, made
// without ever holding the inflated bytes: one self-contained deflate block of a MiB of the
// fill is repeated. Flate it again (flate(...)) for a stream of many gigabytes in a few
// kilobytes, read with /Filter [/FlateDecode /FlateDecode].
inline std::string flateFilled(const std::string& prefix, char fill, uint64_t fillBytes) {
  auto rawDeflate = [](const std::string& in) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FULL_FLUSH);  // byte-aligned, and no reference back past its own start
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
  };
  constexpr uint64_t kChunk = uint64_t{1} << 20;
  const std::string chunk(kChunk, fill);
  const std::string block = rawDeflate(chunk);
  std::string out = "\x78\xda" + rawDeflate(prefix);
  uLong sum = adler32(1, reinterpret_cast<const Bytef*>(prefix.data()), static_cast<uInt>(prefix.size()));
  const uLong chunkSum = adler32(1, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(kChunk));
  for (uint64_t left = fillBytes; left > 0;) {
    if (left >= kChunk) {
      out += block;
      sum = adler32_combine(sum, chunkSum, static_cast<z_off_t>(kChunk));
      left -= kChunk;
    } else {
      std::string tail(static_cast<size_t>(left), fill);
      out += rawDeflate(tail);
      sum = adler32_combine(sum,
                            adler32(1, reinterpret_cast<const Bytef*>(tail.data()), static_cast<uInt>(left)),
                            static_cast<z_off_t>(left));
      left = 0;
    }
  }
  out += std::string("\x03\x00", 2);  // the final block, empty
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((sum >> s) & 0xFF));
  return out;
}

// PNG-Up (type 2) rows of `columns` bytes: each byte minus the byte above it.
inline std::string pngUp(const std::string& data, size_t columns) {
  std::string out;
  std::string prev(columns, '\0');
  for (size_t i = 0; i < data.size(); i += columns) {
    out.push_back('\x02');
    for (size_t j = 0; j < columns; j++) {
      char c = i + j < data.size() ? data[i + j] : '\0';
      out.push_back(static_cast<char>(static_cast<unsigned char>(c) - static_cast<unsigned char>(prev[j])));
      prev[j] = c;
    }
  }
  return out;
}

class PdfBuilder {
 public:
  explicit PdfBuilder(std::string header = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n") : out_(std::move(header)) {}

  // The bytes written so far.
  std::string& bytes() { return out_; }
  int64_t offset() const { return static_cast<int64_t>(out_.size()); }

  // "num gen obj\nbody\nendobj\n" at the current end; recorded for the next section.
  PdfBuilder& obj(uint32_t num, const std::string& body, uint16_t gen = 0) {
    section_[num] = entry{1, offset(), gen, 0};
    out_ += std::to_string(num) + " " + std::to_string(gen) + " obj\n" + body + "\nendobj\n";
    return *this;
  }

  // A stream object: `entries` (dictionary entries; a Length among them overrides the true one)
  // and the data, compressed with /Filter /FlateDecode when flate is set.
  PdfBuilder& stream(uint32_t num, const std::string& entries, const std::string& data, bool flate = false,
                     uint16_t gen = 0) {
    std::string d = flate ? pdf::testing::flate(data) : data;
    std::string e = entries;
    if (flate) e += " /Filter /FlateDecode";
    section_[num] = entry{1, offset(), gen, 0};
    // Length comes first so that a Length among the caller's entries wins.
    out_ += std::to_string(num) + " " + std::to_string(gen) + " obj\n<< /Length " + std::to_string(d.size()) +
            " " + e + " >>\nstream\n" + d + "\nendstream\nendobj\n";
    return *this;
  }

  // An object stream holding the given (number, body) objects; they are recorded as type-2
  // entries, so the section must be finished with finishStream.
  PdfBuilder& objStm(uint32_t num, const std::vector<std::pair<uint32_t, std::string>>& objs,
                     bool flate = true, const std::string& extra = "") {
    std::string head, body;
    for (size_t i = 0; i < objs.size(); i++) {
      head += std::to_string(objs[i].first) + " " + std::to_string(body.size()) + " ";
      body += objs[i].second + "\n";
      section_[objs[i].first] = entry{2, static_cast<int64_t>(num), 0, static_cast<int64_t>(i)};
    }
    head += "\n";
    stream(num,
           "/Type /ObjStm /N " + std::to_string(objs.size()) + " /First " + std::to_string(head.size()) +
               (extra.empty() ? "" : " " + extra),
           head + body, flate);
    return *this;
  }

  // Records object `num` as member `index` of object stream `stm` (whose data the caller
  // writes with stream()); the section must be finished with finishStream.
  PdfBuilder& inObjStm(uint32_t num, uint32_t stm, int64_t index) {
    section_[num] = entry{2, static_cast<int64_t>(stm), 0, index};
    return *this;
  }

  // Marks an object number free in the next section.
  PdfBuilder& freeObj(uint32_t num) {
    section_[num] = entry{0, 0, 0, 0};
    return *this;
  }

  // A classic "xref" table with the trailer entries (Size and Prev are added) and the file end.
  std::string finishTable(const std::string& trailerEntries, int64_t size = -1) {
    int64_t xrefAt = offset();
    out_ += "xref\n";
    std::map<uint32_t, entry> sec = section_;
    if (prev_ < 0 && sec.find(0) == sec.end()) sec[0] = entry{0, 0, 65535, 0};
    for (auto it = sec.begin(); it != sec.end();) {
      uint32_t start = it->first;
      auto jt = it;
      uint32_t n = 0;
      while (jt != sec.end() && jt->first == start + n) {
        ++jt;
        n++;
      }
      out_ += std::to_string(start) + " " + std::to_string(n) + "\n";
      for (; it != jt; ++it) {
        char line[32];
        snprintf(line, sizeof line, "%010lld %05u %c \n", static_cast<long long>(it->second.offset),
                 it->second.type == 0 ? (it->first == 0 ? 65535u : 0u) : it->second.gen,
                 it->second.type == 0 ? 'f' : 'n');
        out_ += line;
      }
    }
    out_ += "trailer\n<< /Size " + std::to_string(size >= 0 ? size : maxNum() + 1) + " " + trailerEntries +
            (prev_ >= 0 ? " /Prev " + std::to_string(prev_) : "") + " >>\n";
    return end(xrefAt);
  }

  // A cross-reference stream object `num` (W [1 4 2]) with the trailer entries, optionally
  // Flate-compressed with the PNG-Up predictor (Columns 7).
  std::string finishStream(uint32_t num, const std::string& trailerEntries, bool predict = false,
                           int64_t size = -1) {
    int64_t xrefAt = offset();
    section_[num] = entry{1, xrefAt, 0, 0};
    std::string data, index;
    for (const auto& [n, e] : section_) {
      index += std::to_string(n) + " 1 ";
      data.push_back(static_cast<char>(e.type));
      int64_t f2 = e.type == 2 ? e.offset : e.offset;
      int64_t f3 = e.type == 2 ? e.index : e.gen;
      for (int s = 24; s >= 0; s -= 8) data.push_back(static_cast<char>((f2 >> s) & 0xFF));
      data.push_back(static_cast<char>((f3 >> 8) & 0xFF));
      data.push_back(static_cast<char>(f3 & 0xFF));
    }
    std::string entries = "/Type /XRef /Size " + std::to_string(size >= 0 ? size : maxNum() + 1) +
                          " /W [1 4 2] /Index [" + index + "] " + trailerEntries +
                          (prev_ >= 0 ? " /Prev " + std::to_string(prev_) : "");
    std::string d = data;
    if (predict) {
      entries += " /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 7 >>";
      d = flate(pngUp(data, 7));
    }
    out_ += std::to_string(num) + " 0 obj\n<< " + entries + " /Length " + std::to_string(d.size()) +
            " >>\nstream\n" + d + "\nendstream\nendobj\n";
    return end(xrefAt);
  }

 private:
  struct entry {
    int type;        // 0 free, 1 in the file, 2 in an object stream
    int64_t offset;  // file offset, or the object stream's number
    uint16_t gen;
    int64_t index;  // index within the object stream
  };

  int64_t maxNum() const {
    int64_t m = maxSeen_;
    for (const auto& [n, e] : section_) m = std::max<int64_t>(m, n);
    return m;
  }

  std::string end(int64_t xrefAt) {
    out_ += "startxref\n" + std::to_string(xrefAt) + "\n%%EOF\n";
    maxSeen_ = maxNum();
    prev_ = xrefAt;
    section_.clear();
    return out_;
  }

  std::string out_;
  std::map<uint32_t, entry> section_;
  int64_t prev_ = -1;
  int64_t maxSeen_ = 0;
};

// A one-page document whose page shows `text` in Helvetica, with a classic table.
inline std::string onePagePDF(const std::string& text) {
  PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3,
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> "
        "/Contents 4 0 R >>");
  b.stream(4, "", "BT /F1 12 Tf 72 720 Td (" + text + ") Tj ET");
  b.obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  return b.finishTable("/Root 1 0 R");
}

// A document of `pages` pages in one flat page tree (every page a kid of the root, as qpdf writes
// them), each page showing `lines` lines of Helvetica text ("Page P line L: ..."). With object
// streams the catalog, the tree and the page dictionaries lie in object streams of 100 objects
// each and the file ends in a cross-reference stream; without, every object lies in the file
// with a classic table.
inline std::string largeFlatPDF(int pages, bool objectStreams, int lines = 30) {
  PdfBuilder b;
  const uint32_t font = 3;
  const uint32_t firstPage = 4;  // page i: dictionary firstPage + 2i, content firstPage + 2i + 1
  auto pageNum = [&](int i) { return firstPage + 2 * static_cast<uint32_t>(i); };
  std::string kids;
  for (int i = 0; i < pages; i++) kids += std::to_string(pageNum(i)) + " 0 R ";
  std::vector<std::pair<uint32_t, std::string>> inStreams = {
      {1, "<< /Type /Catalog /Pages 2 0 R >>"},
      {2, "<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids + "] >>"},
      {font, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"}};
  for (int i = 0; i < pages; i++) {
    std::string content;
    for (int l = 0; l < lines; l++) {
      content += "BT /F1 10 Tf 72 " + std::to_string(740 - 22 * l) + " Td (Page " + std::to_string(i + 1) +
                 " line " + std::to_string(l + 1) + ": the quick brown fox jumps over the lazy dog) Tj ET\n";
    }
    b.stream(pageNum(i) + 1, "", content, /*flate=*/true);
    inStreams.push_back(
        {pageNum(i), "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 " +
                         std::to_string(font) + " 0 R >> >> /Contents " + std::to_string(pageNum(i) + 1) +
                         " 0 R >>"});
  }
  uint32_t next = pageNum(pages);
  if (!objectStreams) {
    for (const auto& [num, body] : inStreams) b.obj(num, body);
    return b.finishTable("/Root 1 0 R");
  }
  for (size_t i = 0; i < inStreams.size(); i += 100) {
    std::vector<std::pair<uint32_t, std::string>> chunk(
        inStreams.begin() + static_cast<std::ptrdiff_t>(i),
        inStreams.begin() + static_cast<std::ptrdiff_t>(std::min(i + 100, inStreams.size())));
    b.objStm(next++, chunk);
  }
  return b.finishStream(next, "/Root 1 0 R");
}

// Big-endian 16- and 32-bit numbers appended to `s`, as font programs store them.
inline void putU16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
  s.push_back(static_cast<char>(v & 0xFF));
}
inline void putU32(std::string& s, uint32_t v) {
  putU16(s, v >> 16);
  putU16(s, v & 0xFFFF);
}

// A TrueType program holding only a cmap table with one (3, 1) subtable, `subtable`.
inline std::string trueTypeWithCmap(const std::string& subtable) {
  std::string cmap;
  putU16(cmap, 0);
  putU16(cmap, 1);
  putU16(cmap, 3);
  putU16(cmap, 1);
  putU32(cmap, 12);
  cmap += subtable;
  std::string f;
  putU32(f, 0x00010000);
  putU16(f, 1);
  putU16(f, 0);
  putU16(f, 0);
  putU16(f, 0);
  f += "cmap";
  putU32(f, 0);
  putU32(f, 28);
  putU32(f, static_cast<uint32_t>(cmap.size()));
  return f + cmap;
}

}  // namespace pdf::testing
