// PDF image XObjects to PNG.
#include "internal/tools/extract/pdfimage_decode.h"

#include <fmt/format.h>
#include <spng.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <unordered_map>

#include "internal/platform/compiler.h"
#include "internal/platform/files.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/tools/extract/pdfimage_predictor.h"
#include "internal/tools/extract/pdfstream.h"
#include "pdf/lex.h"

namespace tools::extract {

namespace {

// Fails when w x h passes kMaxImagePixels. The test divides instead of multiplying, so a huge w x
// h cannot overflow int64. h must be positive, and every caller here rejects h <= 0 before
// calling.
platform::Status checkPixels(int64_t w, int64_t h) {
  if (w > kMaxImagePixels / h) {
    return platform::Error(
        fmt::format("image too large ({} x {} pixels, at most {})", w, h, kMaxImagePixels));
  }
  return platform::OkStatus();
}

// The DecodeParms dictionary (the first one when it is an array); null otherwise.
pdf::Value decodeParmsDict(const pdf::Value& image) {
  // Only the first entry of a DecodeParms array is looked at, and anything that is not a
  // dictionary gives an empty value.
  pdf::Value p = image.Key("DecodeParms");
  if (p.Kind() == pdf::KindArray) p = p.Index(0);
  if (p.Kind() == pdf::KindDict) return p;
  return pdf::Value();
}

// A missing, zero or negative BitsPerComponent is taken as 8.
int64_t imageBits(const pdf::Value& image) {
  int64_t bits = image.Key("BitsPerComponent").Int64();
  return bits <= 0 ? 8 : bits;
}

}  // namespace

// Turns a resource key into a file-name part: each byte outside letters, digits, '.', '_' and '-'
// becomes '_', so no path separator survives.
std::string safePictureKey(std::string_view key) {
  std::string out;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    out.push_back(ok ? c : '_');
  }
  // After the character pass, each ".." pair becomes "__". For example, "a/../b" becomes "a_.._b"
  // and then "a____b". The search restarts after every replace, so no pair is left.
  for (size_t i = out.find(".."); i != std::string::npos; i = out.find("..")) out.replace(i, 2, "__");
  CORVALEN_FALSE_RESTRICT_BEGIN
  if (out.empty()) out = "_";
  CORVALEN_FALSE_RESTRICT_END
  return out;
}

// A Decode array whose first pair runs downwards, such as [1 0], means a 1 bit is black. A missing
// or shorter array gives false, where bitmap1ToRGBA and encodeBitmapPNG treat 0 as black.
bool pdfImageBlackIs1(const pdf::Value& image) {
  pdf::Value d = image.Key("Decode");
  if (d.Kind() == pdf::KindArray && d.Len() >= 2) return d.Index(0).Float64() > d.Index(1).Float64();
  return false;
}

// Returns (colors, bits). Colors and BitsPerComponent of a DecodeParms dictionary win when they
// are at least 1; otherwise the colour model's count and the image's own depth are used. A
// DecodeParms array is not looked into here, so it gives the fallbacks.
std::pair<int64_t, int64_t> pdfImageDecodeColors(const pdf::Value& image) {
  pdf::Value p = image.Key("DecodeParms");
  bool dict = p.Kind() == pdf::KindDict;
  int64_t colors = dict ? p.Key("Colors").Int64() : 0;
  if (colors < 1) colors = pdfImageColorComponents(image);
  int64_t bits = dict ? p.Key("BitsPerComponent").Int64() : 0;
  if (bits < 1) bits = imageBits(image);
  return {colors, bits};
}

// Returns (predictor, columns). They are 1 and the image width when DecodeParms is not a
// dictionary, or when an entry is missing or below 1.
std::pair<int64_t, int64_t> pdfImageDecodeParms(const pdf::Value& image, int64_t width) {
  pdf::Value p = image.Key("DecodeParms");
  if (p.Kind() != pdf::KindDict) return {1, width};
  int64_t columns = p.Key("Columns").Int64();
  int64_t predictor = p.Key("Predictor").Int64();
  return {predictor >= 1 ? predictor : 1, columns >= 1 ? columns : width};
}

platform::Result<std::string> pdfImageInflatedData(const pdf::Value& image) {
  return pdfImageInflatedData(image, static_cast<size_t>(kMaxInflatedBytes));
}

// Most branches stop at limit bytes, which lets decodePDFImageSamples bound memory by the declared
// picture size.
platform::Result<std::string> pdfImageInflatedData(const pdf::Value& image, size_t limit) {
  auto cut = [limit](std::string s) {
    if (s.size() > limit) s.resize(limit);
    return s;
  };
  std::string name = pdfFilterName(image);
  // With no filter, the stream's bytes are read no further than limit.
  if (name.empty()) return readPDFStreamPrefix(image, limit);
  // Identity data are read raw up to kMaxRawStreamBytes and only then cut to limit.
  if (name == "Identity") {
    platform::Status st;
    std::string raw = image.RawBytes(kMaxRawStreamBytes, &st);
    if (!st.ok()) return st.error();
    return cut(std::move(raw));
  }
  // Flate data are inflated only until limit bytes come out, so a stream that would expand far
  // beyond the picture is never inflated in full.
  if (name == "FlateDecode") {
    auto raw = pdfRawStreamBytes(image);
    if (!raw) return raw.error();
    platform::Status st;
    std::string out = inflateStreamPrefix(*raw, limit, &st);
    if (!st.ok()) return st.error();
    return out;
  }
  // CCITT data come back raw and are not cut to limit: they hold fax codes, not samples.
  if (name == "CCITTFaxDecode") return pdfRawStreamBytes(image);
  // Any other filter goes through the reader. When that fails or yields nothing, the raw bytes,
  // cut to limit, are returned in its place.
  auto decoded = readPDFStreamPrefix(image, limit);
  if (decoded && !decoded->empty()) return decoded;
  auto raw = pdfRawStreamBytes(image);
  if (!raw) return raw.error();
  return cut(std::move(*raw));
}

