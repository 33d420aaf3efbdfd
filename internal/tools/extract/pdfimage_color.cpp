// Colour models and sample reading of PDF images.
#include "internal/tools/extract/pdfimage_color.h"

#include <fmt/format.h>

#include <cmath>

#include "internal/platform/strfmt.h"
#include "internal/tools/extract/pdfstream.h"
#include "pdf/lex.h"

namespace tools::extract {

// The buffer holds 4 bytes per pixel and starts zeroed, so every pixel begins as opaque black once
// the loop sets each fourth (alpha) byte to 255; pixels left unwritten later stay black.
rgbaRaster::rgbaRaster(int64_t w, int64_t h) : width(w), height(h), pix(static_cast<size_t>(4 * w * h), 0) {
  for (size_t i = 3; i < pix.size(); i += 4) pix[i] = 255;
}

// Reads the base colour space name at index 1 of an Indexed array: DeviceCMYK gives 4 palette
// bytes per entry, DeviceGray 1, and any other name, including ICCBased or a missing entry, falls
// back to 3.
int indexedPaletteStride(const pdf::Value& colorSpace) {
  std::string base = colorSpace.Index(1).Name();
  if (base == "DeviceCMYK") return 4;
  if (base == "DeviceGray") return 1;
  return 3;
}

// Takes N from the ICC stream's dictionary; a missing stream, a non-stream entry or an N that is
// not positive yields 3.
int64_t iccBasedN(const pdf::Value& colorSpace) {
  if (colorSpace.Len() > 1) {
    pdf::Value s = colorSpace.Index(1);
    if (s.Kind() == pdf::KindStream) {
      int64_t n = s.Key("N").Int64();
      if (n > 0) return n;
    }
  }
  return 3;
}

// Without an explicit limit, a stream lookup table may be read up to kMaxInflatedBytes.
platform::Result<std::string> readIndexedPalette(const pdf::Value& lookup) {
  return readIndexedPalette(lookup, static_cast<size_t>(kMaxInflatedBytes));
}

// Only a stream honours need, by reading just a decoded prefix; a string is returned whole, and
// anything else goes through pdfRawStreamBytes.
platform::Result<std::string> readIndexedPalette(const pdf::Value& lookup, size_t need) {
  if (lookup.Kind() == pdf::KindStream) return readPDFStreamPrefix(lookup, need);
  if (lookup.Kind() == pdf::KindString) return lookup.RawString();
  return pdfRawStreamBytes(lookup);
}

platform::Result<imageColorModel> pdfImageColorModel(const pdf::Value& image) {
  imageColorModel m;
  pdf::Value d = image.Key("Decode");
  // Decode is read in pairs, so a trailing odd entry is dropped: [0 1 1] keeps only the pair (0,
  // 1).
  if (d.Kind() == pdf::KindArray && d.Len() >= 2) {
    for (int i = 0; 2 * i + 1 < d.Len(); i++) {
      m.decode.push_back(d.Index(2 * i).Float64());
      m.decode.push_back(d.Index(2 * i + 1).Float64());
    }
  }
  // The family name comes either from a bare name or from the first element of an array such as
  // [/Indexed ...].
  pdf::Value cs = image.Key("ColorSpace");
  std::string name;
  if (cs.Kind() == pdf::KindName) {
    name = cs.Name();
  } else if (cs.Kind() == pdf::KindArray && cs.Len() > 0 && cs.Index(0).Kind() == pdf::KindName) {
    name = cs.Index(0).Name();
  }
  auto set = [&m](int n, const char* kind) {
    m.components = n;
    m.kind = kind;
  };
  if (name == "DeviceGray") {
    set(1, "gray");
  } else if (name == "DeviceRGB") {
    set(3, "rgb");
  } else if (name == "DeviceCMYK") {
    set(4, "cmyk");
  } else if (name == "ICCBased") {
    int64_t n = iccBasedN(cs);
    if (n == 1) {
      set(1, "gray");
    } else if (n == 3) {
      set(3, "rgb");
    } else if (n == 4) {
      set(4, "cmyk");
    } else {
      return platform::Error(fmt::format("ICCBased N={} unsupported", n));
    }
  } else if (name == "Indexed") {
    set(1, "indexed");
    int64_t hival = cs.Index(2).Int64();
    // A hival below 1 is treated as 255 and a large one is capped at 1<<20, so with hival 0 the
    // palette read asks for 256 entries.
    m.hival = hival < 1 ? 255 : static_cast<int>(std::min<int64_t>(hival, 1 << 20));
    m.paletteStride = indexedPaletteStride(cs);
    // No index reads past entry hival, so the table is read no further than that.
    auto pal = readIndexedPalette(cs.Index(3), static_cast<size_t>(m.hival + 1) * m.paletteStride);
    if (!pal) return pal.error();
    m.palette = std::move(*pal);
  } else if (name.empty() && !(cs.Kind() == pdf::KindArray && cs.Len() > 0)) {
    set(1, "gray");
  } else {
    // This also covers an array whose first element is not a name, which leaves name empty but is
    // not the bare default gray case.
    return platform::Error("color space " + platform::Quote(name) + " unsupported");
  }
  return m;
}

// Any error or pdf::Failure while building the model is swallowed and reported as one component.
int pdfImageColorComponents(const pdf::Value& image) {
  try {
    auto m = pdfImageColorModel(image);
    return m ? m->components : 1;
  } catch (const pdf::Failure&) {
    return 1;
  }
}

// Rows are padded to whole bytes: width 3, one component, 4 bits gives rowBytes (12+7)/8 = 2, and
// sample x=2, y=1 sits at bit 8, byte 3, shift 4. Unsupported depths and positions past the data
// read as 0.
uint32_t readSampleInterleaved(std::string_view samples, int64_t x, int64_t y, int64_t width, int bits,
                               int components, int i) {
  if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) return 0;
  int64_t rowBytes = (width * components * bits + 7) / 8;
  int64_t bit = (x * components + i) * bits;
  int64_t pos = y * rowBytes + bit / 8;
  int64_t n = static_cast<int64_t>(samples.size());
  auto byteAt = [&](int64_t p) -> uint32_t { return static_cast<uint8_t>(samples[static_cast<size_t>(p)]); };
  if (pos < 0) return 0;
  if (bits == 16) {
    // 16-bit samples are big-endian and need both bytes inside the data.
    if (pos + 1 >= n) return 0;
    return (byteAt(pos) << 8) | byteAt(pos + 1);
  }
  if (pos >= n) return 0;
  if (bits == 8) return byteAt(pos);
  // Sub-byte samples are packed most significant bit first, so the first sample in a byte takes
  // the highest bits.
  int shift = 8 - bits - static_cast<int>(bit % 8);
  return (byteAt(pos) >> shift) & ((1u << bits) - 1);
}

