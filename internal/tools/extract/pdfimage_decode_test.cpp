/*
 * Tests the PDF image decoding path from end to end. Small one-page PDFs are built in memory, and
 * their image XObject is fetched through the reader and handed to the decoders. The resulting
 * rasters or PNG bytes are decoded again with libspng and compared pixel by pixel. Helper encoders
 * make PNG- and TIFF-predicted rows and, through libtiff, real CCITT fax data, so the decoders
 * face input made independently of them. Page-level picture extraction is run on built documents
 * and on a corpus of scans. A last group runs decompression bombs in a forked child with a capped
 * address space and a deadline, so excess memory shows as a dead child rather than a stalled run.
 */
#include "internal/tools/extract/pdfimage_decode.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spng.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/files.h"
#include "internal/tools/extract/pdfimage_predictor.h"
#include "internal/tools/extract/pdfpageimages.h"
#include "internal/tools/extract/pdfstream.h"
#include "pdf/page.h"
#include "pdf/testbuilder.h"

namespace tools::extract {
namespace {

// A one-page PDF whose page holds the image `entries`/`data` as /Im0 (object 4); `extra`
// objects (number, body) are added as they are, and `extraStreams` as streams.
struct imagePDF {
  // Kept beside `image` so that the document the value was read from stays alive while the test
  // reads the value.
  std::unique_ptr<pdf::Reader> reader;
  pdf::Value image;
};

// An extra indirect stream: its object number, its dictionary entries without the surrounding <<
// >>, and its raw data. Image entries can refer to it as "<num> 0 R".
struct streamObj {
  uint32_t num;
  std::string entries;
  std::string data;
};

// Builds the catalog (1), page tree (2), a single page (3) whose /Im0 is object 4, and then the
// extra streams. Object numbers 1 to 4 are taken, so extras use 5 and up.
imagePDF makeImagePDF(const std::string& entries, const std::string& data,
                      const std::vector<streamObj>& extraStreams = {}) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3,
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Resources << /XObject << /Im0 4 0 R >> >> >>");
  // The image dictionary always starts with the XObject type and Image subtype, so `entries` give
  // only the size, colour space, filter, parameters and masks.
  b.stream(4, "/Type /XObject /Subtype /Image " + entries, data);
  for (const auto& s : extraStreams) b.stream(s.num, s.entries, s.data);
  auto r = pdf::NewReaderFromBytes(b.finishTable("/Root 1 0 R"));
  EXPECT_TRUE(r.ok());
  imagePDF out;
  out.reader = std::move(*r);
  // The image is reached the way page extraction reaches it: through page 1's Resources, then
  // XObject, then Im0. This gives the stream object itself.
  out.image = out.reader->Page(1).Resources().Key("XObject").Key("Im0");
  return out;
}

std::string flateBytes(const std::string& s) { return pdf::testing::flate(s); }

// RGBA pixels of a PNG file.
struct decodedPNG {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pix;
  // `pix` holds four bytes per pixel, row after row, so pixel (x, y) starts at 4 * (y * width +
  // x). For example, in a picture 10 wide, (9, 1) starts at byte 76.
  std::array<uint8_t, 4> at(uint32_t x, uint32_t y) const {
    const uint8_t* p = pix.data() + 4 * (y * width + x);
    return {p[0], p[1], p[2], p[3]};
  }
};

// PNG bytes as 8-bit RGBA; `bitDepth` is the depth the file stores.
decodedPNG decodePNG(const std::string& data, int* bitDepth = nullptr) {
  decodedPNG out;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, data.data(), data.size());
  spng_ihdr ihdr{};
  EXPECT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  size_t n = 0;
  // The buffer is sized for RGBA8 whatever the file stores. A 1-bit gray PNG and an 8-bit RGBA PNG
  // of the same pixels therefore give equal `pix`, which is what the packed-bitmap test compares.
  spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &n);
  out.pix.resize(n);
  EXPECT_EQ(spng_decode_image(ctx, out.pix.data(), n, SPNG_FMT_RGBA8, 0), 0);
  out.width = ihdr.width;
  out.height = ihdr.height;
  // Read from IHDR, so this is the depth stored in the file, not the 8 bits of the decoded buffer.
  if (bitDepth != nullptr) *bitDepth = ihdr.bit_depth;
  spng_ctx_free(ctx);
  return out;
}

decodedPNG readPNG(const std::string& path) {
  auto data = platform::ReadFile(path);
  EXPECT_TRUE(data.ok()) << path;
  // An unreadable file gives an empty picture of width 0, so the caller's size checks fail instead
  // of indexing into nothing.
  if (!data) return decodedPNG{};
  return decodePNG(*data);
}

using px = std::array<uint8_t, 4>;

// The raster of an image built from its dictionary entries and stream data.
platform::Result<rgbaRaster> rasterOf(const std::string& entries, const std::string& data,
                                      const std::vector<streamObj>& extra = {}) {
  imagePDF p = makeImagePDF(entries, data, extra);
  return decodePDFImageToRGBA(p.image);
}