// Returns exactly h rows of ceil(columns x colors x bits / 8) bytes, with the predictor undone. It
// fails on bad dimensions, on a declared size over the limits, or on data shorter than the rows.
platform::Result<std::string> decodePDFImageSamples(const pdf::Value& image) {
  int64_t w = image.Key("Width").Int64(), h = image.Key("Height").Int64();
  if (w <= 0 || h <= 0) return platform::Error("bad image dimensions");
  if (auto st = checkPixels(w, h); !st.ok()) return st.error();
  auto [colors, bits] = pdfImageDecodeColors(image);
  auto [predictor, columns] = pdfImageDecodeParms(image, w);
  if (auto st = checkImageRow(columns, colors, bits); !st.ok()) return st.error();
  // The declared size is checked before anything is inflated, and no more is inflated than
  // the rows can use: with a filter-type byte before each row, and one byte more, which tells
  // data of exactly that length (PNG rows recognised without DecodeParms) from longer data.
  int64_t R = (columns * colors * bits + 7) / 8;
  // The product is taken in 128 bits so that a huge h x R is reported as too large instead of
  // wrapping.
  __int128 want = static_cast<__int128>(h) * R;
  if (want > kMaxInflatedBytes) {
    return platform::Error(fmt::format("image too large ({} bytes of samples, at most {})",
                                       static_cast<long long>(std::min<__int128>(want, INT64_MAX)),
                                       kMaxInflatedBytes));
  }
  // This cannot overflow: h x R is at most kMaxInflatedBytes here, and h more bytes are added.
  int64_t rowsWithTypes = h * (R + 1);
  auto data = pdfImageInflatedData(image, static_cast<size_t>(rowsWithTypes + 1));
  if (!data) return data.error();
  // PNG rows go no further than the picture's own: a longer stream's rest is never read.
  if (predictor >= 10 && static_cast<int64_t>(data->size()) > rowsWithTypes)
    data->resize(static_cast<size_t>(rowsWithTypes));
  // Undoes the predictor over h rows of the given columns, colours and depth.
  auto rows = unfilterImageStream(std::move(*data), predictor, columns, colors, bits, h);
  if (!rows) return rows.error();
  // Decoded data shorter than h full rows are an error, not padded.
  if (static_cast<__int128>(rows->size()) < want) {
    return platform::Error(
        fmt::format("short image sample data got {} want {}", rows->size(), static_cast<long long>(want)));
  }
  // Anything past the last row, such as the extra probe byte, is dropped, so callers can index
  // rows by R without bounds checks.
  rows->resize(static_cast<size_t>(want));
  return rows;
}

// Sets only the alpha byte of raster from the mask's one-component samples; colour bytes stay as
// they are. The mask's Decode array is not applied.
platform::Status applySoftMask(const pdf::Value& mask, rgbaRaster& raster) {
  int64_t mw = mask.Key("Width").Int64(), mh = mask.Key("Height").Int64();
  if (mw <= 0 || mh <= 0) return platform::Error("bad smask size");
  auto samples = decodePDFImageSamples(mask);
  if (!samples) return samples.error();
  int bits = static_cast<int>(imageBits(mask));
  // A mask of a different size covers only the top-left overlap. Pixels outside it keep the alpha
  // they had, which is 255 for a fresh raster.
  int64_t ys = std::min(raster.height, mh), xs = std::min(raster.width, mw);
  for (int64_t y = 0; y < ys; y++) {
    for (int64_t x = 0; x < xs; x++) {
      uint32_t s = readSamplePacked(*samples, x, y, mw, bits, 1);
      // 8-bit samples are used as they are. Other depths are scaled, for example a 4-bit 8 gives 8
      // / 15 = 0.533, and floor(0.533 x 255 + 0.5) = 136.
      uint8_t a = bits == 8 ? static_cast<uint8_t>(s) : sampleToByte(mapSampleValue(s, bits, {}, 0));
      raster.at(x, y)[3] = a;
    }
  }
  return platform::OkStatus();
}

// Order: size checks, then the colour model, then the samples, then the raster, then the soft
// mask. Any step's error is returned as it is.
platform::Result<rgbaRaster> decodePDFImageToRGBA(const pdf::Value& image) {
  int64_t w = image.Key("Width").Int64(), h = image.Key("Height").Int64();
  if (w <= 0 || h <= 0) return platform::Error("bad image dimensions");
  if (auto st = checkPixels(w, h); !st.ok()) return st.error();
  // bits may come from DecodeParms rather than the image's own BitsPerComponent. The same value is
  // used to lay the samples out.
  auto [colors, bits] = pdfImageDecodeColors(image);
  (void)colors;  // the colour model's own count lays the samples out
  auto model = pdfImageColorModel(image);
  if (!model) return model.error();
  auto samples = decodePDFImageSamples(image);
  if (!samples) return samples.error();
  rgbaRaster raster = samplesToRGBA(*samples, w, h, static_cast<int>(bits), *model);
  pdf::Value smask = image.Key("SMask");
  // Any non-null SMask is applied, and a mask that fails to decode fails the whole image.
  if (!smask.IsNull()) {
    if (auto st = applySoftMask(smask, raster); !st.ok()) return st.error();
  }
  return raster;
}

