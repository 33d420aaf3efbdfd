#include "internal/tools/markdown/pdf_figures.h"

#include <fmt/format.h>
#include <spng.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "internal/platform/files.h"
#include "internal/platform/hash.h"
#include "internal/platform/log.h"
#include "internal/platform/pool.h"
#include "internal/platform/process.h"
#include "internal/platform/regex.h"
#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"
#include "internal/tools/extract/ocr.h"
#include "internal/tools/extract/pdfimage_decode.h"
#include "internal/tools/extract/pdfrepair.h"
#include "internal/tools/extract/pdfstream.h"
#include "internal/tools/extract/pdftextclean.h"
#include "internal/tools/extract/poppler_path.h"
#include "internal/tools/extract/tesseract_path.h"
#include "pdf/content.h"
#include "pdf/lex.h"
#include "pdf/ps.h"

namespace tools::markdown {
namespace {

namespace uc = platform::unicode;

// The folder part of a picture link: the prefix trimmed, with a "/" after it when not empty.
std::string linkFolder(std::string_view linkPrefix) {
  std::string prefix(uc::TrimSpace(linkPrefix));
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  return prefix;
}

// pdftoppm renders one page at 150 dpi; a page that takes longer than this is skipped.
constexpr auto kRenderDeadline = std::chrono::seconds(300);

struct candidate {
  int pageNum = 0;
  int imgIdx = 0;
  std::string key;
  int64_t width = 0;
  int64_t height = 0;
  pdf::Value obj;
  bool pageScan = false;  // the picture has its page's shape and size: a scan of the page
};

// One decoded picture object, kept on disk between the two passes.
struct decodedPicture {
  bool ok = false;
  std::string file;  // its bytes, in the spill folder
  std::string ext;
  int64_t size = 0;
  std::string digest;
  bool textRead = false;  // not decoded, but its page's text holds what it shows
};

// One line on standard error per page or picture that could not be read. The cause may carry
// bytes of the damaged object: it is folded onto one line of valid text and cut short.
void warnPicture(const std::string& what) {
  std::string line = uc::ToValidUTF8Runs(what, "?");
  for (char& ch : line) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = ' ';
  }
  if (line.size() > 300) line = std::string(uc::CutUTF8(line, 300)) + "...";
  platform::log::Message(fmt::format("warning: {}\n", line.c_str()));
}

// A picture of at least 500 pixels a side whose shape is its page's within 5%: what a scanner
// makes of a whole page.
bool looksLikePageScan(const pdf::Page& page, int64_t w, int64_t h) {
  if (w < 500 || h < 500) return false;
  const pdfBox box = pageMediaBox(page);
  const double pw = std::abs(box.x1 - box.x0), ph = std::abs(box.y1 - box.y0);
  if (pw <= 0 || ph <= 0) return false;
  const double shape = pw / ph, picture = static_cast<double>(w) / static_cast<double>(h);
  return std::abs(picture - shape) <= 0.05 * shape;
}

int64_t intOrZero(const pdf::Value& v) { return v.Kind() == pdf::KindInteger ? v.Int64() : 0; }

std::string pictureName(int page, int idx, const std::string& ext) {
  return fmt::format("page-{:03}-img-{}{}", page, idx, ext.empty() ? ".png" : ext);
}

}  // namespace

std::optional<extract::rgbaRaster> decodePNGBytes(const std::string& data) {
  spng_ctx* ctx = spng_ctx_new(0);
  if (!ctx) return std::nullopt;
  std::optional<extract::rgbaRaster> out;
  spng_set_png_buffer(ctx, data.data(), data.size());
  spng_ihdr ihdr{};
  size_t size = 0;
  if (spng_get_ihdr(ctx, &ihdr) == 0 && ihdr.width > 0 && ihdr.height > 0 &&
      static_cast<int64_t>(ihdr.width) * ihdr.height <= extract::kMaxImagePixels &&
      spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
    extract::rgbaRaster img(ihdr.width, ihdr.height);
    if (size == img.pix.size() && spng_decode_image(ctx, img.pix.data(), size, SPNG_FMT_RGBA8, 0) == 0) {
      out = std::move(img);
    }
  }
  spng_ctx_free(ctx);
  return out;
}