// Copies the four channel bytes at (x, y) so that whole pixels compare with one EXPECT_EQ.
px pixel(const rgbaRaster& r, int x, int y) {
  const uint8_t* p = r.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

// 3 x 2 RGB pixels, 8 bits.
const std::string kRGB = std::string("\x10\x20\x30\x40\x50\x60\x70\x80\x90", 9) +
                         std::string("\xA0\xB0\xC0\xD0\xE0\xF0\x01\x02\x03", 9);

// Puts the filter type byte before every row. With Sub (type 1), each byte from the fourth on
// stores its difference to the byte three before, modulo 256. Three is one RGB pixel. For example,
// a row starting 0x10 0x20 0x30 0x40 stores 0x30 as its fourth byte.
std::string pngPredict(const std::string& rows, size_t rowBytes, uint8_t type) {
  // Sub (1) or None (0) rows for bytes per pixel 3.
  std::string out;
  for (size_t i = 0; i < rows.size(); i += rowBytes) {
    out.push_back(static_cast<char>(type));
    for (size_t j = 0; j < rowBytes; j++) {
      uint8_t c = rows[i + j];
      uint8_t left = (type == 1 && j >= 3) ? static_cast<uint8_t>(rows[i + j - 3]) : 0;
      out.push_back(static_cast<char>(c - left));
    }
  }
  return out;
}

// Reads from the untouched `rows` and writes to the copy, so each byte is differenced against its
// original neighbour `colors` bytes back. The first `colors` bytes of each row stay as they are.
// For example, 0x40 0x50 0x60 after 0x10 0x20 0x30 become 0x30 0x30 0x30.
std::string tiffPredict(const std::string& rows, size_t rowBytes, size_t colors) {
  std::string out = rows;
  for (size_t i = 0; i < rows.size(); i += rowBytes) {
    for (size_t j = rowBytes; j-- > colors;) {
      out[i + j] =
          static_cast<char>(static_cast<uint8_t>(rows[i + j]) - static_cast<uint8_t>(rows[i + j - colors]));
    }
  }
  return out;
}

// The unpredicted Flate image is the reference. Each predicted form must decode to exactly the
// same pixels, alpha included.
TEST(PDFImageDecode, PredictorsGiveTheSamePixelsAsUnpredictedData) {
  auto plain = rasterOf("/Width 3 /Height 2 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode",
                        flateBytes(kRGB));
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(pixel(*plain, 0, 0), (px{0x10, 0x20, 0x30, 255}));
  EXPECT_EQ(pixel(*plain, 2, 1), (px{0x01, 0x02, 0x03, 255}));
  struct {
    const char* name;
    std::string entries;
    std::string data;
  } cases[] = {
      {"png 15 with parms", "/DecodeParms << /Predictor 15 /Colors 3 /Columns 3 >>", pngPredict(kRGB, 9, 1)},
      {"png rows without parms", "", pngPredict(kRGB, 9, 1)},
      {"tiff 2", "/DecodeParms << /Predictor 2 /Colors 3 /Columns 3 >>", tiffPredict(kRGB, 9, 3)},
  };
  // The second case gives PNG-filtered rows with no DecodeParms at all, and still expects the
  // plain pixels.
  for (const auto& c : cases) {
    auto r = rasterOf(
        "/Width 3 /Height 2 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode " + c.entries,
        flateBytes(c.data));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->pix, plain->pix) << c.name;
  }
}

