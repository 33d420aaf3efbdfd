// Page pictures of a PDF for OCR.
#include "internal/tools/extract/pdfpageimages.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <set>
#include <string_view>
#include <utility>

#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/tools/extract/pdfimage_decode.h"
#include "internal/tools/extract/pdfrepair.h"
#include "internal/tools/extract/pdfstream.h"
#include "internal/tools/extract/picture_blank.h"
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
    bool oneColour = false;
    if (kind == ".bin" || filter == "CCITTFaxDecode" || oneBit) {
      auto png = imageXObjectToPNG(pdfPath, obj, folder, pageNumber, name, fit ? fit->first : 0,
                                   fit ? fit->second : 0, &oneColour);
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
      best = pageImageCandidate{w, h, path, name, oneColour};
    }
  }
  if (best && best->path.empty()) return std::optional<pageImageCandidate>();
  return best;
}

namespace {

// How much of a page's content is looked through for something that draws: pages of scans and
// forms hold a few hundred bytes, drawings a few megabytes. A page whose content goes on past
// this, or has more parts, is taken to draw.
constexpr size_t kLayoutContentBytes = 16u << 20;
constexpr int kLayoutContentParts = 4096;
// The most pictures named by Do whose size is looked up on one page.
constexpr size_t kLayoutDrawnNames = 1000;

// Content operators that only set state, build paths or mark content: a page of nothing else
// leaves the paper blank. Any other operator, known or not, counts as drawing.
bool paintsNothing(std::string_view op) {
  static constexpr std::string_view kQuiet[] = {
      "q",   "Q",  "cm",  "w",  "J",  "j",  "M",  "d",  "ri",  "i",   "gs",  "CS", "cs", "SC",
      "SCN", "sc", "scn", "G",  "g",  "RG", "rg", "K",  "k",   "BT",  "ET",  "Tc", "Tw", "Tz",
      "TL",  "Tf", "Tr",  "Ts", "Td", "TD", "Tm", "T*", "BMC", "BDC", "EMC", "MP", "DP", "BX",
      "EX",  "d0", "d1",  "m",  "l",  "c",  "v",  "y",  "h",   "re",  "n",   "W",  "W*"};
  return std::find(std::begin(kQuiet), std::end(kQuiet), op) != std::end(kQuiet);
}

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }
bool isDelimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '/' || c == '%';
}

// What a page's content draws: whether any operator paints, and the names handed to Do.
struct contentScan {
  bool paints = false;
  std::set<std::string> drawn;
  // How many Do operators run, and whether any other operator paints.
  size_t doCount = 0;
  bool paintsBesideDo = false;
  // An inline picture declares more than kRenderMaxPicturePixels.
  bool oversizedInline = false;
  // How many cm operators run, and the matrix of the last one.
  size_t cmCount = 0;
  double cm[6] = {0, 0, 0, 0, 0, 0};
};

// The pixels an inline picture declares: its /W (/Width) times its /H (/Height), read from the
// dictionary between BI and ID; 0 when either is missing.
double inlinePicturePixels(std::string_view dict) {
  auto value = [&](std::string_view shortKey, std::string_view longKey) -> double {
    for (std::string_view key : {longKey, shortKey}) {
      for (size_t at = dict.find(key); at != std::string_view::npos; at = dict.find(key, at + 1)) {
        size_t after = at + key.size();
        if (at == 0 || dict[at - 1] != '/' || (after < dict.size() && !isSpace(dict[after]))) continue;
        while (after < dict.size() && isSpace(dict[after])) after++;
        double v = 0;
        size_t digits = 0;
        while (after < dict.size() && dict[after] >= '0' && dict[after] <= '9' && digits++ < 18)
          v = v * 10 + (dict[after++] - '0');
        return v;
      }
    }
    return 0;
  };
  return value("W", "Width") * value("H", "Height");
}