// Expands packed 1-bit rows of ceil(width / 8) bytes, most significant bit first, into an opaque
// black and white raster.
rgbaRaster bitmap1ToRGBA(std::string_view bits, int64_t width, int64_t height, bool blackIs1) {
  rgbaRaster img(width, height);
  int64_t rowBytes = (width + 7) / 8;
  int64_t n = static_cast<int64_t>(bits.size());
  for (int64_t y = 0; y < height; y++) {
    for (int64_t x = 0; x < width; x++) {
      int64_t pos = y * rowBytes + x / 8;
      // Bits past the end of the data read 0, so short data give rows of the 0 colour instead of
      // an error.
      int bit = pos < n ? (static_cast<uint8_t>(bits[static_cast<size_t>(pos)]) >> (7 - x % 8)) & 1 : 0;
      // With blackIs1 true, a 1 bit is black; with false, a 0 bit is black.
      bool black = (bit == 1) == blackIs1;
      uint8_t v = black ? 0 : 255;
      uint8_t* p = img.at(x, y);
      p[0] = p[1] = p[2] = v;
    }
  }
  return img;
}

namespace {

// An in-memory TIFF file for libtiff to read.
struct memTIFF {
  std::string data;
  // The read position may pass the end after a seek; reads there return 0 bytes.
  uint64_t pos = 0;
  // Errors are always collected here. Warnings are collected only when they report premature EOF
  // or EOL.
  std::string errors;  // the decoder's messages, "; "-joined
  // Set by those premature-end warnings, so truncated fax data fail even when the decoder
  // otherwise completes the strip.
  bool prematureEnd = false;
};

// Copies up to n bytes from the current position and advances it. At or past the end it returns 0.
tmsize_t memRead(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<memTIFF*>(h);
  if (m->pos >= m->data.size()) return 0;
  size_t k = std::min<uint64_t>(static_cast<uint64_t>(n), m->data.size() - m->pos);
  std::memcpy(buf, m->data.data() + m->pos, k);
  m->pos += k;
  return static_cast<tmsize_t>(k);
}
// The file is opened for reading only; any write attempt fails with -1.
tmsize_t memWrite(thandle_t, void*, tmsize_t) { return -1; }
// Offsets are measured from the start, from the current position or from the data size, by whence.
// The new position is not clamped.
toff_t memSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<memTIFF*>(h);
  uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->data.size() : 0;
  m->pos = base + off;
  return m->pos;
}
int memClose(thandle_t) { return 0; }
toff_t memSize(thandle_t h) { return static_cast<memTIFF*>(h)->data.size(); }
// Mapping is refused, so all reads go through memRead.
int memMap(thandle_t, void**, toff_t*) { return 0; }
void memUnmap(thandle_t, void*, toff_t) {}

// Formats the message into 512 bytes, so longer text is cut, and prefixes it with the module name
// when there is one.
int onTIFFMessage(TIFF*, void* user, const char* module, const char* fmtText, va_list ap, bool warning) {
  auto* m = static_cast<memTIFF*>(user);
  char buf[512];
  vsnprintf(buf, sizeof buf, fmtText, ap);
  std::string text = buf;
  // Other warnings are dropped, so they never fail a decode.
  if (warning && text.find("Premature EOF") == std::string::npos &&
      text.find("Premature EOL") == std::string::npos) {
    return 1;
  }
  if (warning) m->prematureEnd = true;
  if (!m->errors.empty()) m->errors += "; ";
  m->errors += (module != nullptr && *module != '\0') ? std::string(module) + ": " + text : text;
  return 1;
}
int onTIFFError(TIFF* t, void* user, const char* module, const char* f, va_list ap) {
  return onTIFFMessage(t, user, module, f, ap, false);
}
int onTIFFWarning(TIFF* t, void* user, const char* module, const char* f, va_list ap) {
  return onTIFFMessage(t, user, module, f, ap, true);
}