platform::Result<std::pair<std::string, std::string>> decodeXObjectImageBytes(const std::string& /*pdfPath*/,
                                                                              const pdf::Value& image,
                                                                              int /*page*/, int /*index*/) {
  try {
    int64_t w = intOrZero(image.Key("Width"));
    int64_t h = intOrZero(image.Key("Height"));
    if (w <= 0 || h <= 0) return platform::Error("bad dimensions");
    std::string filter = extract::pdfFilterName(image);
    // The first bytes tell the kind; a picture that is decoded is read only as far as its size
    // needs, so the whole stream is read only to be kept as it is.
    std::string data;
    auto sb = extract::pdfStreamHead(image, 8);
    bool fromStream = sb && !sb->empty();
    if (fromStream) {
      data = std::move(*sb);
    } else {
      auto raw = extract::pdfRawStreamBytes(image);
      if (raw) data = std::move(*raw);
    }
    std::string ext = ".bin";
    if (filter == "DCTDecode" ||
        (data.size() >= 3 && static_cast<unsigned char>(data[0]) == 0xFF &&
         static_cast<unsigned char>(data[1]) == 0xD8 && static_cast<unsigned char>(data[2]) == 0xFF)) {
      ext = ".jpg";
    } else if (data.size() > 7 && static_cast<unsigned char>(data[0]) == 0x89 && data[1] == 0x50) {
      ext = ".png";
    }
    pdf::Value bpc = image.Key("BitsPerComponent");
    bool oneBit = bpc.Kind() == pdf::KindInteger && bpc.Int64() == 1;
    if (ext == ".bin" || filter == "CCITTFaxDecode" || oneBit) {
      // Made in memory; a scanned page's bitmap stays one bit a pixel.
      auto png = extract::imageXObjectPNG(image, 0, 0, true);
      if (!png) return png.error();
      return std::make_pair(std::move(*png), std::string(".png"));
    }
    if (fromStream) {
      auto whole = extract::pdfStreamBytes(image);
      auto raw = whole && !whole->empty() ? std::move(whole) : extract::pdfRawStreamBytes(image);
      data = raw ? std::move(*raw) : std::string();
    }
    return std::make_pair(std::move(data), ext);
  } catch (const std::exception& e) {
    return platform::Error(e.what());
  }
}

platform::Status extractPDFDocumentImages(const std::string& path, const std::string& imagesDir,
                                          const std::string& linkPrefix, const MarkdownExportOptions& opts,
                                          std::vector<PageFigure>* figures, MarkdownExportReport* report,
                                          const std::set<int>* pagesWithText) {
  if (opts.NoImages || uc::TrimSpace(imagesDir).empty()) return platform::OkStatus();
  bool folderExisted = platform::FileExists(imagesDir);
  if (auto st = platform::MkdirAll(imagesDir); !st) return st;
  // A folder made here and left without pictures is removed again.
  auto dropEmptyFolder = [&] {
    if (!folderExisted) (void)platform::Remove(imagesDir);
  };
  auto opened = extract::openPDFWithRepair(path);
  if (!opened) {
    dropEmptyFolder();
    return opened.error();
  }
  const pdf::Reader& r = *opened->reader;

  // Candidates, page by page; a page that cannot be read is counted and passed over.
  std::vector<candidate> cands;
  int64_t count = 0;
  try {
    count = r.NumPage();
  } catch (const std::exception& e) {
    report->Unreadable++;
    warnPicture(fmt::format("the page tree could not be read for pictures: {}", e.what()));
  }
  int missing = 0;
  for (int64_t n = 1; n <= count && missing < kMaxMissingPagesInARow; n++) {
    std::vector<candidate> onPage;
    int found = 0, small = 0;
    try {
      pdf::Page page = r.Page(n);
      if (page.V.IsNull()) {
        missing++;
        continue;
      }
      missing = 0;
      pdf::Value xobjects = page.Resources().Key("XObject");
      int idx = 0;
      for (const auto& key : xobjects.Keys()) {
        pdf::Value obj = xobjects.Key(key);
        if (obj.Key("Subtype").Name() != "Image") continue;
        found++;
        int64_t w = intOrZero(obj.Key("Width"));
        int64_t h = intOrZero(obj.Key("Height"));
        if (w < 48 || h < 48) {
          small++;
          continue;
        }
        onPage.push_back(
            candidate{static_cast<int>(n), ++idx, key, w, h, obj, looksLikePageScan(page, w, h)});
      }
    } catch (const std::exception& e) {
      report->Unreadable++;
      warnPicture(fmt::format("page {} could not be read for pictures: {}", n, e.what()));
      continue;
    }
    report->ImagesFound += found;
    report->SkippedSmall += small;
    for (auto& c : onPage) cands.push_back(std::move(c));
  }

  // First pass: each picture object is decoded once, whatever number of pages show it; its
  // bytes go to a spill file so that only one picture is ever held in memory.
  platform::TempDir spill("img-spill");
  if (!spill.ok()) {
    dropEmptyFolder();
    return platform::Error("cannot create temporary folder");
  }
  std::map<std::pair<uint32_t, uint16_t>, int> byObject;
  std::vector<decodedPicture> pictures;
  std::vector<int> pictureOf(cands.size(), -1);
  for (size_t i = 0; i < cands.size(); i++) {
    const candidate& c = cands[i];
    pdf::objptr ref = c.obj.ptr();
    auto key = std::make_pair(ref.id, ref.gen);
    auto known = ref.isZero() ? byObject.end() : byObject.find(key);
    if (known != byObject.end()) {
      pictureOf[i] = known->second;
    } else {
      decodedPicture d;
      platform::Result<std::pair<std::string, std::string>> bytes = platform::Error("");
      try {
        bytes = decodeXObjectImageBytes(opened->path, c.obj, c.pageNum, c.imgIdx);
      } catch (const std::exception& e) {
        bytes = platform::Error(e.what());
      }
      if ((!bytes || bytes->first.empty()) && c.pageScan && pagesWithText != nullptr &&
          pagesWithText->count(c.pageNum) != 0) {
        // A scan of a page whose text the page's own text layer gives (as a scanner's OCR
        // leaves it): the words are in the export, so the picture is no loss to report.
        d.textRead = true;
      } else if (!bytes || bytes->first.empty()) {
        warnPicture(fmt::format("picture {} on page {} could not be read: {}", c.key, c.pageNum,
                                bytes ? std::string("no picture data") : bytes.error().message()));
      } else {
        d.file = spill.Join(std::to_string(pictures.size()));
        d.ext = bytes->second;
        d.size = static_cast<int64_t>(bytes->first.size());
        d.digest = platform::SHA256Hex(bytes->first);
        d.ok = static_cast<bool>(platform::WriteFile(d.file, bytes->first));
        if (!d.ok)
          warnPicture(fmt::format("picture {} on page {} could not be kept for writing", c.key, c.pageNum));
      }
      pictures.push_back(std::move(d));
      pictureOf[i] = static_cast<int>(pictures.size()) - 1;
      if (!ref.isZero()) byObject.emplace(key, pictureOf[i]);
    }
    if (!pictures[pictureOf[i]].ok && !pictures[pictureOf[i]].textRead) report->Unreadable++;
  }
  if (report->Unreadable > 0)
    report->UnreadableNote =
        platform::Counted(report->Unreadable, "picture", "pictures") + " could not be read";

  std::map<std::string, std::set<int>> pagesOf;
  std::map<std::string, int> firstPage;
  for (size_t i = 0; i < cands.size(); i++) {
    const decodedPicture& d = pictures[pictureOf[i]];
    if (!d.ok) continue;
    pagesOf[d.digest].insert(cands[i].pageNum);
    firstPage.emplace(d.digest, cands[i].pageNum);
  }

  // Second pass: the pictures are written in page order, one at a time from their spill files.
  const std::string prefix = linkFolder(linkPrefix);
  int written = 0;
  int64_t total = 0;
  for (size_t i = 0; i < cands.size(); i++) {
    const candidate& c = cands[i];
    const decodedPicture& d = pictures[pictureOf[i]];
    if (!d.ok) continue;
    if (pagesOf[d.digest].size() > 2 && c.pageNum != firstPage[d.digest]) {
      report->SkippedRepeats++;
      continue;
    }
    if (written >= kMaxExportedPictures || total + d.size > kMaxExportedPictureBytes) {
      report->LimitReached = true;
      continue;
    }
    auto bytes = platform::ReadFile(d.file);
    if (!bytes) continue;
    std::string name = pictureName(c.pageNum, c.imgIdx, d.ext);
    std::string abs = platform::JoinPath(imagesDir, name);
    if (!platform::WriteFile(abs, *bytes)) {
      (void)platform::Remove(abs);  // no cut-off picture is left behind
      continue;
    }
    PageFigure f;
    f.Page = c.pageNum;
    f.FileName = name;
    f.RelLink = prefix + name;
    f.Width = static_cast<int>(c.width);
    f.Height = static_cast<int>(c.height);
    f.AbsPath = abs;
    f.ContentSHA = d.digest;
    figures->push_back(std::move(f));
    report->ImagesWritten++;
    written++;
    total += d.size;
  }
  if (report->LimitReached) {
    report->LimitNote =
        fmt::format("Picture export stopped at {} images or {} MB; some later pictures were skipped.",
                    kMaxExportedPictures, 200);
  }
  if (written == 0) dropEmptyFolder();
  return platform::OkStatus();
}

