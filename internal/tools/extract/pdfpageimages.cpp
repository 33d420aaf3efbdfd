// Page pictures of a PDF for OCR.
#include "internal/tools/extract/pdfpageimages.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "internal/platform/files.h"
#include "internal/tools/extract/pdfimage_decode.h"
#include "internal/tools/extract/pdfrepair.h"
#include "internal/tools/extract/pdfstream.h"
#include "pdf/lex.h"

namespace tools::extract {

bool isJPEG(std::string_view data) {
  return data.size() >= 3 && static_cast<uint8_t>(data[0]) == 0xFF && static_cast<uint8_t>(data[1]) == 0xD8 &&
         static_cast<uint8_t>(data[2]) == 0xFF;
}

std::string imageExtForBytes(std::string_view data) {
  if (isJPEG(data)) return ".jpg";
  if (data.size() > 7 && static_cast<uint8_t>(data[0]) == 0x89 && data[1] == 0x50) return ".png";
  return ".bin";
}

namespace {

// OCR gains nothing from more than 600 dots per inch of the page, nor from more than 50 million
// pixels, and Tesseract needs minutes and gigabytes for a picture far beyond them.
constexpr double kOCRMaxDPI = 600;
constexpr double kOCRMaxPixels = 50e6;

// The largest size OCR is given of a w x h picture on this page, or nothing when it fits.
std::optional<std::pair<int64_t, int64_t>> ocrPictureSize(const pdf::Page& page, int64_t w, int64_t h) {
  double s = 1;
  pdf::Value box = page.findInherited("MediaBox");
  if (box.Len() == 4) {
    double pw = std::abs(box.Index(2).Float64() - box.Index(0).Float64());
    double ph = std::abs(box.Index(3).Float64() - box.Index(1).Float64());
    if (pw > 0 && ph > 0) {
      s = std::min(s, kOCRMaxDPI * pw / 72 / static_cast<double>(w));
      s = std::min(s, kOCRMaxDPI * ph / 72 / static_cast<double>(h));
    }
  }
  double pixels = static_cast<double>(w) * static_cast<double>(h);
  if (pixels > kOCRMaxPixels) s = std::min(s, std::sqrt(kOCRMaxPixels / pixels));
  if (s >= 1) return std::nullopt;
  return std::make_pair(std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(w) * s)),
                        std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(h) * s)));
}

}  // namespace

platform::Result<std::optional<pageImageCandidate>> largestXObjectImage(const std::string& pdfPath,
                                                                        const pdf::Page& page,
                                                                        const std::string& folder,
                                                                        int64_t pageNumber) {
  pdf::Value xobjects = page.Resources().Key("XObject");
  std::vector<std::string> names = xobjects.Keys();
  if (names.empty()) return platform::Error("no xobject dict");
  std::optional<pageImageCandidate> best;
  for (const std::string& name : names) {
    pdf::Value obj = xobjects.Key(name);
    if (obj.Key("Subtype").Name() != "Image") continue;
    pdf::Value wv = obj.Key("Width"), hv = obj.Key("Height");
    if (wv.Kind() != pdf::KindInteger || hv.Kind() != pdf::KindInteger) continue;
    int64_t w = wv.Int64(), h = hv.Int64();
    if (w <= 0 || h <= 0) continue;
    // The first bytes tell the kind; the whole stream is read only to be written as it is, and a
    // picture that is decoded reads no more of it than its size needs.
    auto head = pdfStreamHead(obj, 8);
    if (!head || head->empty()) continue;
    std::string filter = pdfFilterName(obj);
    std::string kind = filter == "DCTDecode" ? ".jpg" : imageExtForBytes(*head);
    pdf::Value bpc = obj.Key("BitsPerComponent");
    bool oneBit = bpc.Kind() == pdf::KindInteger && bpc.Int64() == 1;
    std::string path;
    auto fit = ocrPictureSize(page, w, h);
    if (kind == ".bin" || filter == "CCITTFaxDecode" || oneBit) {
      auto png = fit ? imageXObjectToPNG(pdfPath, obj, folder, pageNumber, name, fit->first, fit->second)
                     : imageXObjectToPNG(pdfPath, obj, folder, pageNumber, name);
      if (!png) continue;
      path = *png;
    } else if (fit) {
      // JPEG and PNG data are handed on as they are and cannot be shrunk here. Such a picture
      // still counts as the page's largest, but is not written: the page is left to pdftoppm,
      // which renders it at the OCR resolution.
    } else {
      auto bytes = pdfStreamBytes(obj);
      if (!bytes || bytes->empty()) continue;
      path = platform::JoinPath(folder, fmt::format("page-{}-{}{}", pageNumber, safePictureKey(name), kind));
      if (!platform::WriteFileAtomic(path, *bytes).ok()) continue;
    }
    // Compare areas without overflow: both sides are positive 64-bit integers.
    if (!best || static_cast<__int128>(w) * h > static_cast<__int128>(best->width) * best->height) {
      best = pageImageCandidate{w, h, path};
    }
  }
  if (best && best->path.empty()) return std::optional<pageImageCandidate>();
  return best;
}

platform::Result<std::vector<std::string>> extractPDFPageImagePaths(const std::string& pdfPath,
                                                                    const std::string& folder) {
  auto opened = openPDFWithRepair(pdfPath);
  if (!opened) return opened.error();
  std::vector<std::string> list;
  int64_t n = 0;
  try {
    n = opened->reader->NumPage();
  } catch (const pdf::Failure& f) {
    return f.error();
  }
  // A page tree may claim any count; pages past the real ones come back null and cost nothing,
  // but the list itself must stay small.
  if (n < 0) n = 0;
  if (n > 100000) n = 100000;
  list.resize(static_cast<size_t>(n));
  for (int64_t i = 1; i <= n; i++) {
    try {
      pdf::Page page = opened->reader->Page(i);
      if (page.V.IsNull()) continue;
      auto cand = largestXObjectImage(pdfPath, page, folder, i);
      if (cand && cand->has_value()) list[static_cast<size_t>(i - 1)] = (*cand)->path;
    } catch (const pdf::Failure&) {
      // A damaged page gives no picture; the others still count.
    }
  }
  return list;
}

}  // namespace tools::extract