// A little-endian TIFF holding one strip of fax data with the given size and coding.
std::string faxTIFF(std::string_view data, uint32_t w, uint32_t h, int64_t k) {
  struct tag {
    uint16_t id, type;
    uint32_t value;
  };
  // Negative K selects Group 4 (T.6). Zero or positive K selects Group 3 (T.4), with T4Options bit
  // 0 set for two-dimensional coding when K > 0.
  bool g4 = k < 0;
  std::vector<tag> tags = {
      {256, 4, w},                                   // ImageWidth
      {257, 4, h},                                   // ImageLength
      {258, 3, 1},                                   // BitsPerSample
      {259, 3, g4 ? 4u : 3u},                        // Compression: T.6 or T.4
      {262, 3, 0},                                   // Photometric: WhiteIsZero, so a 1 bit is black
      {266, 3, 1},                                   // FillOrder: most significant bit first
      {273, 4, 0},                                   // StripOffsets (filled below)
      {277, 3, 1},                                   // SamplesPerPixel
      {278, 4, h},                                   // RowsPerStrip
      {279, 4, static_cast<uint32_t>(data.size())},  // StripByteCounts
      {static_cast<uint16_t>(g4 ? 293 : 292), 4, g4 ? 0u : (k > 0 ? 1u : 0u)},  // T6 / T4 options
  };
  // The IFD holds a 2-byte entry count, 12 bytes per tag and a 4-byte next-IFD offset. For 11 tags
  // that is 138 bytes, so the data start at offset 146.
  uint32_t ifdSize = 2 + 12 * static_cast<uint32_t>(tags.size()) + 4;
  uint32_t dataAt = 8 + ifdSize;
  // Index 6 is the StripOffsets entry.
  tags[6].value = dataAt;
  // The header is "II" (little-endian), the magic 42, and the first IFD at offset 8.
  std::string out = "II";
  platform::AppendLE16(out, 42);
  platform::AppendLE32(out, 8);
  platform::AppendLE16(out, static_cast<uint16_t>(tags.size()));
  for (const tag& t : tags) {
    platform::AppendLE16(out, t.id);
    platform::AppendLE16(out, t.type);
    platform::AppendLE32(out, 1);
    // SHORT values sit in the first two bytes of the 4-byte value field, and LONG values fill it.
    if (t.type == 3) {
      platform::AppendLE16(out, static_cast<uint16_t>(t.value));
      platform::AppendLE16(out, 0);
    } else {
      platform::AppendLE32(out, t.value);
    }
  }
  // A next-IFD offset of 0 ends the directory chain.
  platform::AppendLE32(out, 0);
  out.append(data);
  return out;
}

// ---- Group 3 one-dimensional (Modified Huffman) ------------------------------------------------
// libtiff's Group 3 decoder insists on an EOL code before every row, which PDF writers usually
// leave out (EndOfLine false), so one-dimensional data are decoded here: white and black runs
// by the code tables of ITU-T T.4, EOL codes skipped where they appear.

struct mhCode {
  const char* bits;
  int run;
};

// Terminating codes (runs 0 to 63) and make-up codes (64 to 1728) of each colour.
constexpr mhCode kWhiteCodes[] = {
    {"00110101", 0},     {"000111", 1},       {"0111", 2},         {"1000", 3},         {"1011", 4},
    {"1100", 5},         {"1110", 6},         {"1111", 7},         {"10011", 8},        {"10100", 9},
    {"00111", 10},       {"01000", 11},       {"001000", 12},      {"000011", 13},      {"110100", 14},
    {"110101", 15},      {"101010", 16},      {"101011", 17},      {"0100111", 18},     {"0001100", 19},
    {"0001000", 20},     {"0010111", 21},     {"0000011", 22},     {"0000100", 23},     {"0101000", 24},
    {"0101011", 25},     {"0010011", 26},     {"0100100", 27},     {"0011000", 28},     {"00000010", 29},
    {"00000011", 30},    {"00011010", 31},    {"00011011", 32},    {"00010010", 33},    {"00010011", 34},
    {"00010100", 35},    {"00010101", 36},    {"00010110", 37},    {"00010111", 38},    {"00101000", 39},
    {"00101001", 40},    {"00101010", 41},    {"00101011", 42},    {"00101100", 43},    {"00101101", 44},
    {"00000100", 45},    {"00000101", 46},    {"00001010", 47},    {"00001011", 48},    {"01010010", 49},
    {"01010011", 50},    {"01010100", 51},    {"01010101", 52},    {"00100100", 53},    {"00100101", 54},
    {"01011000", 55},    {"01011001", 56},    {"01011010", 57},    {"01011011", 58},    {"01001010", 59},
    {"01001011", 60},    {"00110010", 61},    {"00110011", 62},    {"00110100", 63},    {"11011", 64},
    {"10010", 128},      {"010111", 192},     {"0110111", 256},    {"00110110", 320},   {"00110111", 384},
    {"01100100", 448},   {"01100101", 512},   {"01101000", 576},   {"01100111", 640},   {"011001100", 704},
    {"011001101", 768},  {"011010010", 832},  {"011010011", 896},  {"011010100", 960},  {"011010101", 1024},
    {"011010110", 1088}, {"011010111", 1152}, {"011011000", 1216}, {"011011001", 1280}, {"011011010", 1344},
    {"011011011", 1408}, {"010011000", 1472}, {"010011001", 1536}, {"010011010", 1600}, {"011000", 1664},
    {"010011011", 1728},
};
constexpr mhCode kBlackCodes[] = {
    {"0000110111", 0},
    {"010", 1},
    {"11", 2},
    {"10", 3},
    {"011", 4},
    {"0011", 5},
    {"0010", 6},
    {"00011", 7},
    {"000101", 8},
    {"000100", 9},
    {"0000100", 10},
    {"0000101", 11},
    {"0000111", 12},
    {"00000100", 13},
    {"00000111", 14},
    {"000011000", 15},
    {"0000010111", 16},
    {"0000011000", 17},
    {"0000001000", 18},
    {"00001100111", 19},
    {"00001101000", 20},
    {"00001101100", 21},
    {"00000110111", 22},
    {"00000101000", 23},
    {"00000010111", 24},
    {"00000011000", 25},
    {"000011001010", 26},
    {"000011001011", 27},
    {"000011001100", 28},
    {"000011001101", 29},
    {"000001101000", 30},
    {"000001101001", 31},
    {"000001101010", 32},
    {"000001101011", 33},
    {"000011010010", 34},
    {"000011010011", 35},
    {"000011010100", 36},
    {"000011010101", 37},
    {"000011010110", 38},
    {"000011010111", 39},
    {"000001101100", 40},
    {"000001101101", 41},
    {"000011011010", 42},
    {"000011011011", 43},
    {"000001010100", 44},
    {"000001010101", 45},
    {"000001010110", 46},
    {"000001010111", 47},
    {"000001100100", 48},
    {"000001100101", 49},
    {"000001010010", 50},
    {"000001010011", 51},
    {"000000100100", 52},
    {"000000110111", 53},
    {"000000111000", 54},
    {"000000100111", 55},
    {"000000101000", 56},
    {"000001011000", 57},
    {"000001011001", 58},
    {"000000101011", 59},
    {"000000101100", 60},
    {"000001011010", 61},
    {"000001100110", 62},
    {"000001100111", 63},
    {"0000001111", 64},
    {"000011001000", 128},
    {"000011001001", 192},
    {"000001011011", 256},
    {"000000110011", 320},
    {"000000110100", 384},
    {"000000110101", 448},
    {"0000001101100", 512},
    {"0000001101101", 576},
    {"0000001001010", 640},
    {"0000001001011", 704},
    {"0000001001100", 768},
    {"0000001001101", 832},
    {"0000001110010", 896},
    {"0000001110011", 960},
    {"0000001110100", 1024},
    {"0000001110101", 1088},
    {"0000001110110", 1152},
    {"0000001110111", 1216},
    {"0000001010010", 1280},
    {"0000001010011", 1344},
    {"0000001010100", 1408},
    {"0000001010101", 1472},
    {"0000001011010", 1536},
    {"0000001011011", 1600},
    {"0000001100100", 1664},
    {"0000001100101", 1728},
};
// Make-up codes shared by both colours (1792 to 2560).
constexpr mhCode kSharedCodes[] = {
    {"00000001000", 1792},  {"00000001100", 1856},  {"00000001101", 1920},  {"000000010010", 1984},
    {"000000010011", 2048}, {"000000010100", 2112}, {"000000010101", 2176}, {"000000010110", 2240},
    {"000000010111", 2304}, {"000000011100", 2368}, {"000000011101", 2432}, {"000000011110", 2496},
    {"000000011111", 2560},
};