std::pair<std::vector<PageFigure>, MarkdownExportReport> attachPictureOCR(std::vector<PageFigure> figures,
                                                                          const MarkdownExportOptions& opts) {
  MarkdownExportReport report;
  if (opts.NoOCR || opts.NoImages || figures.empty()) return {std::move(figures), report};
  auto tess = extract::findTesseractExecutable();
  if (!tess) {
    report.TesseractMissing = true;
    return {std::move(figures), report};
  }
  // The OCR reader reads the pictures side by side, within the cores, small ones a few to a run.
  std::vector<std::string> paths;
  paths.reserve(figures.size());
  for (const PageFigure& f : figures) paths.push_back(f.AbsPath);
  std::vector<extract::ocrReading> readings = extract::ocrBestReadings(*tess, paths, "eng");
  for (size_t i = 0; i < figures.size(); i++) {
    PageFigure& f = figures[i];
    const extract::ocrReading& r = readings[i];
    if (r.error) continue;
    std::string text = extract::CleanPDFExtractedText(uc::TrimSpace(r.text)).first;
    if (wordCount(text) >= 3) {
      f.OCRText = text;
      f.OCRQuote = formatPictureOCRQuote(text);
    }
  }
  return {std::move(figures), report};
}

pdfBox pageMediaBox(const pdf::Page& page) {
  try {
    // Pages often leave the MediaBox to an ancestor in the page tree.
    pdf::Value box = page.findInherited("MediaBox");
    if (box.Kind() == pdf::KindArray && box.Len() >= 4) {
      double v[4];
      for (int i = 0; i < 4; i++) {
        pdf::Value e = box.Index(i);
        if (e.Kind() != pdf::KindInteger && e.Kind() != pdf::KindReal) return pdfBox{0, 0, 612, 792};
        v[i] = e.Float64();
      }
      return pdfBox{v[0], v[1], v[2], v[3]};
    }
  } catch (const pdf::Failure&) {
    // A damaged page tree reads as a Letter page.
  }
  return pdfBox{0, 0, 612, 792};
}

