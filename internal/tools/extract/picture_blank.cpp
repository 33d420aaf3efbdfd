// Blank pictures: decoded row by row into cells, and judged by their marks.
#include "internal/tools/extract/picture_blank.h"

#include <fcntl.h>
#include <jpeglib.h>
#include <spng.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include "internal/tools/extract/pdfpageimages.h"
#include "internal/tools/extract/picture_check.h"

namespace tools::extract {

namespace {

// Cells of a 400th of the longer side: 8 pixels of a Letter page at 300 dpi.
constexpr int64_t kCellsOnLongerSide = 400;
// A cell is marked when its mean gray is this far from the paper's: a black stroke of an eighth
// of the cell, or a stroke of light gray (luma 200 on white) over half of it. A speck of 3 x 3
// black pixels in a cell of 8 x 8 is 36 levels; one of 2 x 2 is 16.
constexpr int kMarkLevels = 24;
// Marked cells beyond this share of all cells make a page that is not blank without more ado.
constexpr int64_t kMostMarkedShare = 100;  // one in a hundred

// Gray rows summed into cells of side x side pixels.
class cellGrid {
 public:
  cellGrid(int64_t width, int64_t height)
      : width_(width),
        height_(height),
        side_(std::max<int64_t>(1, std::max(width, height) / kCellsOnLongerSide)),
        cols_((width + side_ - 1) / side_),
        rows_((height + side_ - 1) / side_),
        sums_(static_cast<size_t>(cols_ * rows_), 0) {}
  void addRow(int64_t y, const uint8_t* gray) {
    if (y < 0 || y >= height_) return;
    uint32_t* row = sums_.data() + static_cast<size_t>((y / side_) * cols_);
    for (int64_t x = 0; x < width_; x++) row[x / side_] += gray[x];
    rowsSeen_++;
  }
  bool complete() const { return rowsSeen_ == height_; }
  bool blank() const {
    // The mean of each cell (cells at the right and bottom edges hold fewer pixels).
    std::vector<uint8_t> mean(sums_.size());
    std::array<int64_t, 256> histogram{};
    for (int64_t r = 0; r < rows_; r++) {
      const int64_t h = std::min(side_, height_ - r * side_);
      for (int64_t c = 0; c < cols_; c++) {
        const int64_t w = std::min(side_, width_ - c * side_);
        const size_t i = static_cast<size_t>(r * cols_ + c);
        mean[i] = static_cast<uint8_t>(sums_[i] / static_cast<uint64_t>(w * h));
        histogram[mean[i]]++;
      }
    }
    // The paper: the median cell.
    const int64_t cells = rows_ * cols_;
    int paper = 0;
    for (int64_t seen = 0; paper < 256; paper++) {
      seen += histogram[static_cast<size_t>(paper)];
      if (2 * seen >= cells) break;
    }
    std::vector<char> marked(mean.size(), 0);
    int64_t count = 0;
    for (size_t i = 0; i < mean.size(); i++) {
      if (std::abs(static_cast<int>(mean[i]) - paper) > kMarkLevels) {
        marked[i] = 1;
        if (++count * kMostMarkedShare > cells) return false;
      }
    }
    // A speck stays in one cell; a stroke of a letter, a line or a smudge spans two that touch.
    for (int64_t r = 0; r < rows_; r++) {
      for (int64_t c = 0; c < cols_; c++) {
        if (!marked[static_cast<size_t>(r * cols_ + c)]) continue;
        for (int64_t dr = 0; dr <= 1; dr++) {
          for (int64_t dc = -1; dc <= 1; dc++) {
            if (dr == 0 && dc <= 0) continue;
            const int64_t rr = r + dr, cc = c + dc;
            if (rr < rows_ && cc >= 0 && cc < cols_ && marked[static_cast<size_t>(rr * cols_ + cc)])
              return false;
          }
        }
      }
    }
    return true;
  }

