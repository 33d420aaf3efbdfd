#include "internal/tools/markdown/pdf_figures.h"

#include <fmt/format.h>
#include <spng.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "internal/platform/files.h"
#include "internal/platform/hash.h"
#include "internal/platform/log.h"
#include "internal/platform/process.h"
#include "internal/platform/regex.h"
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
};

// One decoded picture object, kept on disk between the two passes.
struct decodedPicture {
  bool ok = false;
  std::string file;  // its bytes, in the spill folder
  std::string ext;
  int64_t size = 0;
  std::string digest;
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

int64_t intOrZero(const pdf::Value& v) { return v.Kind() == pdf::KindInteger ? v.Int64() : 0; }

const platform::Regex& labelTokenPattern() {
  static const platform::Regex re(R"(^[0-9]+(\.[0-9]+)?$|^[sS]\d{2}$|^\d{1,2}/\d{1,2}/\d{2,4}$)");
  return re;
}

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

platform::Result<std::pair<std::string, std::string>> decodeXObjectImageBytes(const std::string& pdfPath,
                                                                              const pdf::Value& image,
                                                                              int page, int index) {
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
      platform::TempDir dir("img-decode");
      if (!dir.ok()) return platform::Error("cannot create temporary folder");
      auto png = extract::imageXObjectToPNG(pdfPath, image, dir.path(), page, fmt::format("img-{}", index));
      if (!png) return png.error();
      auto bytes = platform::ReadFile(*png);
      if (!bytes) return bytes.error();
      return std::make_pair(std::move(*bytes), std::string(".png"));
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
                                          std::vector<PageFigure>* figures, MarkdownExportReport* report) {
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
        onPage.push_back(candidate{static_cast<int>(n), ++idx, key, w, h, obj});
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
      if (!bytes || bytes->first.empty()) {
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
    if (!pictures[pictureOf[i]].ok) report->Unreadable++;
  }
  if (report->Unreadable > 0)
    report->UnreadableNote = fmt::format("{} pictures could not be read", report->Unreadable);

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
  for (auto& f : figures) {
    extract::ocrReading r = extract::ocrBestReading(*tess, f.AbsPath, "eng");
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

std::optional<pdfBox> chartRegionBBox(const pdf::Page& page) {
  try {
    pdf::Content c = page.Content();
    int n = 0;
    pdfBox b;
    for (const auto& t : c.Text) {
      std::string s(uc::TrimSpace(t.S));
      if (s.empty()) continue;
      if (!isChartLabelLine(s) && !labelTokenPattern().Matches(s) &&
          uc::ToLower(s).find("figure") == std::string::npos) {
        continue;
      }
      double x0 = t.X, x1 = t.X + std::max(t.W, 0.4 * t.FontSize);
      double y0 = t.Y - t.FontSize, y1 = t.Y;
      if (n == 0) {
        b = pdfBox{x0, y0, x1, y1};
      } else {
        b.x0 = std::min(b.x0, x0);
        b.y0 = std::min(b.y0, y0);
        b.x1 = std::max(b.x1, x1);
        b.y1 = std::max(b.y1, y1);
      }
      n++;
    }
    if (n < 2) return std::nullopt;
    double m = 0.08 * (b.x1 - b.x0);
    return pdfBox{b.x0 - m, b.y0 - m, b.x1 + m, b.y1 + m};
  } catch (const pdf::Failure&) {
    return std::nullopt;
  }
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
  pdfBox media = pageMediaBox(page);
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

platform::Result<renderedPNG> renderPageCropPNG(const std::string& pdfPath, int page) {
  auto exe = extract::findPdftoppmExecutable();
  if (!exe) return exe.error();
  platform::TempDir dir("drawn");
  if (!dir.ok()) return platform::Error("cannot create temporary folder");
  platform::RunOptions o;
  o.timeout = kRenderDeadline;
  auto run = platform::RunProgram(*exe,
                                  {"-png", "-f", std::to_string(page), "-l", std::to_string(page), "-r",
                                   "150", pdfPath, dir.Join("page")},
                                  o);
  if (!run) return platform::Error(fmt::format("pdftoppm: {} ()", run.error().message()));
  if (run->exit_code != 0 || run->timed_out) {
    std::string err = run->timed_out ? "signal: killed" : run->ErrorText();
    return platform::Error(
        fmt::format("pdftoppm: {} ({})", err, std::string(uc::TrimSpace(run->out + run->err))));
  }
  auto entries = platform::ReadDir(dir.path());
  if (!entries) return entries.error();
  std::string file;
  for (const auto& e : *entries) {
    if (e.name.rfind("page-", 0) == 0 && e.name.size() > 9 && e.name.substr(e.name.size() - 4) == ".png") {
      file = dir.Join(e.name);
      break;
    }
  }
  if (file.empty()) return platform::Error("no png from pdftoppm");
  auto bytes = platform::ReadFile(file);
  if (!bytes) return bytes.error();
  auto img = decodePNGBytes(*bytes);
  if (!img) return renderedPNG{std::move(*bytes), 0, 0};
  extract::rgbaRaster out = std::move(*img);
  auto opened = extract::openPDFWithRepair(pdfPath);
  if (opened) {
    try {
      pdf::Page p = opened->reader->Page(page);
      if (!p.V.IsNull()) {
        if (auto box = chartRegionBBox(p)) out = cropImageByPDFBox(out, p, *box);
      }
    } catch (const pdf::Failure&) {
      // A page that cannot be read again keeps the whole rendering.
    }
  }
  auto png = extract::encodeRGBAPNG(out);
  if (!png) return png.error();
  return renderedPNG{std::move(*png), static_cast<int>(out.width), static_cast<int>(out.height)};
}

platform::Status extractDrawnFigures(const std::string& path, const std::vector<mdPage>& pages,
                                     const std::string& imagesDir, const std::string& linkPrefix,
                                     std::vector<PageFigure>* figures, std::string* note) {
  if (uc::TrimSpace(imagesDir).empty()) return platform::OkStatus();
  const std::string prefix = linkFolder(linkPrefix);
  if (!extract::findPdftoppmExecutable()) {
    *note = "Drawn charts need the optional Poppler tools.";
    return platform::OkStatus();
  }
  int chart = kFirstDrawnChartNumber;
  for (const auto& p : pages) {
    int labels = 0;
    for (const auto& l : p.lines) {
      if (isChartLabelLine(l.text)) labels++;
    }
    if (labels <= 3 && figureCaptionOnPage(p.lines).empty()) continue;
    auto r = renderPageCropPNG(path, p.num);
    if (!r || r->bytes.empty()) continue;
    if (auto st = platform::MkdirAll(imagesDir); !st) return st;
    std::string name = pictureName(p.num, chart, ".png");
    std::string abs = platform::JoinPath(imagesDir, name);
    if (auto st = platform::WriteFile(abs, r->bytes); !st) return st;
    PageFigure f;
    f.Page = p.num;
    f.FileName = name;
    f.RelLink = prefix + name;
    f.Width = r->width;
    f.Height = r->height;
    f.AbsPath = abs;
    f.ContentSHA = platform::SHA256Hex(r->bytes);
    f.Source = "drawn";
    figures->push_back(std::move(f));
    chart++;
  }
  return platform::OkStatus();
}

}  // namespace tools::markdown