std::pair<double, double> pageSize(const pdf::Page& page) {
  pdfBox b = pageMediaBox(page);
  return {b.x1 - b.x0, b.y1 - b.y0};
}

extract::rgbaRaster cropRGBA(const extract::rgbaRaster& img, int left, int top, int right, int bottom) {
  extract::rgbaRaster out(right - left, bottom - top);
  for (int y = top; y < bottom; y++) {
    std::copy(img.at(left, y), img.at(left, y) + 4 * (right - left), out.at(0, y - top));
  }
  return out;
}

extract::rgbaRaster cropImageByPDFBox(const extract::rgbaRaster& img, const pdf::Page& page,
                                      const pdfBox& region) {
  return cropImageToBox(img, pageMediaBox(page), region);
}

extract::rgbaRaster cropImageToBox(const extract::rgbaRaster& img, const pdfBox& media,
                                   const pdfBox& region) {
  double pw = media.x1 - media.x0, ph = media.y1 - media.y0;
  if (pw <= 0 || ph <= 0) return img;
  // The render shows the MediaBox, so positions count from its lower-left corner.
  pdfBox box{region.x0 - media.x0, region.y0 - media.y0, region.x1 - media.x0, region.y1 - media.y0};
  double W = static_cast<double>(img.width), H = static_cast<double>(img.height);
  int right = static_cast<int>(std::min(box.x1 / pw * W, W));
  int left = static_cast<int>(std::max(W * box.x0 / pw, 0.0));
  if (right - left <= 9) return img;
  int bottom = static_cast<int>(std::min((1 - box.y0 / ph) * H, H));
  int top = static_cast<int>(std::max(H * (1 - box.y1 / ph), 0.0));
  if (bottom - top <= 9) return img;
  if (left < 0 || top < 0 || right > img.width || bottom > img.height) return img;
  return cropRGBA(img, left, top, right, bottom);
}

namespace {

// The size a PNG's header states; 0 by 0 for bytes that are no PNG.
std::pair<int, int> pngHeaderSize(const std::string& png) {
  static constexpr unsigned char kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 24 || std::memcmp(png.data(), kSig, 8) != 0 || png.compare(12, 4, "IHDR") != 0)
    return {0, 0};
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  uint32_t w = be32(16), h = be32(20);
  if (w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX) return {0, 0};
  return {static_cast<int>(w), static_cast<int>(h)};
}

// A render cut to the region (when there is one) as PNG bytes. Without a region the render's
// own bytes are handed on, never decoded; a render that does not decode is handed on whole.
renderedPNG cropRender(std::string bytes, const pdfBox& media, const std::optional<pdfBox>& region) {
  if (!region) {
    auto [w, h] = pngHeaderSize(bytes);
    return renderedPNG{std::move(bytes), w, h};
  }
  auto img = decodePNGBytes(bytes);
  if (!img) return renderedPNG{std::move(bytes), 0, 0};
  extract::rgbaRaster out = cropImageToBox(*img, media, *region);
  if (out.width == img->width && out.height == img->height) {
    auto [w, h] = pngHeaderSize(bytes);
    return renderedPNG{std::move(bytes), w, h};
  }
  // A fast compression level: a chart render is mostly flat colour, which the fast level packs
  // nearly as small in a fraction of the time.
  auto png = extract::encodeRGBAPNG(out, 1);
  if (!png) return renderedPNG{std::move(bytes), 0, 0};
  return renderedPNG{std::move(*png), static_cast<int>(out.width), static_cast<int>(out.height)};
}

// A region of a page as the pixel rectangle of a 150 dpi render (left, top, width, height), cut
// as a crop of the whole render would be; none when the region is too small to cut.
std::optional<std::array<int, 4>> renderSlice(const pdfBox& media, const pdfBox& region) {
  double pw = media.x1 - media.x0, ph = media.y1 - media.y0;
  if (!(pw > 0) || !(ph > 0)) return std::nullopt;
  constexpr double kScale = 150.0 / 72.0;
  double W = std::ceil(pw * kScale), H = std::ceil(ph * kScale);
  pdfBox box{region.x0 - media.x0, region.y0 - media.y0, region.x1 - media.x0, region.y1 - media.y0};
  int right = static_cast<int>(std::min(box.x1 / pw * W, W));
  int left = static_cast<int>(std::max(W * box.x0 / pw, 0.0));
  if (right - left <= 9) return std::nullopt;
  int bottom = static_cast<int>(std::min((1 - box.y0 / ph) * H, H));
  int top = static_cast<int>(std::max(H * (1 - box.y1 / ph), 0.0));
  if (bottom - top <= 9) return std::nullopt;
  return std::array<int, 4>{left, top, right - left, bottom - top};
}

