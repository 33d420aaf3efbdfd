// Pictures of a PDF for the Markdown export: the image objects stored on its pages (decoded to
// their JPEG or PNG bytes, small ones and repeats on many pages skipped, capped at 300 files and
// 200 MB), the words inside them read by Tesseract, and charts drawn with lines and text,
// rendered by pdftoppm and cropped around their labels.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/error.h"
#include "internal/tools/extract/pdfimage_color.h"
#include "internal/tools/markdown/markdown_export.h"
#include "internal/tools/markdown/pdf_lines.h"
#include "pdf/read.h"

namespace tools::markdown {

// Caps of the document-picture export.
inline constexpr int kMaxExportedPictures = 300;
inline constexpr int64_t kMaxExportedPictureBytes = 209715200;
// Drawn charts are numbered from here through the whole document.
inline constexpr int kFirstDrawnChartNumber = 9000;

// Writes the document pictures into `imagesDir` (created, and removed again when this made it
// and wrote nothing), linked as `linkPrefix` + name, and fills the counts and notes of `report`.
// Nothing happens with NoImages or a blank folder. Each picture object is decoded once however
// many pages show it, and only one picture is held in memory at a time. A page or picture that
// cannot be read counts as unreadable, with one warning line on standard error, and the export
// goes on; but a picture that is a scan of its page (the page's shape, at least 500 pixels a
// side) on one of `pagesWithText` (the pages whose text the export has) is passed over without a
// word, since the page's text is what it shows. Errors: the folder error and the opening error.
platform::Status extractPDFDocumentImages(const std::string& path, const std::string& imagesDir,
                                          const std::string& linkPrefix, const MarkdownExportOptions& opts,
                                          std::vector<PageFigure>* figures, MarkdownExportReport* report,
                                          const std::set<int>* pagesWithText = nullptr);

// The figures with the words Tesseract reads in them (at least 3 words), unless NoOCR or
// NoImages is set; a missing Tesseract only sets TesseractMissing in the returned report.
std::pair<std::vector<PageFigure>, MarkdownExportReport> attachPictureOCR(std::vector<PageFigure> figures,
                                                                          const MarkdownExportOptions& opts);

// Renders each page that carries more than 3 chart-label lines or a figure caption and that draws
// content (a group of at least four touching lines, curves or rectangles) in a region whose lines
// are not running text, linked as `linkPrefix` + name like the document pictures. The region is
// the drawing's extent with the labels standing at it; pdftoppm draws that slice alone and its
// PNG is written as pdftoppm made it. The runs go side by side.
// Without pdftoppm: no figures and *note = "Drawn charts need the optional Poppler tools.".
// A write error ends it (figures written so far stay in *figures).
platform::Status extractDrawnFigures(const std::string& path, const std::vector<mdPage>& pages,
                                     const std::string& imagesDir, const std::string& linkPrefix,
                                     std::vector<PageFigure>* figures, std::string* note);

// One picture decoded to file bytes and their extension (".jpg" or ".png"); errors "bad
// dimensions" and the converter's. Never throws.
platform::Result<std::pair<std::string, std::string>> decodeXObjectImageBytes(const std::string& pdfPath,
                                                                              const pdf::Value& image,
                                                                              int page, int index);

// A page render at 150 dpi cropped to its chart region; width and height 0 when the render
// does not decode as a picture (its bytes are then returned unchanged).
struct renderedPNG {
  std::string bytes;
  int width = 0;
  int height = 0;
};

struct pdfBox {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
// Whether the glyphs' lines make a figure and the region to crop it to. With `drawn` (the extent
// of the page's largest group of drawn segments) the region is that extent with the label lines
// standing at it; without, the box of the label and caption lines (none with fewer than two).
// `figure` is false when the lines inside the region (the whole page without one) are mostly
// running text (lines of four words or more that are not labels): a figure is drawn content,
// never a region of text.
struct drawnFigureRegion {
  bool figure = false;
  std::optional<pdfBox> region;
};
drawnFigureRegion figureRegionOf(const std::vector<pdf::Text>& items, const std::optional<pdfBox>& drawn);
// The page's MediaBox, its own or the nearest ancestor's; 0 0 612 792 when none is usable.
pdfBox pageMediaBox(const pdf::Page& page);
// The width and height of that box.
std::pair<double, double> pageSize(const pdf::Page& page);
// The image (a render of the MediaBox) cut to the box, PDF units counted from the MediaBox's
// lower-left corner and mapped onto pixels; unchanged when the box is too small.
extract::rgbaRaster cropImageByPDFBox(const extract::rgbaRaster& img, const pdf::Page& page,
                                      const pdfBox& box);
// The same with the MediaBox given.
extract::rgbaRaster cropImageToBox(const extract::rgbaRaster& img, const pdfBox& media, const pdfBox& box);
extract::rgbaRaster cropRGBA(const extract::rgbaRaster& img, int left, int top, int right, int bottom);

// PNG decoding (8-bit RGBA); extract::encodeRGBAPNG encodes.
std::optional<extract::rgbaRaster> decodePNGBytes(const std::string& data);

}  // namespace tools::markdown