// Each case trips one check and must fail with its exact text. "png length": 2 gray pixels at 8
// bits make rows of 1 filter byte + 2 = 3 bytes, and 5 is not a multiple of 3. "short data": 4 x 2
// gray needs 8 bytes and gets 3.
TEST(PDFImageDecode, ErrorTexts) {
  struct {
    const char* name;
    std::string entries;
    std::string data;
    std::string want;
  } cases[] = {
      {"tiff at 16 bits", "/Width 1 /Height 1 /BitsPerComponent 16 /DecodeParms << /Predictor 2 >>", "\0\0",
       "TIFF predictor needs 8 bpc"},
      {"predictor 3", "/Width 1 /Height 1 /DecodeParms << /Predictor 3 >>", "x", "unsupported predictor 3"},
      {"png length", "/Width 2 /Height 2 /DecodeParms << /Predictor 12 >>", "abcde",
       "predictor data length 5 not multiple of row 3"},
      {"png filter 5", "/Width 2 /Height 1 /DecodeParms << /Predictor 12 >>", "\x05xy",
       "invalid PNG row filter 5"},
      {"short data", "/Width 4 /Height 2 /ColorSpace /DeviceGray", "abc",
       "short image sample data got 3 want 8"},
      {"separation", "/Width 1 /Height 1 /ColorSpace [/Separation /Black /DeviceGray 5 0 R]", "x",
       "color space \"Separation\" unsupported"},
      {"icc n 2", "/Width 1 /Height 1 /ColorSpace [/ICCBased 5 0 R]", "x", "ICCBased N=2 unsupported"},
      {"smask size", "/Width 1 /Height 1 /SMask 6 0 R", "x", "bad smask size"},
  };
  // Object 5 serves as the ICC profile stream (N 2) and as the Separation tint reference. Object 6
  // is a soft mask whose width of 0 gives "bad smask size".
  std::vector<streamObj> extra = {{5, "/N 2", "icc"}, {6, "/Width 0 /Height 1", "m"}};
  for (const auto& c : cases) {
    auto r = rasterOf(c.entries, c.data, extra);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  // Parameters that give a row of zero bytes are rejected with their own text.
  EXPECT_EQ(unfilterImageStream("abc", 1, 0, 1, 8, 1).error().message(), "zero row size");
}

TEST(PDFImageDecode, BitDepthsColourModelsAndDecode) {
  // 2-bit RGB, width 3 (odd): samples 0..3 give 0, 85, 170, 255; each row starts on a byte.
  // Row of 9 samples (18 bits -> 3 bytes): 0 1 2 | 3 0 1 | 2 3 0
  std::string twoBit = std::string("\x1B\x1B\x00", 3) + std::string("\x1B\x1B\x00", 3);
  auto r = rasterOf("/Width 3 /Height 2 /ColorSpace /DeviceRGB /BitsPerComponent 2", twoBit);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(pixel(*r, 0, 0), (px{0, 85, 170, 255}));
  EXPECT_EQ(pixel(*r, 1, 0), (px{255, 0, 85, 255}));
  EXPECT_EQ(pixel(*r, 2, 1), (px{170, 255, 0, 255}));

  // A 16-bit sample keeps its high byte: 0x8000 gives 128.
  auto g16 =
      rasterOf("/Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 16", std::string("\x80\x00", 2));
  ASSERT_TRUE(g16.ok());
  EXPECT_EQ(pixel(*g16, 0, 0), (px{128, 128, 128, 255}));

  // CMYK of all zeros is white. Full cyan removes red only, giving (0, 255, 255).
  auto cmyk = rasterOf("/Width 2 /Height 1 /ColorSpace /DeviceCMYK /BitsPerComponent 8",
                       std::string("\x00\x00\x00\x00\xFF\x00\x00\x00", 8));
  ASSERT_TRUE(cmyk.ok());
  EXPECT_EQ(pixel(*cmyk, 0, 0), (px{255, 255, 255, 255}));
  EXPECT_EQ(pixel(*cmyk, 1, 0), (px{0, 255, 255, 255}));

  // Decode [1 0] maps sample 0 to full intensity, so a black sample comes out white.
  auto inverted =
      rasterOf("/Width 1 /Height 1 /ColorSpace /DeviceGray /Decode [1 0]", std::string("\x00", 1));
  ASSERT_TRUE(inverted.ok());
  EXPECT_EQ(pixel(*inverted, 0, 0), (px{255, 255, 255, 255}));

  // An ICC profile stream with no N still decodes: the three sample bytes come out as the RGB
  // values 1, 2, 3.
  auto iccNone =
      rasterOf("/Width 1 /Height 1 /ColorSpace [/ICCBased 5 0 R]", "\x01\x02\x03", {{5, "", "icc"}});
  ASSERT_TRUE(iccNone.ok());
  EXPECT_EQ(pixel(*iccNone, 0, 0), (px{1, 2, 3, 255}));

  // With no ColorSpace the single byte is read as gray: 0x40 in each of R, G and B.
  auto noSpace = rasterOf("/Width 1 /Height 1", "\x40");
  ASSERT_TRUE(noSpace.ok());
  EXPECT_EQ(pixel(*noSpace, 0, 0), (px{0x40, 0x40, 0x40, 255}));
}

// Each case is a 2 x 1 picture of 8-bit indexes into the palette named in `space`. The extra
// object 5 is the two-byte gray palette used by "stream lookup".
TEST(PDFImageDecode, Indexed) {
  struct {
    const char* name;
    std::string space;
    std::string data;
    std::vector<px> want;
  } cases[] = {
      // hival 0 counts as 255, so index 1 still reaches the second entry.
      {"hival 0, string lookup",
       "[/Indexed /DeviceRGB 0 (\x01\x02\x03\x04\x05\x06)]",
       std::string("\x00\x01", 2),
       {{1, 2, 3, 255}, {4, 5, 6, 255}}},
      {"index beyond palette",
       "[/Indexed /DeviceRGB 5 (\x01\x02\x03)]",
       std::string("\x00\x04", 2),
       {{1, 2, 3, 255}, {0, 0, 0, 255}}},
      {"cmyk base",
       "[/Indexed /DeviceCMYK 1 <00000000000000FF>]",
       std::string("\x00\x01", 2),
       {{255, 255, 255, 255}, {0, 0, 0, 255}}},
      {"stream lookup",
       "[/Indexed /DeviceGray 1 5 0 R]",
       std::string("\x01\x00", 2),
       {{0x99, 0x99, 0x99, 255}, {0x11, 0x11, 0x11, 255}}},
  };
  // "index beyond palette": hival allows index 4, but the lookup holds one RGB entry, so index 4
  // reads as black. "cmyk base": entry 1 is 0 0 0 FF in CMYK, which is black. "stream lookup":
  // samples 1 and 0 pick the palette bytes 0x99 and 0x11.
  for (const auto& c : cases) {
    auto r = rasterOf("/Width 2 /Height 1 /BitsPerComponent 8 /ColorSpace " + c.space, c.data,
                      {{5, "", "\x11\x99"}});
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    for (int x = 0; x < 2; x++) EXPECT_EQ(pixel(*r, x, 0), c.want[x]) << c.name << " x=" << x;
  }
}

TEST(PDFImageDecode, SoftMask) {
  // A 1 x 1 mask over a 2 x 1 image: pixel 0 transparent with its colour kept, pixel 1 opaque.
  auto r = rasterOf(
      "/Width 2 /Height 1 /ColorSpace /DeviceGray /SMask 5 0 R", "\x20\x40",
      {{5, "/Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8", std::string("\x00", 1)}});
  // The mask is narrower than the image, so only pixel 0 gets its alpha from it. The colour stays
  // as decoded and only alpha changes.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(pixel(*r, 0, 0), (px{0x20, 0x20, 0x20, 0}));
  EXPECT_EQ(pixel(*r, 1, 0), (px{0x40, 0x40, 0x40, 255}));
}

TEST(PDFImageDecode, StreamBytes) {
  // Flate data that do not inflate are handed back as stored rather than failing. The
  // InflateStreamErrors test checks the same rule directly.
  imagePDF broken = makeImagePDF("/Width 1 /Height 1 /Filter /FlateDecode", "not zlib");
  auto b = pdfStreamBytes(broken.image);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, "not zlib");
  imagePDF lzw = makeImagePDF("/Width 1 /Height 1 /Filter /LZWDecode", "x");
  EXPECT_EQ(pdfStreamBytes(lzw.image).error().message(), "unsupported stream filter \"LZWDecode\"");
  imagePDF identity = makeImagePDF("/Width 1 /Height 1 /Filter /Identity", "stored");
  EXPECT_EQ(pdfStreamBytes(identity.image).value_or(""), "stored");
  // The trailer is a dictionary with no stream data, so asking for its bytes fails.
  EXPECT_EQ(pdfStreamBytes(identity.reader->Trailer()).error().message(), "not a stream");

  struct {
    const char* length;
    bool badLength;
  } lengths[] = {{"67108864", false}, {"67108865", true}, {"0", true}};
  for (const auto& c : lengths) {
    imagePDF p = makeImagePDF(std::string("/Length ") + c.length + " /Width 1 /Height 1", "abc");
    auto raw = pdfRawStreamBytes(p.image);
    bool bad = !raw.ok() && raw.error().message() == "bad stream length";
    EXPECT_EQ(bad, c.badLength) << c.length;
  }

  platform::Status st;
  std::string full = pdf::testing::flate(std::string(1000, 'a'));
  // Dropping the last four bytes, the zlib Adler-32 trailer, must give an error status. `part`
  // itself is not checked here.
  std::string part = inflateStream(full.substr(0, full.size() - 4), &st);
  EXPECT_FALSE(st.ok());
  // Input without a zlib stream comes back unchanged, and the status is reset to ok.
  EXPECT_EQ(inflateStream("plain", &st), "plain");
  EXPECT_TRUE(st.ok());
}