// Renders pages first..last with one pdftoppm run at 150 dpi, only the slice when one is given
// (pdftoppm then draws that part alone: far less to draw and pack); the PNG bytes of each
// page, by page number. A failed run gives its error.
platform::Result<std::map<int, std::string>> renderPages(const std::string& exe, const std::string& pdfPath,
                                                         int first, int last,
                                                         const std::optional<std::array<int, 4>>& slice) {
  platform::TempDir dir("drawn");
  if (!dir.ok()) return platform::Error("cannot create temporary folder");
  platform::RunOptions o;
  o.timeout = kRenderDeadline * std::max(1, last - first + 1);
  o.max_memory = extract::kOCRChildMemory;
  std::vector<std::string> args{"-png", "-f", std::to_string(first), "-l", std::to_string(last), "-r", "150"};
  if (slice) {
    for (auto [flag, v] :
         {std::pair{"-x", (*slice)[0]}, {"-y", (*slice)[1]}, {"-W", (*slice)[2]}, {"-H", (*slice)[3]}}) {
      args.push_back(flag);
      args.push_back(std::to_string(v));
    }
  }
  args.push_back(pdfPath);
  args.push_back(dir.Join("page"));
  auto run = platform::RunProgram(exe, args, o);
  if (!run) return platform::Error(fmt::format("pdftoppm: {} ()", run.error().message()));
  if (run->exit_code != 0 || run->timed_out) {
    std::string err = run->timed_out ? "signal: killed" : run->ErrorText();
    return platform::Error(
        fmt::format("pdftoppm: {} ({})", err, std::string(uc::TrimSpace(run->out + run->err))));
  }
  auto entries = platform::ReadDir(dir.path());
  if (!entries) return entries.error();
  std::map<int, std::string> out;
  for (const auto& e : *entries) {
    int n = static_cast<int>(extract::RenderedPageNumber(e.name));
    if (n < first || n > last || out.count(n) || !e.is_regular) continue;
    auto bytes = platform::ReadFile(dir.Join(e.name));
    if (bytes && !bytes->empty()) out.emplace(n, std::move(*bytes));
  }
  if (out.empty()) return platform::Error("no png from pdftoppm");
  return out;
}

// The most pages one pdftoppm run renders: a run's files stay in its temporary folder until
// they are read, so a long run of chart pages is cut into pieces.
constexpr int kPagesPerRender = 8;

// What a page draws: each path segment and rectangle as a box in page space (the graphics
// matrix applied, forms included a few levels deep), at most kMaxDrawnBoxes of them.
constexpr size_t kMaxDrawnBoxes = 20000;

struct drawnBox {
  double x0, y0, x1, y1;
};

struct drawingCollector {
  using mat = std::array<double, 6>;  // a b c d e f
  std::vector<drawnBox> boxes;
  std::vector<mat> saved;
  mat ctm{1, 0, 0, 1, 0, 0};
  double cx = 0, cy = 0;  // the current point, in user space
  int forms = 0;          // forms run so far: a page that paints one form again and again is cut short
  static constexpr int kMaxFormRuns = 200;

  static mat mul(const mat& m, const mat& n) {  // m then n
    return {m[0] * n[0] + m[1] * n[2], m[0] * n[1] + m[1] * n[3],        m[2] * n[0] + m[3] * n[2],
            m[2] * n[1] + m[3] * n[3], m[4] * n[0] + m[5] * n[2] + n[4], m[4] * n[1] + m[5] * n[3] + n[5]};
  }
  std::pair<double, double> at(double x, double y) const {
    return {ctm[0] * x + ctm[2] * y + ctm[4], ctm[1] * x + ctm[3] * y + ctm[5]};
  }
  void add(const std::vector<std::pair<double, double>>& pts) {
    if (boxes.size() >= kMaxDrawnBoxes || pts.empty()) return;
    drawnBox b{1e300, 1e300, -1e300, -1e300};
    for (auto [x, y] : pts) {
      auto [px, py] = at(x, y);
      if (!std::isfinite(px) || !std::isfinite(py)) return;
      b.x0 = std::min(b.x0, px);
      b.y0 = std::min(b.y0, py);
      b.x1 = std::max(b.x1, px);
      b.y1 = std::max(b.y1, py);
    }
    boxes.push_back(b);
  }