// One pass over the bytes; every step moves forward, so the pass ends.
void scanContent(std::string_view data, contentScan& out) {
  size_t i = 0, n = data.size();
  std::string lastName;
  // The numbers before the operator at hand, the last six kept.
  double numbers[6] = {0, 0, 0, 0, 0, 0};
  size_t numberCount = 0;
  auto regularEnd = [&](size_t from) {
    while (from < n && !isSpace(data[from]) && !isDelimiter(data[from])) from++;
    return from;
  };
  while (i < n) {
    char c = data[i];
    if (isSpace(c)) {
      i++;
    } else if (c == '%') {
      while (i < n && data[i] != '\n' && data[i] != '\r') i++;
    } else if (c == '(') {
      int depth = 0;
      for (; i < n; i++) {
        if (data[i] == '\\') {
          i++;
        } else if (data[i] == '(') {
          depth++;
        } else if (data[i] == ')' && --depth == 0) {
          i++;
          break;
        }
      }
    } else if (c == '<' && i + 1 < n && data[i + 1] != '<') {
      size_t close = data.find('>', i);
      i = close == std::string_view::npos ? n : close + 1;
    } else if (c == '/') {
      size_t end = regularEnd(i + 1);
      lastName.assign(data.substr(i + 1, end - i - 1));
      i = end;
    } else if (isDelimiter(c)) {
      i++;
    } else {
      size_t end = regularEnd(i);
      std::string_view word = data.substr(i, end - i);
      i = end;
      if ((word[0] >= '0' && word[0] <= '9') || word[0] == '+' || word[0] == '-' || word[0] == '.') {
        // A number operand: kept for a cm that may follow.
        char* end = nullptr;
        const std::string text(word.substr(0, 32));
        const double v = std::strtod(text.c_str(), &end);
        for (size_t k = 0; k + 1 < 6; k++) numbers[k] = numbers[k + 1];
        numbers[5] = std::isfinite(v) ? v : 0;
        numberCount++;
        continue;
      }
      if (word == "true" || word == "false" || word == "null") {
        continue;  // an operand
      }
      if (word == "cm") {
        out.cmCount++;
        if (numberCount >= 6) std::copy(std::begin(numbers), std::end(numbers), std::begin(out.cm));
      }
      numberCount = 0;
      if (word == "Do" && !lastName.empty() && out.drawn.size() < kLayoutDrawnNames)
        out.drawn.insert(lastName);
      if (word == "Do") {
        out.doCount++;
      } else if (!paintsNothing(word)) {
        out.paintsBesideDo = true;
      }
      if (!paintsNothing(word)) out.paints = true;
      if (word == "BI") {
        // An inline picture: its data runs from ID to the EI that stands alone.
        size_t at = data.find("ID", i);
        if (!(inlinePicturePixels(data.substr(i, at == std::string_view::npos ? n - i : at - i)) <=
              kRenderMaxPicturePixels))
          out.oversizedInline = true;
        size_t ei = at == std::string_view::npos ? n : at + 2;
        while (ei < n) {
          ei = data.find("EI", ei);
          if (ei == std::string_view::npos) {
            ei = n;
          } else if (isSpace(data[ei - 1]) && (ei + 2 >= n || isSpace(data[ei + 2]))) {
            ei += 2;
            break;
          } else {
            ei += 2;
          }
        }
        i = ei;
      }
      lastName.clear();
    }
  }
}

// Reads the content streams one after another into the scan; false when they could not all be
// read within the limits (the caller then takes the page to draw).
bool scanPageContent(const pdf::Value& contents, contentScan& out) {
  std::vector<pdf::Value> parts;
  if (contents.Kind() == pdf::KindArray) {
    if (contents.Len() > kLayoutContentParts) return false;
    for (int k = 0; k < contents.Len(); k++) parts.push_back(contents.Index(k));
  } else if (!contents.IsNull()) {
    parts.push_back(contents);
  }
  std::string data;
  for (const pdf::Value& part : parts) {
    if (part.Kind() != pdf::KindStream) continue;
    auto rd = part.Reader();
    std::string chunk(65536, '\0');
    for (;;) {
      if (data.size() > kLayoutContentBytes) return false;
      platform::Status st;
      size_t got = rd->Read(chunk.data(), chunk.size(), &st);
      data.append(chunk, 0, got);
      if (!st.ok()) {
        if (st.error().kind() != platform::ErrorKind::kEOF) return false;
        break;
      }
      if (got == 0) break;
    }
    // Parts are joined as if by white space between them.
    data.push_back('\n');
  }
  scanContent(data, out);
  return true;
}

// Forms, patterns and appearances looked through for pictures, in all, for one page; and how
// deep forms inside forms are followed.
constexpr int kLayoutNestedStreams = 16;
constexpr int kLayoutNestedDepth = 4;

bool streamDrawsOversizedPicture(const pdf::Value& strm, const pdf::Value& outerResources, int depth,
                                 int& budget);