// inflateStream words the decompressor's outcomes in its own texts and keeps the bytes so far.
TEST(PDFImageDecode, InflateStreamErrors) {
  std::string text(1000, 'a');
  std::string full = pdf::testing::flate(text);
  std::string badSum = full;
  // Flipping the low bit of the last checksum byte leaves the deflate data whole. All 1000 bytes
  // still come out, next to the checksum error.
  badSum.back() = static_cast<char>(badSum.back() ^ 1);
  const struct {
    std::string data;
    std::string wantOut;
    std::string wantErr;  // empty: no error
  } cases[] = {
      {full, text, ""},
      {std::string("\x78\xbb", 2), std::string("\x78\xbb", 2), ""},  // not inflated: kept as it is
      {full.substr(0, full.size() - 4), text, "unexpected EOF"},
      {badSum, text, "zlib: invalid checksum"},
      {std::string("\x78\x9c\xff\xff", 4), "", "flate: corrupt input before offset 3"},
  };
  for (const auto& c : cases) {
    platform::Status st;
    EXPECT_EQ(inflateStream(c.data, &st), c.wantOut);
    EXPECT_EQ(st.ok() ? std::string() : st.error().message(), c.wantErr);
  }
}

TEST(PDFImageDecode, BitmapsAndPNGFiles) {
  platform::TempDir dir("imgtest");
  // 1-bit, width 10: rows of 2 bytes. 0 bits are black unless Decode is [1 0].
  std::string bits = std::string("\x80\x40", 2) + std::string("\x00\x00", 2);
  for (bool inverted : {false, true}) {
    imagePDF p = makeImagePDF(std::string("/Width 10 /Height 2 /BitsPerComponent 1 /ImageMask true") +
                                  (inverted ? " /Decode [1 0]" : ""),
                              bits);
    // The file name follows page-<page>-<key>.png inside the given folder.
    auto path = imageXObjectToPNG("doc.pdf", p.image, dir.path(), 3, "Im7");
    ASSERT_TRUE(path.ok()) << path.error().message();
    EXPECT_EQ(*path, dir.Join("page-3-Im7.png"));
    decodedPNG png = readPNG(*path);
    ASSERT_EQ(png.width, 10u);
    uint8_t set = inverted ? 0 : 255, clear = inverted ? 255 : 0;
    // Pixel 0 has its bit set and pixels 1 and 9 do not. Inverting Decode swaps the expected white
    // and black.
    EXPECT_EQ(png.at(0, 0)[0], set) << inverted;
    EXPECT_EQ(png.at(1, 0)[0], clear) << inverted;
    EXPECT_EQ(png.at(9, 1)[0], clear) << inverted;
  }

  // DCT data are refused before anything is written, so no file of that name appears.
  imagePDF jpeg = makeImagePDF("/Width 1 /Height 1 /Filter /DCTDecode", "\xFF\xD8\xFF");
  EXPECT_EQ(imageXObjectToPNG("doc.pdf", jpeg.image, dir.path(), 1, "J").error().message(), "jpeg image");
  EXPECT_FALSE(platform::FileExists(dir.Join("page-1-J.png")));

  imagePDF jbig2 = makeImagePDF("/Width 1 /Height 1 /BitsPerComponent 1 /Filter /JBIG2Decode", "x");
  EXPECT_EQ(imageXObjectToPNG("doc.pdf", jbig2.image, dir.path(), 1, "B").error().message(),
            "unsupported image filter \"JBIG2Decode\"");

  // The encoder's own check, which the figure renderer relies on as well.
  EXPECT_EQ(encodeRGBAPNG(rgbaRaster(0, 1)).error().message(), "png: bad image size");
  // A raster with zero height is rejected by the encoder before the path is opened, so no file is
  // left.
  EXPECT_EQ(writeRGBAPNG(dir.Join("empty.png"), rgbaRaster(3, 0)).error().message(), "png: bad image size");
  EXPECT_FALSE(platform::FileExists(dir.Join("empty.png")));

  imagePDF zero = makeImagePDF("/Width 0 /Height 1", "x");
  EXPECT_EQ(imageXObjectToPNG("doc.pdf", zero.image, dir.path(), 1, "Z").error().message(), "bad image size");

  // 10^12 pixels is far past kMaxImagePixels (2^28). It fails on the declared size even though
  // only one data byte is present.
  imagePDF huge = makeImagePDF("/Width 1000000 /Height 1000000", "x");
  auto tooLarge = imageXObjectToPNG("doc.pdf", huge.image, dir.path(), 1, "H");
  ASSERT_FALSE(tooLarge.ok());
  EXPECT_NE(tooLarge.error().message().find("image too large"), std::string::npos);

  // A resource name never leads outside the folder.
  imagePDF gray = makeImagePDF("/Width 1 /Height 1", "\x40");
  auto crafted = imageXObjectToPNG("doc.pdf", gray.image, dir.path(), 2, "../../x/y");
  ASSERT_TRUE(crafted.ok());
  EXPECT_EQ(platform::DirName(*crafted), dir.path());
  // Each of the six dots and slashes, and the slash between x and y, becomes "_". That gives 9
  // characters, matching the 9 of the input.
  EXPECT_EQ(safePictureKey("../../x/y"), "______x_y");
  // A single dot is allowed, but a pair is replaced so that no ".." is left.
  EXPECT_EQ(safePictureKey("a..b"), "a__b");
}