  void run(const pdf::Value& content, const pdf::Value& resources, int depth) {
    if (depth > 3) return;
    pdf::Interpret(content, [&](pdf::Stack& stk, std::string_view op) {
      std::vector<pdf::Value> args;
      pdf::popArgs(stk, args);
      auto num = [&](size_t i) { return i < args.size() ? args[i].Float64() : 0.0; };
      if (op == "q") {
        if (saved.size() < 64) saved.push_back(ctm);
      } else if (op == "Q") {
        if (!saved.empty()) {
          ctm = saved.back();
          saved.pop_back();
        }
      } else if (op == "cm" && args.size() == 6) {
        ctm = mul({num(0), num(1), num(2), num(3), num(4), num(5)}, ctm);
      } else if (op == "m" && args.size() == 2) {
        cx = num(0);
        cy = num(1);
      } else if (op == "l" && args.size() == 2) {
        add({{cx, cy}, {num(0), num(1)}});
        cx = num(0);
        cy = num(1);
      } else if (op == "c" && args.size() == 6) {
        add({{cx, cy}, {num(0), num(1)}, {num(2), num(3)}, {num(4), num(5)}});
        cx = num(4);
        cy = num(5);
      } else if ((op == "v" || op == "y") && args.size() == 4) {
        add({{cx, cy}, {num(0), num(1)}, {num(2), num(3)}});
        cx = num(2);
        cy = num(3);
      } else if (op == "re" && args.size() == 4) {
        double x = num(0), y = num(1), w = num(2), h = num(3);
        add({{x, y}, {x + w, y}, {x, y + h}, {x + w, y + h}});
        cx = x;
        cy = y;
      } else if (op == "Do" && args.size() == 1) {
        pdf::Value x = resources.Key("XObject").Key(args[0].Name());
        if (x.Key("Subtype").Name() != "Form" || ++forms > kMaxFormRuns) return;
        mat keep = ctm;
        pdf::Value m = x.Key("Matrix");
        if (m.Kind() == pdf::KindArray && m.Len() == 6) {
          ctm = mul({m.Index(0).Float64(), m.Index(1).Float64(), m.Index(2).Float64(), m.Index(3).Float64(),
                     m.Index(4).Float64(), m.Index(5).Float64()},
                    ctm);
        }
        pdf::Value res = x.Key("Resources");
        size_t depthSaved = saved.size();
        run(x, res.IsNull() ? resources : res, depth + 1);
        saved.resize(std::min(saved.size(), depthSaved));
        ctm = keep;
      }
    });
  }
};

// The page's drawing; what was read before damage counts.
std::vector<drawnBox> pageDrawing(const pdf::Page& page) {
  drawingCollector c;
  try {
    c.run(page.V.Key("Contents"), page.Resources(), 0);
  } catch (const pdf::Failure&) {
    // keep what was collected
  }
  return std::move(c.boxes);
}

// A page holds a drawn figure only when it draws at least this many segments in one place.
constexpr int kDrawnOperatorsForAFigure = 4;