uint32_t readSamplePacked(std::string_view samples, int64_t x, int64_t y, int64_t width, int bits,
                          int components) {
  return readSampleInterleaved(samples, x, y, width, bits, components, 0);
}

// The sample is scaled to 0..1 by 2^bits-1, then mapped through Decode pair i if present: 8-bit
// 255 with pair [1 0] gives 1+1*(0-1) = 0.
double mapSampleValue(uint32_t sample, int bits, const std::vector<double>& decode, int i) {
  double maxv = std::ldexp(1.0, bits) - 1;
  double v = maxv > 0 ? sample / maxv : 0;
  size_t hi = static_cast<size_t>(2 * i + 1);
  if (hi < decode.size()) v = decode[hi - 1] + v * (decode[hi] - decode[hi - 1]);
  return v;
}

uint8_t sampleToByte(double v) {
  // The negated test sends NaN as well as negatives to 0; other values round to nearest.
  if (!(v > 0)) return 0;
  if (v >= 1) return 255;
  return static_cast<uint8_t>(std::floor(v * 255 + 0.5));
}

// Plain subtractive conversion with no ICC profile: c=0, m=0, y=0, k=0.5 gives about 128 on each
// channel.
std::array<uint8_t, 3> cmykToRGBA(double c, double m, double y, double k) {
  return {sampleToByte((1 - c) * (1 - k)), sampleToByte((1 - m) * (1 - k)), sampleToByte((1 - y) * (1 - k))};
}