// Code length and value packed as (length << 16) | value, to the run.
using mhTable = std::unordered_map<uint32_t, int>;

// Each table holds one colour's codes plus the shared make-up codes. Because the key carries the
// code length, codes whose bits differ only in leading zeros stay apart.
mhTable buildMHTable(const mhCode* codes, size_t n) {
  mhTable t;
  auto add = [&t](const mhCode& c) {
    uint32_t v = 0, len = 0;
    // The bit string is read left to right into v. For example, "0111" gives len 4 and v 7, so the
    // key is 0x40007.
    for (const char* p = c.bits; *p; p++, len++) v = (v << 1) | (*p == '1' ? 1u : 0u);
    t[(len << 16) | v] = c.run;
  };
  for (size_t i = 0; i < n; i++) add(codes[i]);
  for (const mhCode& c : kSharedCodes) add(c);
  return t;
}

const mhTable& whiteTable() {
  // Built once on first use, as a function-local static, and shared by every later decode.
  static const mhTable t = buildMHTable(kWhiteCodes, std::size(kWhiteCodes));
  return t;
}
const mhTable& blackTable() {
  static const mhTable t = buildMHTable(kBlackCodes, std::size(kBlackCodes));
  return t;
}

// Reads bits most significant first over a view it does not own; the data must outlive it.
class bitSource {
 public:
  explicit bitSource(std::string_view d) : d_(d) {}
  bool done() const { return pos_ >= d_.size() * 8; }
  // Returns -1 for any bit past the data, so callers can tell the end from a 0 bit.
  int peek(size_t ahead = 0) const {
    size_t p = pos_ + ahead;
    if (p >= d_.size() * 8) return -1;
    return (static_cast<uint8_t>(d_[p / 8]) >> (7 - p % 8)) & 1;
  }
  void skip(size_t n) { pos_ += n; }
  // Rounds up to the next byte boundary; for example, position 13 becomes 16 and 16 stays 16.
  void alignToByte() { pos_ = (pos_ + 7) / 8 * 8; }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

// Skips an EOL (eleven or more zeros, then a one) when one comes next.
void skipEOL(bitSource& in) {
  size_t zeros = 0;
  while (in.peek(zeros) == 0 && zeros < 64) zeros++;
  if (zeros >= 11 && in.peek(zeros) == 1) in.skip(zeros + 1);
}

// One run of the colour (make-up codes added up until a terminating code); -1 on bad data.
int64_t readRun(bitSource& in, const mhTable& table) {
  // Make-up runs (64 and above) are added up until a terminating run below 64 arrives. For
  // example, make-up 64 followed by terminating 2 gives 66.
  int64_t total = 0;
  // At most 1000 codes are read for one run, so a stream of endless make-up codes ends in failure.
  for (int codes = 0; codes < 1000; codes++) {
    uint32_t v = 0;
    int run = -1;
    // Bits are taken one at a time, and each prefix up to 13 bits is looked up. The first match is
    // the code, since no code in a table is a prefix of another.
    for (uint32_t len = 1; len <= 13; len++) {
      int b = in.peek();
      if (b < 0) return -1;
      in.skip(1);
      v = (v << 1) | static_cast<uint32_t>(b);
      auto it = table.find((len << 16) | v);
      if (it != table.end()) {
        run = it->second;
        break;
      }
    }
    if (run < 0) return -1;
    total += run;
    // A terminating code ends the run; otherwise the loop reads another code.
    if (run < 64) return total;
  }
  return -1;
}

// Modified Huffman rows into packed rows of ceil(width / 8) bytes (1 = black); false when the
// data end early or hold a code that is not in the tables.
bool decodeMH(std::string_view data, int64_t width, int64_t height, bool byteAlignedRows, std::string& out) {
  // The output starts all zero (white), and only black runs set bits.
  size_t rowBytes = static_cast<size_t>((width + 7) / 8);
  out.assign(rowBytes * static_cast<size_t>(height), '\0');
  bitSource in(data);
  for (int64_t y = 0; y < height; y++) {
    // Rows may start on byte boundaries; the caller tries both layouts.
    if (byteAlignedRows) in.alignToByte();
    skipEOL(in);
    int64_t x = 0;
    // Each row starts with a white run, which may have length 0 when the first pixel is black.
    bool black = false;
    while (x < width) {
      int64_t run = readRun(in, black ? blackTable() : whiteTable());
      // A code missing from the table, data ending early, or a run past the row width fails the
      // whole decode.
      if (run < 0 || x + run > width) return false;
      if (black) {
        // Sets pixel i's bit, most significant first within its byte.
        for (int64_t i = x; i < x + run; i++) out[y * rowBytes + i / 8] |= static_cast<char>(0x80 >> (i % 8));
      }
      x += run;
      black = !black;
    }
  }
  return true;
}

}  // namespace