// The box of the largest group of drawn segments that touch or nearly touch (within 6 points):
// the figure's own extent. A frame around the page or a rule under a heading is one segment and
// makes no figure; none when no group reaches kDrawnOperatorsForAFigure segments.
std::optional<pdfBox> drawnFigureExtent(const std::vector<drawnBox>& boxes, const pdfBox& media) {
  if (boxes.size() < static_cast<size_t>(kDrawnOperatorsForAFigure)) return std::nullopt;
  // Segments are marked on a coarse grid over the page, each thickened by the touching distance;
  // groups are the grid's connected parts.
  constexpr double kTouch = 6;
  double pw = media.x1 - media.x0, ph = media.y1 - media.y0;
  if (!(pw > 0) || !(ph > 0) || pw > 200000 || ph > 200000) return std::nullopt;
  // Cells of 3 points, coarser on a huge page: the grid never passes 1000 by 1000.
  const double kCell = std::max(3.0, std::max(pw, ph) / 1000);
  int gw = static_cast<int>(pw / kCell) + 1, gh = static_cast<int>(ph / kCell) + 1;
  std::vector<int> owner(static_cast<size_t>(gw) * gh, -1);
  auto cellX = [&](double x) { return std::clamp(static_cast<int>((x - media.x0) / kCell), 0, gw - 1); };
  auto cellY = [&](double y) { return std::clamp(static_cast<int>((y - media.y0) / kCell), 0, gh - 1); };
  // Union-find over the segments, joined where their marks meet.
  std::vector<int> parent(boxes.size());
  for (size_t i = 0; i < parent.size(); i++) parent[i] = static_cast<int>(i);
  std::function<int(int)> find = [&](int i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  size_t marked = 0;
  constexpr size_t kMaxMarks = 4'000'000;
  for (size_t i = 0; i < boxes.size(); i++) {
    const drawnBox& b = boxes[i];
    // A segment that spans most of the page (a frame, a background) joins nothing.
    if (b.x1 - b.x0 > 0.9 * pw && b.y1 - b.y0 > 0.9 * ph) continue;
    int x0 = cellX(b.x0 - kTouch), x1 = cellX(b.x1 + kTouch), y0 = cellY(b.y0 - kTouch),
        y1 = cellY(b.y1 + kTouch);
    for (int y = y0; y <= y1 && marked < kMaxMarks; y++) {
      for (int x = x0; x <= x1; x++, marked++) {
        int& o = owner[static_cast<size_t>(y) * gw + x];
        if (o < 0) {
          o = static_cast<int>(i);
        } else {
          int a = find(o), c = find(static_cast<int>(i));
          if (a != c) parent[a] = c;
        }
      }
    }
  }
  std::map<int, std::pair<int, pdfBox>> groups;
  for (size_t i = 0; i < boxes.size(); i++) {
    const drawnBox& b = boxes[i];
    if (b.x1 - b.x0 > 0.9 * pw && b.y1 - b.y0 > 0.9 * ph) continue;
    auto [it, fresh] = groups.try_emplace(find(static_cast<int>(i)), 0, pdfBox{b.x0, b.y0, b.x1, b.y1});
    it->second.first++;
    pdfBox& g = it->second.second;
    g = pdfBox{std::min(g.x0, b.x0), std::min(g.y0, b.y0), std::max(g.x1, b.x1), std::max(g.y1, b.y1)};
  }
  const std::pair<int, pdfBox>* best = nullptr;
  for (const auto& [root, g] : groups) {
    if (best == nullptr || g.first > best->first) best = &g;
  }
  if (best == nullptr || best->first < kDrawnOperatorsForAFigure) return std::nullopt;
  return best->second;
}

// One line of glyphs on a baseline, with its extent.
struct glyphLine {
  std::string text;
  double x0 = 0, x1 = 0, y = 0, size = 0;
};

std::vector<glyphLine> glyphLines(const std::vector<pdf::Text>& items) {
  std::vector<glyphLine> out;
  const pdf::Text* prev = nullptr;
  for (const auto& t : items) {
    if (t.S.empty()) continue;
    double fs = t.FontSize > 0 ? t.FontSize : 10;
    double w = std::max(t.W, 0.4 * fs);
    if (prev == nullptr || std::abs(prev->Y - t.Y) > 0.5 * std::max(fs, prev->FontSize) ||
        t.X < out.back().x0 - 2 * fs) {
      out.push_back(glyphLine{t.S, t.X, t.X + w, t.Y, fs});
    } else {
      glyphLine& l = out.back();
      if (t.X - l.x1 > 0.12 * fs && !l.text.empty() && l.text.back() != ' ') l.text += ' ';
      l.text += t.S;
      l.x0 = std::min(l.x0, t.X);
      l.x1 = std::max(l.x1, t.X + w);
      l.size = std::max(l.size, fs);
    }
    prev = &t;
  }
  return out;
}

// A line of running text: words, several of them, not labels. Words a PDF sets without
// spaces between them count by their letters.
bool isTextLine(std::string_view text) {
  if (isChartLabelLine(text) || isNumberOnlyHeadingLine(text)) return false;
  int words = 0;
  size_t all = 0;
  for (auto f : textFields(text)) {
    size_t letters = 0;
    for (size_t i = 0; i < f.size();) {
      size_t len = 1;
      if (uc::IsLetter(uc::DecodeRune(f, i, &len))) letters++;
      i += len;
    }
    if (letters >= 2) words++;
    all += letters;
  }
  return words >= 4 || all >= 24;
}

}  // namespace

drawnFigureRegion figureRegionOf(const std::vector<pdf::Text>& items, const std::optional<pdfBox>& drawn) {
  static const platform::Regex caption(R"((?i)^figure\s+\d+)");
  drawnFigureRegion out;
  std::vector<glyphLine> lines = glyphLines(items);
  if (drawn) {
    // The drawing's own extent, with the labels that stand at it (axis ticks, legends), never
    // the text around it.
    pdfBox b = *drawn;
    const double near = 24;
    for (const auto& l : lines) {
      std::string s(uc::TrimSpace(l.text));
      if (s.empty() || isTextLine(s)) continue;
      if (l.x1 < drawn->x0 - near || l.x0 > drawn->x1 + near || l.y < drawn->y0 - near ||
          l.y - l.size > drawn->y1 + near)
        continue;
      b = pdfBox{std::min(b.x0, l.x0), std::min(b.y0, l.y - l.size), std::max(b.x1, l.x1),
                 std::max(b.y1, l.y)};
    }
    double m = 0.04 * std::max(b.x1 - b.x0, b.y1 - b.y0);
    out.region = pdfBox{b.x0 - m, b.y0 - m, b.x1 + m, b.y1 + m};
  }
  int n = 0;
  pdfBox b;
  for (const auto& l : lines) {
    if (drawn) break;
    std::string s(uc::TrimSpace(l.text));
    if (s.empty()) continue;
    bool label = isChartLabelLine(s) || isNumberOnlyHeadingLine(s) || caption.Matches(s);
    if (!label) continue;
    pdfBox e{l.x0, l.y - l.size, l.x1, l.y};
    if (n == 0) {
      b = e;
    } else {
      b.x0 = std::min(b.x0, e.x0);
      b.y0 = std::min(b.y0, e.y0);
      b.x1 = std::max(b.x1, e.x1);
      b.y1 = std::max(b.y1, e.y1);
    }
    n++;
  }
  if (!drawn && n >= 2) {
    double m = 0.08 * (b.x1 - b.x0);
    out.region = pdfBox{b.x0 - m, b.y0 - m, b.x1 + m, b.y1 + m};
  }
  // The lines inside the region (the whole page without one): a region whose lines are mostly
  // running text is a page of text, not a figure.
  int text = 0, labels = 0;
  for (const auto& l : lines) {
    std::string s(uc::TrimSpace(l.text));
    if (s.empty()) continue;
    if (out.region && (l.x1 < out.region->x0 || l.x0 > out.region->x1 || l.y < out.region->y0 ||
                       l.y - l.size > out.region->y1))
      continue;
    if (isTextLine(s)) {
      text++;
    } else {
      labels++;
    }
  }
  out.figure = text <= labels;
  return out;
}