// Whether the pictures named in `drawn` under `resources`, the pictures of the forms named
// there, or those of the resources' patterns, are over kRenderMaxPicturePixels.
bool drawsOversizedPicture(const pdf::Value& resources, const std::set<std::string>& drawn, int depth,
                           int* budgetLeft = nullptr) {
  int own = kLayoutNestedStreams;
  int& budget = budgetLeft != nullptr ? *budgetLeft : own;
  pdf::Value xobjects = resources.Key("XObject");
  for (const std::string& name : drawn) {
    pdf::Value obj = xobjects.Key(name);
    std::string subtype = obj.Key("Subtype").Name();
    if (subtype == "Image") {
      double pixels = obj.Key("Width").Float64() * obj.Key("Height").Float64();
      if (!(pixels <= kRenderMaxPicturePixels)) return true;
    } else if (subtype == "Form" && streamDrawsOversizedPicture(obj, resources, depth + 1, budget)) {
      return true;
    }
  }
  // A tiling pattern paints its own content wherever it fills.
  pdf::Value patterns = resources.Key("Pattern");
  for (const std::string& key : patterns.Keys()) {
    pdf::Value pat = patterns.Key(key);
    if (pat.Kind() == pdf::KindStream && streamDrawsOversizedPicture(pat, resources, depth + 1, budget))
      return true;
    if (budget <= 0) break;
  }
  return false;
}

// The same for the content of a form, pattern or appearance stream, with its own resources
// (or the outer ones).
bool streamDrawsOversizedPicture(const pdf::Value& strm, const pdf::Value& outerResources, int depth,
                                 int& budget) {
  if (strm.Kind() != pdf::KindStream || depth > kLayoutNestedDepth || budget <= 0) return false;
  budget--;
  contentScan scan;
  if (!scanPageContent(strm, scan)) return false;
  if (scan.oversizedInline) return true;
  pdf::Value resources = strm.Key("Resources");
  if (resources.IsNull()) resources = outerResources;
  return drawsOversizedPicture(resources, scan.drawn, depth, &budget);
}

// Whether the normal appearances of the annotations draw an oversized picture.
bool annotationsDrawOversizedPicture(const pdf::Value& annots) {
  int budget = kLayoutNestedStreams;
  int n = std::min(annots.Len(), kLayoutNestedStreams);
  for (int k = 0; k < n && budget > 0; k++) {
    pdf::Value ap = annots.Index(k).Key("AP").Key("N");
    if (ap.Kind() == pdf::KindStream) {
      if (streamDrawsOversizedPicture(ap, pdf::Value(), 1, budget)) return true;
    } else {
      // One appearance per state.
      for (const std::string& state : ap.Keys()) {
        if (streamDrawsOversizedPicture(ap.Key(state), pdf::Value(), 1, budget)) return true;
        if (budget <= 0) break;
      }
    }
  }
  return false;
}

}  // namespace

pageLayout pdfPageLayout(const pdf::Page& page) {
  pageLayout out;
  try {
    pdf::Value box = page.findInherited("MediaBox");
    if (box.Len() == 4) {
      double w = std::abs(box.Index(2).Float64() - box.Index(0).Float64());
      double h = std::abs(box.Index(3).Float64() - box.Index(1).Float64());
      if (std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0) {
        int64_t rotate = page.findInherited("Rotate").Int64() % 360;
        if (rotate < 0) rotate += 360;
        if (rotate == 90 || rotate == 270) std::swap(w, h);
        out.width = w;
        out.height = h;
      }
    }
  } catch (const pdf::Failure&) {
    out.width = out.height = 0;
  }
  try {
    contentScan scan;
    if (!scanPageContent(page.V.Key("Contents"), scan) || page.V.Key("Annots").Len() > 0) scan.paints = true;
    out.paints = scan.paints;
    if (scan.paints && !scan.paintsBesideDo && scan.doCount == 1 && scan.drawn.size() == 1 &&
        page.V.Key("Annots").Len() == 0 &&
        page.Resources().Key("XObject").Key(*scan.drawn.begin()).Key("Subtype").Name() == "Image")
      out.onlyPicture = *scan.drawn.begin();
    if (!out.onlyPicture.empty() && scan.cmCount == 1) {
      // The one picture is drawn over the unit square that the one cm maps: its samples over
      // that area are all the page shows of it.
      const pdf::Value picture = page.Resources().Key("XObject").Key(out.onlyPicture);
      // A soft mask is a picture of its own, drawn over the same square: the finer of the two.
      const pdf::Value mask = picture.Key("SMask");
      const double w = std::max(picture.Key("Width").Float64(), mask.Key("Width").Float64());
      const double h = std::max(picture.Key("Height").Float64(), mask.Key("Height").Float64());
      const double drawnW = std::hypot(scan.cm[0], scan.cm[1]), drawnH = std::hypot(scan.cm[2], scan.cm[3]);
      if (w > 0 && h > 0 && drawnW > 0 && drawnH > 0 && std::isfinite(drawnW) && std::isfinite(drawnH))
        out.pictureDPI = std::max(w * 72 / drawnW, h * 72 / drawnH);
    }
    out.oversizedPicture = scan.oversizedInline || drawsOversizedPicture(page.Resources(), scan.drawn, 0);
    if (!out.oversizedPicture) out.oversizedPicture = annotationsDrawOversizedPicture(page.V.Key("Annots"));
  } catch (const pdf::Failure&) {
    out.paints = true;
  }
  return out;
}