// Fax data of a bitmap (1 bits black) encoded by libtiff: Group 4, or Group 3 one-dimensional
// with or without EOL codes.
enum class faxCoding { g4, g3WithEOL, g3NoEOL };
// Writes a one-strip TIFF with MINISWHITE, so 1 bits are black, then reopens it and reads the raw
// strip. The strip is bare fax data, with no TIFF framing. `tmpPath` is overwritten on each call.
std::string encodeFax(const std::string& rows, uint32_t w, uint32_t h, const std::string& tmpPath,
                      faxCoding coding) {
  TIFF* t = TIFFOpen(tmpPath.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  if (coding == faxCoding::g4) {
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  } else {
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    // A Group 3 options value of 0 selects one-dimensional coding. The extra fax mode flags below
    // drop the EOL codes and the return-to-control sequence.
    TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, 0);
    if (coding == faxCoding::g3NoEOL) TIFFSetField(t, TIFFTAG_FAXMODE, FAXMODE_NORTC | FAXMODE_NOEOL);
  }
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
  TIFFWriteEncodedStrip(t, 0, const_cast<char*>(rows.data()), static_cast<tmsize_t>(rows.size()));
  TIFFClose(t);
  t = TIFFOpen(tmpPath.c_str(), "r");
  std::string raw(static_cast<size_t>(TIFFRawStripSize(t, 0)), '\0');
  TIFFReadRawStrip(t, 0, raw.data(), static_cast<tmsize_t>(raw.size()));
  TIFFClose(t);
  return raw;
}

TEST(PDFImageDecode, CCITTGroup4) {
  platform::TempDir dir("ccitt");
  // 16 x 4: a black bar in row 1 and one black pixel in row 3.
  std::string rows = std::string("\x00\x00", 2) + std::string("\xFF\xF0", 2) + std::string("\x00\x00", 2) +
                     std::string("\x01\x00", 2);
  std::string g4 = encodeFax(rows, 16, 4, dir.Join("t.tif"), faxCoding::g4);
  // K of -1 selects Group 4, and blackIs1 false matches the default Decode. The decoder must
  // rebuild exactly the rows libtiff encoded.
  auto bitmap = decodeCCITTBitmap(g4, 16, 4, -1, false);
  ASSERT_TRUE(bitmap.ok()) << bitmap.error().message();
  EXPECT_EQ(*bitmap, rows);
  // A two-byte prefix cannot describe 40 rows, and data that end early fail.
  EXPECT_FALSE(decodeCCITTBitmap(g4.substr(0, 2), 16, 40, -1, false).ok());
  // One column past kMaxCCITTWidth is refused whatever the data.
  EXPECT_FALSE(decodeCCITTBitmap(g4, kMaxCCITTWidth + 1, 1, -1, false).ok());

  imagePDF p = makeImagePDF(
      "/Width 16 /Height 4 /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 16 >>",
      g4);
  auto path = imageXObjectToPNG("doc.pdf", p.image, dir.path(), 1, "Fax");
  ASSERT_TRUE(path.ok()) << path.error().message();
  decodedPNG png = readPNG(*path);
  // Through the whole path, fax 1 bits come out black and 0 bits white. In row 3, pixel 7 is the
  // single black pixel and pixel 8 next to it is white.
  EXPECT_EQ(png.at(0, 1), (px{0, 0, 0, 255}));
  EXPECT_EQ(png.at(0, 0), (px{255, 255, 255, 255}));
  EXPECT_EQ(png.at(7, 3), (px{0, 0, 0, 255}));
  EXPECT_EQ(png.at(8, 3), (px{255, 255, 255, 255}));
}

// Group 3 one-dimensional data, with and without EOL codes, over runs of every length class
// (terminating, make-up and the shared long make-up codes).
TEST(PDFImageDecode, CCITTGroup3) {
  platform::TempDir dir("ccitt3");
  // A 6000-pixel row is 750 bytes, so the bitmap is 18000 bytes over 24 rows.
  const uint32_t w = 6000, h = 24;
  std::string rows((w + 7) / 8 * h, '\0');
  uint32_t seed = 12345;
  // A fixed linear congruential generator, so any failure repeats with the same bitmap. Bits above
  // the lowest 8 are used.
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (uint32_t y = 0; y < h; y++) {
    uint32_t x = 0;
    // Odd rows start black and even rows white. Colours alternate after each run.
    bool black = y % 2 == 1;
    while (x < w) {
      // Rows 0-7 take runs of 1 to 64, rows 8-15 up to 1800, and rows 16-23 up to 2700.
      uint32_t run = y < 8 ? 1 + next(64) : y < 16 ? 1 + next(1800) : 1 + next(2700);
      for (uint32_t i = x; i < std::min(w, x + run); i++) {
        // Bits are packed most significant first. Pixel i = 9, for example, sets 0x40 in byte 1 of
        // its row.
        if (black) rows[y * ((w + 7) / 8) + i / 8] |= static_cast<char>(0x80 >> (i % 8));
      }
      x += run;
      black = !black;
    }
  }
  for (faxCoding c : {faxCoding::g3WithEOL, faxCoding::g3NoEOL}) {
    std::string data = encodeFax(rows, w, h, dir.Join("t.tif"), c);
    auto bitmap = decodeCCITTBitmap(data, w, h, 0, false);
    ASSERT_TRUE(bitmap.ok()) << bitmap.error().message();
    EXPECT_TRUE(*bitmap == rows) << (c == faxCoding::g3NoEOL ? "without EOL" : "with EOL");
    // Half the data cannot hold all 24 rows, so decoding must fail with or without EOL codes.
    EXPECT_FALSE(decodeCCITTBitmap(data.substr(0, data.size() / 2), w, h, 0, false).ok());
  }
}