// Decodes fax data into packed rows of ceil(width / 8) bytes with 1 for black, inverted at the end
// when blackIs1 is set. K = 0 is decoded here, and other K values through the TIFF decoder.
platform::Result<std::string> decodeCCITTBitmap(std::string_view data, int64_t width, int64_t height,
                                                int64_t k, bool blackIs1) {
  if (width > kMaxCCITTWidth) {
    return platform::Error(fmt::format("ccitt: row width {} over the limit of {}", width, kMaxCCITTWidth));
  }
  if (width <= 0 || height <= 0) return platform::Error("bad image dimensions");
  if (auto st = checkPixels(width, height); !st.ok()) return st.error();
  if (data.empty()) return platform::Error("ccitt: no data");
  // Keeps the strip's byte count, and its offset after the header, within 32-bit TIFF fields.
  if (data.size() > UINT32_MAX - 4096) return platform::Error("ccitt: data too large");
  if (k == 0) {
    std::string rows;
    // Rows without byte alignment are tried first, then aligned rows. The second attempt starts
    // over and rewrites rows from scratch.
    if (!decodeMH(data, width, height, false, rows) && !decodeMH(data, width, height, true, rows)) {
      return platform::Error("ccitt: bad or incomplete Group 3 data");
    }
    if (blackIs1) {
      for (char& c : rows) c = static_cast<char>(~static_cast<uint8_t>(c));
    }
    return rows;
  }
  memTIFF m;
  // The casts to 32 bits hold because width is limited by kMaxCCITTWidth and w x h by
  // kMaxImagePixels.
  m.data = faxTIFF(data, static_cast<uint32_t>(width), static_cast<uint32_t>(height), k);
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, onTIFFError, &m);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, onTIFFWarning, &m);
  // The "m" mode keeps the decoder from memory-mapping the file, together with memMap refusing.
  TIFF* tif = TIFFClientOpenExt("ccitt", "rm", &m, memRead, memWrite, memSeek, memClose, memSize, memMap,
                                memUnmap, opts);
  TIFFOpenOptionsFree(opts);
  if (tif == nullptr)
    return platform::Error("ccitt: " + (m.errors.empty() ? std::string("cannot read") : m.errors));
  size_t rowBytes = static_cast<size_t>((width + 7) / 8);
  size_t want = rowBytes * static_cast<size_t>(height);
  std::string out(want, '\0');
  // Only strip 0 exists, since RowsPerStrip equals the height, and it decodes into rows with 1 for
  // black by the WhiteIsZero tag.
  tmsize_t got = TIFFReadEncodedStrip(tif, 0, out.data(), static_cast<tmsize_t>(want));
  TIFFClose(tif);
  // Any recorded error, a premature-end warning, or fewer bytes than height full rows fails the
  // decode.
  if (got < 0 || static_cast<size_t>(got) < want || m.prematureEnd || !m.errors.empty()) {
    return platform::Error("ccitt: " + (m.errors.empty() ? std::string("data end early") : m.errors));
  }
  if (blackIs1) {
    for (char& c : out) c = static_cast<char>(~static_cast<uint8_t>(c));
  }
  return out;
}