platform::Status extractDrawnFigures(const std::string& path, const std::vector<mdPage>& pages,
                                     const std::string& imagesDir, const std::string& linkPrefix,
                                     std::vector<PageFigure>* figures, std::string* note) {
  if (uc::TrimSpace(imagesDir).empty()) return platform::OkStatus();
  const std::string prefix = linkFolder(linkPrefix);
  auto exe = extract::findPdftoppmExecutable();
  if (!exe) {
    *note = "Drawn charts need the optional Poppler tools.";
    return platform::OkStatus();
  }
  // The pages that hold a drawn figure: chart labels or a caption, drawn content, and a
  // region whose lines are not running text.
  struct chartPage {
    int num = 0;
    pdfBox media{0, 0, 612, 792};
    std::optional<pdfBox> region;
    std::optional<renderedPNG> png;
  };
  std::vector<chartPage> charts;
  {
    std::optional<extract::openedPDF> opened;
    for (const auto& p : pages) {
      int labels = 0;
      for (const auto& l : p.lines) {
        if (isChartLabelLine(l.text)) labels++;
      }
      if (labels <= 3 && figureCaptionOnPage(p.lines).empty()) continue;
      if (!opened) {
        auto o = extract::openPDFWithRepair(path);
        if (!o) return platform::OkStatus();  // nothing can be told about its pages
        opened = std::move(*o);
      }
      try {
        pdf::Page page = opened->reader->Page(p.num);
        if (page.V.IsNull()) continue;
        pdfBox media = pageMediaBox(page);
        std::optional<pdfBox> drawn = drawnFigureExtent(pageDrawing(page), media);
        if (!drawn) continue;  // nothing drawn: no figure
        drawnFigureRegion fig = figureRegionOf(page.Content().Text, drawn);
        if (!fig.figure) continue;
        charts.push_back(chartPage{p.num, media, fig.region, std::nullopt});
      } catch (const pdf::Failure&) {
        continue;
      }
    }
  }
  if (charts.empty()) return platform::OkStatus();

  // A page with a region renders only that slice, in a run of its own; runs of consecutive
  // pages to render whole go with one pdftoppm each; the runs go side by side.
  std::vector<std::optional<std::array<int, 4>>> slices(charts.size());
  for (size_t i = 0; i < charts.size(); i++) {
    if (charts[i].region) slices[i] = renderSlice(charts[i].media, *charts[i].region);
  }
  std::vector<std::pair<size_t, size_t>> runs;  // [first, last] indexes into charts
  for (size_t i = 0; i < charts.size(); i++) {
    if (!runs.empty() && !slices[i] && !slices[runs.back().second] &&
        charts[i].num == charts[runs.back().second].num + 1 &&
        i - runs.back().first < static_cast<size_t>(kPagesPerRender)) {
      runs.back().second = i;
    } else {
      runs.push_back({i, i});
    }
  }
  platform::ForEachIndex(runs.size(), [&](size_t r) {
    auto [a, b] = runs[r];
    auto rendered = renderPages(*exe, path, charts[a].num, charts[b].num, slices[a]);
    if (!rendered) return;  // a render that fails is skipped
    for (size_t i = a; i <= b; i++) {
      auto it = rendered->find(charts[i].num);
      if (it == rendered->end()) continue;
      // A slice is the crop already; a whole render is cut here, when its region is too small
      // to slice it is kept whole.
      charts[i].png = slices[i] ? cropRender(std::move(it->second), charts[i].media, std::nullopt)
                                : cropRender(std::move(it->second), charts[i].media, charts[i].region);
    }
  });
  if (platform::StopRequested()) return platform::Error("stopped", platform::ErrorKind::kStopped);

  int chart = kFirstDrawnChartNumber;
  for (auto& c : charts) {
    if (!c.png || c.png->bytes.empty()) continue;
    if (auto st = platform::MkdirAll(imagesDir); !st) return st;
    std::string name = pictureName(c.num, chart, ".png");
    std::string abs = platform::JoinPath(imagesDir, name);
    if (auto st = platform::WriteFile(abs, c.png->bytes); !st) {
      (void)platform::Remove(abs);
      return st;
    }
    PageFigure f;
    f.Page = c.num;
    f.FileName = name;
    f.RelLink = prefix + name;
    f.Width = c.png->width;
    f.Height = c.png->height;
    f.AbsPath = abs;
    f.ContentSHA = platform::SHA256Hex(c.png->bytes);
    f.Source = "drawn";
    figures->push_back(std::move(f));
    chart++;
  }
  return platform::OkStatus();
}

}  // namespace tools::markdown