namespace {

// Adds the stored bytes of the page's pictures and their soft masks not counted before.
constexpr size_t kPictureBytesNames = 1000;
void countPictureBytes(const pdf::Page& page, std::set<uint32_t>& seen, uint64_t& bytes) {
  pdf::Value xobjects = page.Resources().Key("XObject");
  std::vector<std::string> names = xobjects.Keys();
  if (names.size() > kPictureBytesNames) names.resize(kPictureBytesNames);
  auto add = [&](const pdf::Value& strm) {
    if (strm.Kind() != pdf::KindStream) return;
    const uint32_t id = strm.ptr().id;
    if (id != 0 && !seen.insert(id).second) return;
    const int64_t length = strm.Key("Length").Int64();
    if (length > 0) bytes += static_cast<uint64_t>(length);
  };
  for (const std::string& name : names) {
    pdf::Value obj = xobjects.Key(name);
    if (obj.Key("Subtype").Name() != "Image") continue;
    add(obj);
    add(obj.Key("SMask"));
  }
}

}  // namespace

platform::Result<pdfPagePictures> extractPDFPagePictures(const std::string& pdfPath,
                                                         const std::string& folder) {
  auto opened = openPDFWithRepair(pdfPath);
  if (!opened) return opened.error();
  pdfPagePictures out;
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
  out.paths.resize(static_cast<size_t>(n));
  out.layouts.resize(static_cast<size_t>(n));
  std::set<uint32_t> countedPictures;
  for (int64_t i = 1; i <= n; i++) {
    pageLayout& layout = out.layouts[static_cast<size_t>(i - 1)];
    // A stopping process waits for this folder to go: the remaining pages are left alone.
    if (platform::StopRequested()) break;
    try {
      pdf::Page page = opened->reader->Page(i);
      if (page.V.IsNull()) {
        layout.paints = false;
        continue;
      }
      layout = pdfPageLayout(page);
      countPictureBytes(page, countedPictures, out.pictureBytes);
      auto cand = largestXObjectImage(pdfPath, page, folder, i);
      if (cand && cand->has_value()) out.paths[static_cast<size_t>(i - 1)] = (*cand)->path;
      if (!layout.onlyPicture.empty()) {
        // A page that shows nothing but a blank picture is an empty page: neither OCR of the
        // picture nor a rendering of the page could find text on it. A stencil mask (/Mask)
        // would shape what a picture of one colour paints, so such a picture is not blank.
        pdf::Value only = page.Resources().Key("XObject").Key(layout.onlyPicture);
        auto tinyPicture = [](const pdf::Value& picture) {
          const pdf::Value w = picture.Key("Width"), h = picture.Key("Height");
          const bool sized =
              w.Kind() == pdf::KindInteger && h.Kind() == pdf::KindInteger && w.Int64() > 0 && h.Int64() > 0;
          return sized && (w.Int64() < kPictureMinSide || h.Int64() < kPictureMinSide);
        };
        // A soft mask is a picture of its own: a picture of one pixel shows whatever its mask
        // draws, words included. Such a page is blank only when its mask is tiny too.
        const pdf::Value softMask = only.Key("SMask");
        const bool masked = softMask.Kind() == pdf::KindStream;
        const bool tiny = tinyPicture(only) && (!masked || tinyPicture(softMask));
        const bool written = cand && cand->has_value() && (*cand)->name == layout.onlyPicture;
        const bool oneColour = written && !masked && only.Key("Mask").IsNull() &&
                               ((*cand)->oneColour || pictureLooksBlank((*cand)->path, 0));
        if (tiny || oneColour) {
          layout.paints = false;
          out.paths[static_cast<size_t>(i - 1)].clear();
        }
      }
    } catch (const pdf::Failure&) {
      // A damaged page gives no picture; the others still count.
    }
  }
  // A Length may claim anything: the pictures hold no more than the file.
  if (auto size = platform::FileSize(pdfPath)) out.pictureBytes = std::min<uint64_t>(out.pictureBytes, *size);
  return out;
}

platform::Result<std::vector<std::string>> extractPDFPageImagePaths(const std::string& pdfPath,
                                                                    const std::string& folder) {
  auto pages = extractPDFPagePictures(pdfPath, folder);
  if (!pages) return pages.error();
  return std::move(pages->paths);
}

}  // namespace tools::extract