namespace {

// Rows already in the PNG's own layout (`bitDepth` and `colorType`) packed into PNG bytes.
platform::Result<std::string> encodePNGRows(const void* rows, size_t size, int64_t width, int64_t height,
                                            uint8_t bitDepth, uint8_t colorType, int level) {
  // PNG headers hold 32-bit sizes, so larger sizes are refused before encoding.
  if (width <= 0 || height <= 0 || width > UINT32_MAX || height > UINT32_MAX) {
    return platform::Error("png: bad image size");
  }
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  // The encoder's context is all that is made here, so only memory can be short.
  if (ctx == nullptr) return platform::Error("png: out of memory");
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  // A negative level leaves the encoder's default compression.
  if (level >= 0) spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, level);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(width);
  ihdr.height = static_cast<uint32_t>(height);
  ihdr.bit_depth = bitDepth;
  ihdr.color_type = colorType;
  int rc = spng_set_ihdr(ctx, &ihdr);
  // Each step runs only when the one before returned 0, so rc holds the first failure.
  if (rc == 0) rc = spng_encode_image(ctx, rows, size, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  size_t len = 0;
  // The buffer returned here belongs to the caller and is released with free, after the context is
  // freed.
  void* buf = rc == 0 ? spng_get_png_buffer(ctx, &len, &rc) : nullptr;
  spng_ctx_free(ctx);
  if (rc != 0 || buf == nullptr) {
    free(buf);
    return platform::Error(std::string("png: ") + spng_strerror(rc));
  }
  std::string out(static_cast<const char*>(buf), len);
  free(buf);
  return out;
}

}  // namespace

// Encodes straight-alpha RGBA as 8-bit truecolour with alpha; rows are 4 x width bytes, matching
// the raster's layout.
platform::Result<std::string> encodeRGBAPNG(const rgbaRaster& raster, int level) {
  return encodePNGRows(raster.pix.data(), raster.pix.size(), raster.width, raster.height, 8,
                       SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, level);
}

platform::Result<std::string> encodeBitmapPNG(std::string_view bits, int64_t width, int64_t height,
                                              bool blackIs1) {
  if (width <= 0 || height <= 0) return platform::Error("png: bad image size");
  const size_t rowBytes = static_cast<size_t>((width + 7) / 8);
  // A 1-bit gray PNG's 1 is white; bits beyond the data read 0, as bitmap1ToRGBA reads them.
  std::string rows(rowBytes * static_cast<size_t>(height), '\0');
  // Short data are padded with zero bytes, and longer data are cut to height rows.
  std::memcpy(rows.data(), bits.data(), std::min(bits.size(), rows.size()));
  // After this, 1 is white as the PNG needs. Padding bytes become white too, matching what
  // bitmap1ToRGBA shows for missing bits with blackIs1 true.
  if (blackIs1) {
    for (char& c : rows) c = static_cast<char>(~static_cast<uint8_t>(c));
  }
  return encodePNGRows(rows.data(), rows.size(), width, height, 1, SPNG_COLOR_TYPE_GRAYSCALE, -1);
}

// Encodes with the default level, then writes the file through WriteFileAtomic.
platform::Status writeRGBAPNG(const std::string& path, const rgbaRaster& raster) {
  auto png = encodeRGBAPNG(raster);
  if (!png) return png.error();
  return platform::WriteFileAtomic(path, *png);
}

// Box-averages src into a raster of at most src's size. The target is clamped to between 1 and the
// source size, so upscaling never happens.
rgbaRaster downscaleRGBA(const rgbaRaster& src, int64_t width, int64_t height) {
  width = std::clamp<int64_t>(width, 1, std::max<int64_t>(src.width, 1));
  height = std::clamp<int64_t>(height, 1, std::max<int64_t>(src.height, 1));
  rgbaRaster out(width, height);
  std::vector<uint64_t> sums(static_cast<size_t>(4 * width));
  std::vector<uint64_t> counts(static_cast<size_t>(width));
  for (int64_t y = 0; y < height; y++) {
    // Output row y covers source rows y0 to y1. For example, 10 source rows into 4 give rows 0-2,
    // 2-5, 5-7 and 7-10, and every box has at least one row.
    int64_t y0 = y * src.height / height, y1 = std::max(y0 + 1, (y + 1) * src.height / height);
    std::fill(sums.begin(), sums.end(), 0);
    std::fill(counts.begin(), counts.end(), 0);
    for (int64_t sy = y0; sy < y1; sy++) {
      for (int64_t x = 0; x < width; x++) {
        // Columns split the same way; sums keep adding over all source rows of this output row.
        int64_t x0 = x * src.width / width, x1 = std::max(x0 + 1, (x + 1) * src.width / width);
        for (int64_t sx = x0; sx < x1; sx++) {
          const uint8_t* p = src.at(sx, sy);
          for (int c = 0; c < 4; c++) sums[static_cast<size_t>(4 * x + c)] += p[c];
        }
        // The count grows by the box width once per source row, so in the end n is the box area.
        counts[static_cast<size_t>(x)] += static_cast<uint64_t>(x1 - x0);
      }
    }
    for (int64_t x = 0; x < width; x++) {
      uint8_t* q = out.at(x, y);
      uint64_t n = counts[static_cast<size_t>(x)];
      // Rounded mean of each channel, alpha included. Colours are averaged without weighting by
      // alpha.
      for (int c = 0; c < 4; c++)
        q[c] = static_cast<uint8_t>((sums[static_cast<size_t>(4 * x + c)] + n / 2) / n);
    }
  }
  return out;
}

platform::Result<std::string> imageXObjectToPNG(const std::string& pdfPath, const pdf::Value& image,
                                                const std::string& dir, int64_t page,
                                                const std::string& key) {
  // Zero maximums mean no scaling.
  return imageXObjectToPNG(pdfPath, image, dir, page, key, 0, 0);
}