std::array<uint8_t, 4> pixelRGBA(std::string_view samples, int64_t x, int64_t y, int64_t width,
                                 int64_t /*height*/, int bits, const imageColorModel& model) {
  int n = model.components;
  if (model.kind == "indexed") {
    int64_t index = readSampleInterleaved(samples, x, y, width, bits, n, 0);
    // Indices above hival are clamped to it, and a palette too short for the entry yields opaque
    // black.
    int64_t i = std::min<int64_t>(index, model.hival);
    int64_t s = model.paletteStride < 1 ? 3 : model.paletteStride;
    const std::string& p = model.palette;
    if (static_cast<int64_t>(p.size()) < i * s + s) return {0, 0, 0, 255};
    auto b = [&](int64_t k) { return static_cast<uint8_t>(p[static_cast<size_t>(i * s + k)]); };
    if (s < 3) return {b(0), b(0), b(0), 255};
    if (s == 3) return {b(0), b(1), b(2), 255};
    // A stride above 3 reads the first four bytes of the entry as CMYK.
    auto rgb = cmykToRGBA(b(0) / 255.0, b(1) / 255.0, b(2) / 255.0, b(3) / 255.0);
    return {rgb[0], rgb[1], rgb[2], 255};
  }
  auto value = [&](int i) {
    return mapSampleValue(readSampleInterleaved(samples, x, y, width, bits, n, i), bits, model.decode, i);
  };
  if (model.kind == "rgb")
    return {sampleToByte(value(0)), sampleToByte(value(1)), sampleToByte(value(2)), 255};
  if (model.kind == "cmyk") {
    auto rgb = cmykToRGBA(value(0), value(1), value(2), value(3));
    return {rgb[0], rgb[1], rgb[2], 255};
  }
  // Every other kind, gray included, uses only the first component.
  uint8_t g = sampleToByte(value(0));
  return {g, g, g, 255};
}

rgbaRaster samplesToRGBA(std::string_view samples, int64_t width, int64_t height, int bits,
                         const imageColorModel& model) {
  rgbaRaster img(width, height);
  // The common scanner outputs (8-bit gray and RGB without Decode) take a direct path; every
  // other layout goes pixel by pixel.
  bool direct8 = bits == 8 && model.decode.empty() && (model.kind == "gray" || model.kind == "rgb") &&
                 model.components == (model.kind == "gray" ? 1 : 3);
  int n = model.components;
  // Eight-bit rows need no padding, so a row is exactly width*n bytes.
  int64_t rowBytes = direct8 ? width * n : 0;
  for (int64_t y = 0; y < height; y++) {
    for (int64_t x = 0; x < width; x++) {
      uint8_t* p = img.at(x, y);
      if (direct8) {
        int64_t pos = y * rowBytes + x * n;
        // Truncated data leaves the pixel black while its alpha stays 255 from the constructor.
        if (pos + n > static_cast<int64_t>(samples.size())) {
          p[0] = p[1] = p[2] = 0;
          continue;
        }
        const auto* s = reinterpret_cast<const uint8_t*>(samples.data()) + pos;
        p[0] = s[0];
        // For gray the single byte is copied into all three channels.
        p[1] = s[n == 3 ? 1 : 0];
        p[2] = s[n == 3 ? 2 : 0];
        continue;
      }
      auto c = pixelRGBA(samples, x, y, width, height, bits, model);
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
      p[3] = c[3];
    }
  }
  return img;
}

}  // namespace tools::extract