// A bitmap kept at one bit a pixel shows the same pixels as the RGBA one: masks either way up,
// data shorter than the rows (the rest reads 0), CCITT fax data; one scaled down is RGBA.
TEST(PDFImageDecode, PackedBitmapsKeepTheirPixels) {
  platform::TempDir dir("packed");
  std::string rows = std::string("\x00\x00", 2) + std::string("\xFF\xF0", 2) + std::string("\x00\x00", 2) +
                     std::string("\x01\x00", 2);
  const std::string g4 = encodeFax(rows, 16, 4, dir.Join("t.tif"), faxCoding::g4);
  struct Case {
    const char* name;
    std::string entries;
    std::string data;
  };
  // "mask" declares 10 x 3, which needs 6 bytes, but gives 3, so the last rows read as 0. "gray
  // 1-bit" is 9 wide: rows of 2 bytes, 2 rows.
  const Case cases[] = {
      {"mask", "/Width 10 /Height 3 /BitsPerComponent 1 /ImageMask true", std::string("\x80\x40\xA5", 3)},
      {"mask [1 0]", "/Width 10 /Height 3 /BitsPerComponent 1 /ImageMask true /Decode [1 0]",
       std::string("\x80\x40\xA5", 3)},
      {"gray 1-bit", "/Width 9 /Height 2 /BitsPerComponent 1 /ColorSpace /DeviceGray",
       std::string("\x5A\x80\xFF\x00", 4)},
      {"fax",
       "/Width 16 /Height 4 /BitsPerComponent 1 /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 16 >>",
       g4},
      {"fax [1 0]",
       "/Width 16 /Height 4 /BitsPerComponent 1 /Filter /CCITTFaxDecode /Decode [1 0] /DecodeParms << /K -1 "
       "/Columns 16 >>",
       g4},
  };
  for (const Case& c : cases) {
    imagePDF p = makeImagePDF(c.entries, c.data);
    // Limits of 0 leave both at full size, so the 1-bit depth of `packed` is allowed and the
    // pixels must match the RGBA form exactly.
    auto packed = imageXObjectPNG(p.image, 0, 0, true);
    auto wide = imageXObjectPNG(p.image, 0, 0, false);
    ASSERT_TRUE(packed.ok() && wide.ok()) << c.name;
    int packedDepth = 0, wideDepth = 0;
    decodedPNG a = decodePNG(*packed, &packedDepth), b = decodePNG(*wide, &wideDepth);
    EXPECT_EQ(packedDepth, 1) << c.name;
    EXPECT_EQ(wideDepth, 8) << c.name;
    EXPECT_EQ(a.width, b.width) << c.name;
    EXPECT_EQ(a.pix, b.pix) << c.name;
    auto file = imageXObjectToPNG("doc.pdf", p.image, dir.path(), 1, "B");
    ASSERT_TRUE(file.ok()) << c.name;
    // The written file is the RGBA form, so writing to disk does not pack bitmaps.
    EXPECT_EQ(platform::ReadFile(*file).value(), *wide) << c.name;
    int scaledDepth = 0;
    // A width limit of 4 forces scaling, and a scaled bitmap is always encoded as 8-bit RGBA.
    auto scaled = imageXObjectPNG(p.image, 4, 0, true);
    ASSERT_TRUE(scaled.ok()) << c.name;
    EXPECT_EQ(decodePNG(*scaled, &scaledDepth).width, 4u) << c.name;
    EXPECT_EQ(scaledDepth, 8) << c.name;
  }
}

// Of two pictures with the same area the first in name order is the page's; a larger one wins;
// stored JPEG data are written as they are, under a safe name.
TEST(PDFPageImages, LargestPictureAndNames) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>");
  // Page 1's two pictures both cover 4 pixels: Im2 is 2 x 2 and Im1 is 4 x 1. Im1 wins by name
  // order, not by dictionary order.
  b.obj(3, "<< /Type /Page /Parent 2 0 R /Resources << /XObject << /Im2 5 0 R /Im1 6 0 R >> >> >>");
  b.obj(4,
        "<< /Type /Page /Parent 2 0 R /Resources << /XObject << /Small 5 0 R /#2E#2E#2Fevil 7 0 R >> >> >>");
  b.stream(5, "/Subtype /Image /Width 2 /Height 2", "\x10\x20\x30\x40");
  b.stream(6, "/Subtype /Image /Width 4 /Height 1", "\x10\x20\x30\x40");
  b.stream(7, "/Subtype /Image /Width 8 /Height 8 /Filter /DCTDecode", "\xFF\xD8\xFF\xE0 jpeg");
  std::string path;
  platform::TempDir dir("largest");
  path = dir.Join("doc.pdf");
  ASSERT_TRUE(platform::WriteFile(path, b.finishTable("/Root 1 0 R")).ok());
  auto list = extractPDFPageImagePaths(path, dir.path());
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], dir.Join("page-1-Im1.png"));
  EXPECT_EQ((*list)[1], dir.Join("page-2-___evil.jpg"));
  // The JPEG bytes are copied unchanged and get the .jpg extension.
  EXPECT_EQ(platform::ReadFile((*list)[1]).value_or(""), "\xFF\xD8\xFF\xE0 jpeg");
}

TEST(PDFImageDecode, DownscaleAveragesThePixelsItMerges) {
  rgbaRaster src(4, 2);
  const uint8_t grays[8] = {0, 100, 200, 255, 50, 150, 250, 255};
  for (int i = 0; i < 8; i++) {
    uint8_t* p = src.at(i % 4, i / 4);
    p[0] = p[1] = p[2] = grays[i];
    p[3] = 255;
  }
  // Going from 4 x 2 to 2 x 1, each target pixel averages a 2 x 2 block.
  rgbaRaster half = downscaleRGBA(src, 2, 1);
  ASSERT_EQ(half.width, 2);
  ASSERT_EQ(half.height, 1);
  EXPECT_EQ(half.at(0, 0)[0], 75);   // (0 + 100 + 50 + 150) / 4
  EXPECT_EQ(half.at(1, 0)[0], 240);  // (200 + 255 + 250 + 255) / 4
  EXPECT_EQ(half.at(1, 0)[3], 255);
  rgbaRaster same = downscaleRGBA(src, 9, 9);  // never larger than the source
  EXPECT_EQ(same.width, 4);
  EXPECT_EQ(same.height, 2);
  EXPECT_EQ(same.pix, src.pix);
}