 private:
  int64_t width_, height_, side_, cols_, rows_;
  std::vector<uint32_t> sums_;
  int64_t rowsSeen_ = 0;
};

// The luma of an RGB pixel, over white where it is transparent (as Tesseract sees it).
uint8_t lumaOver(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  const uint32_t y = (299u * r + 587u * g + 114u * b) / 1000u;
  return static_cast<uint8_t>((y * a + 255u * (255u - a)) / 255u);
}

// A FILE over a descriptor of the regular file at `path`; null when it is none.
FILE* openPicture(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) ::close(fd);
  return f;
}

struct fileCloser {
  FILE* f;
  ~fileCloser() {
    if (f != nullptr) std::fclose(f);
  }
};

bool pngLooksBlank(FILE* f) {
  spng_ctx* ctx = spng_ctx_new(0);
  if (ctx == nullptr) return false;
  struct ctxFree {
    spng_ctx* c;
    ~ctxFree() { spng_ctx_free(c); }
  } freeOnExit{ctx};
  spng_set_crc_action(ctx, SPNG_CRC_USE, SPNG_CRC_USE);
  if (spng_set_png_file(ctx, f) != 0) return false;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx, &ihdr) != 0 || ihdr.interlace_method != SPNG_INTERLACE_NONE) return false;
  const int64_t w = ihdr.width, h = ihdr.height;
  if (w < kPictureMinSide || h < kPictureMinSide) return true;
  if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kPictureMaxPixels) return false;
  if (spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_PROGRESSIVE) != 0) return false;
  cellGrid grid(w, h);
  std::vector<uint8_t> rgba(static_cast<size_t>(4 * w)), gray(static_cast<size_t>(w));
  for (int64_t y = 0; y < h; y++) {
    spng_row_info info{};
    if (spng_get_row_info(ctx, &info) != 0) return false;
    const int err = spng_decode_row(ctx, rgba.data(), rgba.size());
    if (err != 0 && err != SPNG_EOI) return false;
    for (int64_t x = 0; x < w; x++) {
      const uint8_t* p = rgba.data() + 4 * x;
      gray[static_cast<size_t>(x)] = lumaOver(p[0], p[1], p[2], p[3]);
    }
    grid.addRow(info.row_num, gray.data());
    if (err == SPNG_EOI) break;
  }
  return grid.complete() && grid.blank();
}

// libjpeg reports a fatal error by jumping back to the decoding function.
struct jpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf back;
};

[[noreturn]] void onJPEGError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<jpegError*>(cinfo->err)->back, 1);
}
void onJPEGMessage(j_common_ptr) {}