platform::Result<std::string> imageXObjectToPNG(const std::string& /*pdfPath*/, const pdf::Value& image,
                                                const std::string& dir, int64_t page, const std::string& key,
                                                int64_t maxWidth, int64_t maxHeight, bool* oneColour) {
  // Bitmaps are never packed here, so every image is written as RGBA.
  auto png = imageXObjectPNG(image, maxWidth, maxHeight, false, oneColour);
  if (!png) return png.error();
  // The file is named page-<page>-<key>.png, with the key passed through safePictureKey, and
  // written atomically.
  std::string path = platform::JoinPath(dir, fmt::format("page-{}-{}.png", page, safePictureKey(key)));
  if (auto st = platform::WriteFileAtomic(path, *png); !st.ok()) return st.error();
  return path;
}

// Decodes an image XObject into PNG bytes, scaled down to fit maxWidth x maxHeight when either is
// positive. JPEG and filters not decoded here fail.
platform::Result<std::string> imageXObjectPNG(const pdf::Value& image, int64_t maxWidth, int64_t maxHeight,
                                              bool packBitmaps, bool* oneColour) {
  // Cleared first, so it reads false on every error return.
  if (oneColour != nullptr) *oneColour = false;
  // A damaged object raises pdf::Failure, which is turned into the returned error.
  try {
    int64_t w = image.Key("Width").Int64(), h = image.Key("Height").Int64();
    if (w <= 0 || h <= 0) return platform::Error("bad image size");
    if (auto st = checkPixels(w, h); !st.ok()) return st.error();
    std::string name = pdfFilterName(image);
    int64_t bits = imageBits(image);
    if (name == "DCTDecode") return platform::Error("jpeg image");
    // Filters whose data nothing here decodes: the reader hands JPX and JBIG2 data on
    // unchanged, and reading any of them as samples would give a picture of noise.
    if (!(name.empty() || name == "Identity" || name == "FlateDecode" || name == "CCITTFaxDecode" ||
          name == "ASCII85Decode")) {
      return platform::Error("unsupported image filter " + platform::Quote(name));
    }
    // A bitmap that is not scaled down may stay one bit a pixel.
    const bool packed = packBitmaps && (maxWidth <= 0 || w <= maxWidth) && (maxHeight <= 0 || h <= maxHeight);
    platform::Result<rgbaRaster> raster = platform::Error("no decoder");
    // CCITT rows come back with 1 for black, or inverted when the Decode array inverts, so
    // bitmap1ToRGBA and encodeBitmapPNG read them with blackIs1 true.
    if (name == "CCITTFaxDecode") {
      auto raw = pdfRawStreamBytes(image);
      if (!raw) return raw.error();
      pdf::Value parms = decodeParmsDict(image);
      // K comes from the first DecodeParms dictionary. A missing dictionary or key gives 0, the
      // one-dimensional code.
      int64_t k = parms.Key("K").Int64();
      auto bitmap = decodeCCITTBitmap(*raw, w, h, k, pdfImageBlackIs1(image));
      if (!bitmap) return bitmap.error();
      if (packed) return encodeBitmapPNG(*bitmap, w, h, true);
      raster = bitmap1ToRGBA(*bitmap, w, h, true);
    } else if (bits == 1 && name != "FlateDecode") {
      // The bitmap needs no more than its rows.
      auto raw = name == "ASCII85Decode" ? readPDFStreamPrefix(image, static_cast<size_t>(h * ((w + 7) / 8)))
                                         : pdfRawStreamBytes(image);
      if (!raw) return raw.error();
      // Uncompressed 1-bit data go out as a 1-bit gray PNG, without the colour space being
      // consulted.
      if (packed) return encodeBitmapPNG(*raw, w, h, pdfImageBlackIs1(image));
      // Both this and the packed branch return before the one-colour test, so oneColour stays
      // false for packed bitmaps.
      raster = bitmap1ToRGBA(*raw, w, h, pdfImageBlackIs1(image));
    } else {
      raster = decodePDFImageToRGBA(image);
    }
    if (!raster) return raster.error();
    // Every pixel's four bytes are compared with the first pixel's. An empty raster counts as not
    // one colour. The test runs before any downscaling.
    if (oneColour != nullptr) {
      const std::vector<uint8_t>& pix = raster->pix;
      bool same = pix.size() >= 4;
      for (size_t i = 4; same && i < pix.size(); i += 4)
        same = std::equal(pix.begin(), pix.begin() + 4, pix.begin() + static_cast<std::ptrdiff_t>(i));
      *oneColour = same;
    }
    if ((maxWidth > 0 && raster->width > maxWidth) || (maxHeight > 0 && raster->height > maxHeight)) {
      double s = 1;
      // The smaller of the two ratios keeps the aspect. For example, 1000 x 500 with limits 200 x
      // 200 gives s = 0.2 and a 200 x 100 result.
      if (maxWidth > 0) s = std::min(s, static_cast<double>(maxWidth) / static_cast<double>(raster->width));
      if (maxHeight > 0)
        s = std::min(s, static_cast<double>(maxHeight) / static_cast<double>(raster->height));
      // Truncates toward zero, but never below 1 pixel.
      int64_t tw = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(raster->width) * s));
      int64_t th = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(raster->height) * s));
      *raster = downscaleRGBA(*raster, tw, th);
    }
    return encodeRGBAPNG(*raster);
  } catch (const pdf::Failure& f) {
    return f.error();
  }
}

}  // namespace tools::extract