// OCR gets no picture finer than 600 dpi over the page nor over 50 million pixels: decoded
// pictures are scaled down to fit, JPEG data that large leaves the page to the renderer.
TEST(PDFPageImages, OversizedPicturesAreScaledForOCR) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R] /Count 4 >>");
  // 1 x 0.5 inch holding 1200 x 600 samples: 1200 dpi, to be halved.
  b.obj(3,
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 36] /Resources << /XObject << /Im0 7 0 R >> >> >>");
  // 1 x 1 inch at 100 dpi: kept as it is.
  b.obj(4,
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 72] /Resources << /XObject << /Im0 8 0 R >> >> >>");
  // JPEG data at 1300 dpi, and at 80 dpi but 64 million pixels: neither is written.
  b.obj(5,
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 72] /Resources << /XObject << /Im0 9 0 R >> >> >>");
  // 7200 points is 100 inches, so 8000 samples give 80 dpi. Yet 8000 x 8000 is 64 million pixels,
  // past the 50 million bound.
  b.obj(6,
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 7200 7200] /Resources << /XObject << /Im0 10 0 R >> >> "
        ">>");
  b.stream(7,
           "/Subtype /Image /Width 1200 /Height 600 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter "
           "/FlateDecode",
           flateBytes(std::string(1200 * 600, '\x80')));
  b.stream(8,
           "/Subtype /Image /Width 100 /Height 100 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter "
           "/FlateDecode",
           flateBytes(std::string(100 * 100, '\x40')));
  // JPEG data are not decoded here, so they cannot be scaled. An oversized one yields an empty
  // entry instead of a file.
  b.stream(9, "/Subtype /Image /Width 1300 /Height 1300 /Filter /DCTDecode", "\xFF\xD8\xFF\xE0 jpeg");
  b.stream(10, "/Subtype /Image /Width 8000 /Height 8000 /Filter /DCTDecode", "\xFF\xD8\xFF\xE0 jpeg");
  platform::TempDir dir("oversized");
  std::string path = dir.Join("doc.pdf");
  ASSERT_TRUE(platform::WriteFile(path, b.finishTable("/Root 1 0 R")).ok());
  auto list = extractPDFPageImagePaths(path, dir.path());
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), 4u);
  decodedPNG scaled = readPNG((*list)[0]);
  EXPECT_EQ(scaled.width, 600u);
  EXPECT_EQ(scaled.height, 300u);
  // Scaling averages equal samples, so the 0x80 gray survives unchanged.
  EXPECT_EQ(scaled.at(10, 10)[0], 0x80);
  decodedPNG kept = readPNG((*list)[1]);
  EXPECT_EQ(kept.width, 100u);
  EXPECT_EQ(kept.height, 100u);
  // Empty strings keep one entry per page, so the list stays aligned with the pages.
  EXPECT_EQ((*list)[2], "");
  EXPECT_EQ((*list)[3], "");
}

// Every scan of the corpus gives its pages' largest pictures, or none where nothing here decodes
// them (JBIG2, JPEG 2000) or the page holds no picture.
TEST(PDFPageImages, CorpusScans) {
  struct {
    const char* file;
    std::vector<std::string> exts;  // per page: the picture's extension, "" for none
  } cases[] = {
      {"ocrmypdf-2400dpi.pdf", {".png"}},
      {"ocrmypdf-3small.pdf", {".png", ".png", ".png"}},
      {"ocrmypdf-aspect.pdf", {".png"}},
      {"ocrmypdf-blank.pdf", {""}},
      {"ocrmypdf-c02-22.pdf", {".jpg"}},
      {"pdfminer-pdf-with-jbig2.pdf", {""}},
      // Its JPEG 2000 scans are skipped; a 1 x 1 picture remains on each page.
      {"pypdf-Seige_of_Vicksburg_Sample_OCR.pdf", {".png", ".png", ".png", ".png", ".png", ".png"}},
  };
  for (const auto& c : cases) {
    // A fresh folder per file, so no file written for one document can satisfy another's checks.
    platform::TempDir dir("pages");
    auto list =
        extractPDFPageImagePaths(std::string(CORVALEN_CORPUS_DIR) + "/pdf-scanned/" + c.file, dir.path());
    ASSERT_TRUE(list.ok()) << c.file << ": " << list.error().message();
    ASSERT_EQ(list->size(), c.exts.size()) << c.file;
    for (size_t i = 0; i < c.exts.size(); i++) {
      const std::string& got = (*list)[i];
      EXPECT_EQ(got.empty() ? "" : platform::Ext(got), c.exts[i]) << c.file << " page " << i + 1;
      // A written picture must lie in the folder and be non-empty.
      if (!got.empty()) {
        EXPECT_EQ(platform::DirName(got), dir.path());
        EXPECT_GT(platform::FileSize(got).value_or(0), 0u) << got;
      }
    }
  }
}

}  // namespace
}  // namespace tools::extract