// The decoding itself: nothing here has a destructor, so the jump skips none. `addRow` gets each
// gray row of the picture as decoded (scaled down by up to 8 on a large picture).
bool decodeJPEGGray(FILE* f, jpeg_decompress_struct* cinfo, jpegError* err, uint8_t* row, size_t rowBytes,
                    const std::function<void(int64_t, int64_t, int64_t, const uint8_t*)>& addRow) {
  if (setjmp(err->back) != 0) return false;
  jpeg_create_decompress(cinfo);
  jpeg_stdio_src(cinfo, f);
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return false;
  if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK) return false;
  if (static_cast<uint64_t>(cinfo->image_width) * cinfo->image_height > kPictureMaxPixels) return false;
  cinfo->out_color_space = JCS_GRAYSCALE;
  // The eighth of a large picture is the mean of each of its 8 x 8 blocks, which the cells
  // average anyway.
  unsigned denom = 8;
  while (denom > 1 && std::max(cinfo->image_width, cinfo->image_height) / denom < kCellsOnLongerSide)
    denom /= 2;
  cinfo->scale_num = 1;
  cinfo->scale_denom = denom;
  cinfo->dct_method = JDCT_IFAST;
  if (!jpeg_start_decompress(cinfo)) return false;
  if (cinfo->output_components != 1 || cinfo->output_width > rowBytes) return false;
  while (cinfo->output_scanline < cinfo->output_height) {
    const int64_t y = cinfo->output_scanline;
    JSAMPROW rows[1] = {row};
    if (jpeg_read_scanlines(cinfo, rows, 1) != 1) return false;
    addRow(cinfo->output_width, cinfo->output_height, y, row);
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

bool jpegLooksBlank(FILE* f, const pictureInfo& info) {
  if (info.width < kPictureMinSide || info.height < kPictureMinSide) return true;
  jpeg_decompress_struct cinfo{};
  jpegError err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = onJPEGError;
  err.mgr.output_message = onJPEGMessage;
  std::vector<uint8_t> row(static_cast<size_t>(info.width) + 8);
  std::optional<cellGrid> grid;
  const bool decoded = decodeJPEGGray(f, &cinfo, &err, row.data(), row.size(),
                                      [&](int64_t w, int64_t h, int64_t y, const uint8_t* gray) {
                                        if (!grid) grid.emplace(w, h);
                                        grid->addRow(y, gray);
                                      });
  jpeg_destroy_decompress(&cinfo);
  return decoded && grid && grid->complete() && grid->blank();
}

int quietTIFF(TIFF*, void*, const char*, const char*, va_list) { return 1; }

bool tiffLooksBlank(FILE* f) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts == nullptr) return false;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, quietTIFF, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, quietTIFF, nullptr);
  TIFF* t = TIFFFdOpenExt(::fileno(f), "picture", "rm", opts);
  TIFFOpenOptionsFree(opts);
  if (t == nullptr) return false;
  struct tiffCloser {
    TIFF* t;
    ~tiffCloser() {
      // The descriptor is the FILE's, which closes it.
      TIFFCleanup(t);
    }
  } closeOnExit{t};
  uint32_t w = 0, h = 0;
  uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISWHITE, planar = PLANARCONFIG_CONTIG;
  if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h)) return false;
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric)) return false;
  if (w < kPictureMinSide || h < kPictureMinSide) return true;
  if (uint64_t{w} * h > kPictureMaxPixels || TIFFIsTiled(t) || planar != PLANARCONFIG_CONTIG) return false;
  const bool gray = photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK;
  const bool rgb = photometric == PHOTOMETRIC_RGB && samples >= 3;
  if (!((gray && (bits == 1 || bits == 8)) || (rgb && bits == 8))) return false;
  const tmsize_t lineBytes = TIFFScanlineSize(t);
  if (lineBytes <= 0 || static_cast<uint64_t>(lineBytes) < (uint64_t{w} * samples * bits + 7) / 8)
    return false;
  std::vector<uint8_t> line(static_cast<size_t>(lineBytes)), out(w);
  cellGrid grid(w, h);
  for (uint32_t y = 0; y < h; y++) {
    if (TIFFReadScanline(t, line.data(), y, 0) < 0) return false;
    for (uint32_t x = 0; x < w; x++) {
      uint8_t v;
      if (bits == 1) {
        v = (line[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
      } else if (gray) {
        v = line[size_t{x} * samples];
      } else {
        const uint8_t* p = line.data() + size_t{x} * samples;
        v = lumaOver(p[0], p[1], p[2], 255);
      }
      out[x] = photometric == PHOTOMETRIC_MINISWHITE ? static_cast<uint8_t>(255 - v) : v;
    }
    grid.addRow(y, out.data());
  }
  return grid.complete() && grid.blank();
}

}  // namespace

namespace internal {

bool grayLooksBlank(const uint8_t* gray, int64_t width, int64_t height) {
  if (width < kPictureMinSide || height < kPictureMinSide) return true;
  cellGrid grid(width, height);
  for (int64_t y = 0; y < height; y++) grid.addRow(y, gray + y * width);
  return grid.blank();
}

}  // namespace internal

bool pictureLooksBlank(const std::string& path, uint64_t minPixels) {
  auto info = checkPictureFile(path);
  if (!info || info->width * info->height < minPixels) return false;
  FILE* f = openPicture(path);
  if (f == nullptr) return false;
  fileCloser closeOnExit{f};
  if (info->kind == "png") return pngLooksBlank(f);
  if (info->kind == "jpeg") return jpegLooksBlank(f, *info);
  if (info->kind == "tiff" && info->pages == 1) return tiffLooksBlank(f);
  return false;
}

}  // namespace tools::extract