namespace tools::extract {
namespace {

// zlib data that inflate to n zero bytes, made a piece at a time (a bomb of a few megabytes).
std::string zeroBomb(size_t n) {
  // Deflate at level 1 is fed 1 MiB chunks of zeros, so neither the input nor the output ever
  // holds n bytes. For n = 2^30 + 2^26, that is 1088 chunks.
  z_stream zs{};
  deflateInit(&zs, 1);
  std::string in(size_t{1} << 20, '\0'), out;
  char buf[65536];
  for (size_t left = n;;) {
    size_t k = std::min(left, in.size());
    left -= k;
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(k);
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (left == 0) break;
  }
  deflateEnd(&zs);
  return out;
}

// Runs `fn` in a child process whose address space is capped at `capMiB` and gives what it
// returned, or nothing when the child died (out of memory included) or missed the deadline.
// What the bombs may cost is bounded by the cap; the deadline only ends a hang.
std::optional<std::string> runCapped(const std::function<std::string()>& fn, long capMiB,
                                     int deadlineSeconds) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  // Only the child runs `fn`. The parent reads its result from the pipe, so a crash or an
  // out-of-memory error in the child cannot bring down the test process.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // RLIMIT_AS is in bytes: 512 MiB is 536870912. An allocation past it throws bad_alloc, which
    // ends the child with status 3.
    rlimit lim{static_cast<rlim_t>(capMiB) << 20, static_cast<rlim_t>(capMiB) << 20};
    setrlimit(RLIMIT_AS, &lim);
    std::string r;
    try {
      r = fn();
    } catch (const std::bad_alloc&) {
      _exit(3);
    }
    for (size_t off = 0; off < r.size();) {
      ssize_t k = write(fds[1], r.data() + off, r.size() - off);
      if (k <= 0) break;
      off += static_cast<size_t>(k);
    }
    // _exit skips atexit handlers and static destructors, so the child does not run the test
    // framework's teardown as well.
    _exit(0);
  }
  close(fds[1]);
  auto start = std::chrono::steady_clock::now();
  std::string out;
  bool late = false;
  for (;;) {
    double left =
        deadlineSeconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (left <= 0) {
      late = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // The timeout is the time left, plus 1 ms so that it never rounds to 0. A timeout or an
    // interrupted poll just loops and recomputes the time left.
    if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    char buf[4096];
    ssize_t k = read(fds[0], buf, sizeof buf);
    // A read of 0 means the child closed its end, by finishing or by dying. An error also ends the
    // reading.
    if (k <= 0) break;
    out.append(buf, static_cast<size_t>(k));
  }
  close(fds[0]);
  // The child is killed before waitpid, which would otherwise block on a hung child. waitpid then
  // reaps it either way.
  if (late) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // Exit status 0 is the only success. Death by a signal, the bad_alloc exit and a missed deadline
  // all give nothing.
  if (late || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// What the OCR picture extraction gives for a one-page file: the picture's size and first
// pixel, or its error.
std::string pagePicture(const std::string& file) {
  platform::TempDir dir("bomb");
  std::string path = dir.Join("doc.pdf");
  if (!platform::WriteFile(path, file).ok()) return "cannot write";
  auto list = extractPDFPageImagePaths(path, dir.path());
  if (!list) return "error " + list.error().message();
  if (list->size() != 1 || (*list)[0].empty()) return "no picture";
  decodedPNG png = readPNG((*list)[0]);
  return std::to_string(png.width) + "x" + std::to_string(png.height) + " " + std::to_string(png.at(0, 0)[0]);
}

std::string picturePage(const std::string& imageEntries, const std::string& data,
                        const std::vector<streamObj>& extra = {}) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  // A 2000-point square page is about 27.8 inches, so only very large pictures go past 600 dpi on
  // it.
  b.obj(
      3,
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 2000 2000] /Resources << /XObject << /Im0 4 0 R >> >> >>");
  b.stream(4, "/Type /XObject /Subtype /Image " + imageEntries, data);
  for (const auto& s : extra) b.stream(s.num, s.entries, s.data);
  return b.finishTable("/Root 1 0 R");
}

// A deadline that only a hang reaches: inflating a gigabyte takes seconds on an idle machine
// and some minutes on one whose every core is busy.
constexpr int kHangSeconds = 480;

TEST(PictureBombs, DeclaredSizeIsCheckedBeforeTheDataAreInflated) {
  // Streams that inflate past the 1 GiB cap behind pictures that need a byte or a few hundred;
  // before, each was inflated to the cap (and more, as the buffer doubled) before its size
  // counted. Now each costs what its size needs.
  const std::string bomb = zeroBomb((size_t{1} << 30) + (size_t{1} << 26));
  struct Case {
    std::string name;
    std::string file;
    std::string want;
    long capMiB;
  };
  const std::vector<Case> cases = {
      {"1x1 gray",
       picturePage("/Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode",
                   bomb),
       "1x1 0", 512},
      {"1x1 gray, PNG rows",
       picturePage("/Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 "
                   "/Filter /FlateDecode /DecodeParms << /Predictor 15 /Columns 1 >>",
                   bomb),
       "1x1 0", 512},
      {"Indexed lookup",
       picturePage("/Width 1 /Height 1 /ColorSpace [/Indexed /DeviceRGB 255 5 0 R] /BitsPerComponent 8",
                   std::string(1, '\0'), {{5, "/Filter /FlateDecode", bomb}}),
       "1x1 0", 512},
      {"soft mask",
       picturePage("/Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 /SMask 5 0 R",
                   std::string(1, '\x7f'),
                   {{5,
                     "/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                     "/BitsPerComponent 8 /Filter /FlateDecode",
                     bomb}}),
       "1x1 127", 512},
      // At the pixel cap: the samples and the raster, nothing more, and then the OCR size.
      {"16384 x 16384",
       picturePage("/Width 16384 /Height 16384 /ColorSpace /DeviceGray /BitsPerComponent 8 "
                   "/Filter /FlateDecode",
                   zeroBomb(size_t{16384} * 16384)),
       "7071x7071 0", 2048},
  };
  for (const auto& c : cases) {
    // Each case gets its own child, so a bomb that kills one case does not hide how the others
    // behave.
    auto got = runCapped([&] { return pagePicture(c.file); }, c.capMiB, kHangSeconds);
    ASSERT_TRUE(got.has_value()) << c.name << ": the child died or missed the deadline";
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(PictureBombs, InflateStopsAtItsCap) {
  // The whole-stream inflate gives its cap and an error; the prefix stops where asked.
  const std::string bomb = zeroBomb((size_t{1} << 30) + 1);
  auto got = runCapped(
      [&] {
        platform::Status st;
        std::string all = inflateStream(bomb, &st);
        // `st` is shared between the two calls. The final "ok" shows that the prefix call,
        // stopping at 10 bytes, leaves the status ok over the error the full inflate set.
        std::string head = inflateStreamPrefix(bomb, 10, &st);
        return std::to_string(all.size()) + " " + std::to_string(head.size()) + " " +
               (st.ok() ? "ok" : "error");
      },
      1800, kHangSeconds);
  ASSERT_TRUE(got.has_value()) << "the child died or missed the deadline";
  EXPECT_EQ(*got, std::to_string(size_t{1} << 30) + " 10 ok");
}

}  // namespace
}  // namespace tools::extract
