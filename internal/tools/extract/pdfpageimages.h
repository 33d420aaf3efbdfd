// The largest picture stored on each page of a PDF, written to a folder for OCR: JPEG and PNG
// data as they are, everything else decoded to PNG (pdfimage_decode.h); and what the renderer
// needs to know of each page before pdftoppm draws it (its size, whether it draws anything).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "pdf/page.h"

namespace tools::extract {

// The picture chosen for one page: its declared size in samples and the file written.
struct pageImageCandidate {
  int64_t width = 0;
  int64_t height = 0;
  std::string path;
  // Its name in the page's XObject resources, and whether it was decoded here and found to be
  // of one colour (JPEG data, written as it is, never is).
  std::string name{};
  bool oneColour = false;
};

// One entry per page in page order: the path of the page's picture, or empty when the page gave
// none. Fails only when the PDF does not open; a damaged page costs only itself. After a stop
// request (platform::RequestStop) the pages not yet reached give none.
platform::Result<std::vector<std::string>> extractPDFPageImagePaths(const std::string& pdfPath,
                                                                    const std::string& folder);

// A picture drawn by a page that declares more samples than this (about a billion; a Letter
// page scanned at 2400 dpi has half as many) keeps the page from being rendered: pdftoppm would
// read it whole, for minutes, whatever it holds.
inline constexpr double kRenderMaxPicturePixels = 1073741824.0;

// What rendering needs to know of one page.
struct pageLayout {
  // The MediaBox in points, turned by the page's Rotate as the page is drawn; 0 when the page
  // has no usable box (the renderer then takes its default size).
  double width = 0;
  double height = 0;
  // False when nothing on the page draws: its content has no painting operator (no path
  // painted, no text shown, no picture, no shading), and it has no annotations. Content that
  // cannot be read, or is too long to look through, counts as drawing.
  bool paints = true;
  // The page draws a picture of more than kRenderMaxPicturePixels.
  bool oversizedPicture = false;
  // The name of the one image XObject the page draws, when that is all it draws: one Do of an
  // image, no other painting operator, no annotations. Empty otherwise.
  std::string onlyPicture{};
  // The resolution that one picture holds where the page draws it (its samples over the size one
  // cm gives it, in dots per inch; the larger of its two sides); 0 when unknown. A rendering
  // finer than twice it shows nothing more of the page.
  double pictureDPI = 0;
  // Not empty when the text layer could not read the page: why, as its warning "page N could not
  // be read: <why>" says. When OCR reads nothing there either, that warning stands for the page.
  std::string notRead;
  // The text layer refused the page's content over one of the reader's limits (its decode
  // budget, a stream over its cap, nesting past its depth): the page is not read again for OCR,
  // neither its stored picture nor a rendering, which would have to get through the same content.
  // Damaged data is still rendered (pdftoppm may mend what the reader could not).
  bool refused = false;
};

// A page the text layer could not read: its number (from 1), why, and whether that was one of
// the reader's limits (pageLayout::refused).
struct unreadPage {
  int64_t page = 0;
  std::string why;
  bool overALimit = false;
};

// A picture fewer pixels than this on a side holds no text OCR reads.
inline constexpr int64_t kPictureMinSide = 8;

// extractPDFPageImagePaths together with one pageLayout per page. A page the reader cannot
// find (a null entry of the page tree) does not paint, and neither does a page whose only
// picture (pageLayout::onlyPicture) is blank: of one colour, blank to the look once decoded
// (picture_blank.h), or under kPictureMinSide pixels on a side; a picture with a soft mask is
// blank only when its mask is tiny too (the mask is a picture of its own). Such a page gives no
// picture and is not rendered.
struct pdfPagePictures {
  std::vector<std::string> paths;
  std::vector<pageLayout> layouts;
  // The bytes the document stores for the pictures of its pages (each picture and soft mask
  // counted once, however many pages show it; at most the file's size): what a scan holds, by
  // which OCR's budget of pages without text grows.
  uint64_t pictureBytes = 0;
};
platform::Result<pdfPagePictures> extractPDFPagePictures(const std::string& pdfPath,
                                                         const std::string& folder);

// The layout of one page. Raises no pdf::Failure: a damaged entry counts as unknown, and as
// drawing.
pageLayout pdfPageLayout(const pdf::Page& page);

// The page's image XObject with the largest Width x Height (the first in name order wins a
// tie), written into `folder` as "page-<n>-<name><ext>"; none when no picture qualified. A
// picture finer than 600 dpi over the page's MediaBox, or over 50 million pixels, is scaled down
// to fit when it is decoded here; JPEG or PNG data that large gives the page no picture (left
// to pdftoppm's rendering). Error
// "no xobject dict" when the page has no XObject resources. May raise a pdf::Failure.
platform::Result<std::optional<pageImageCandidate>> largestXObjectImage(const std::string& pdfPath,
                                                                        const pdf::Page& page,
                                                                        const std::string& folder,
                                                                        int64_t pageNumber);

// The first bytes are FF D8 FF.
bool isJPEG(std::string_view data);
// ".jpg" for JPEG data, ".png" for more than 7 bytes beginning 0x89 0x50, else ".bin".
std::string imageExtForBytes(std::string_view data);

}  // namespace tools::extract
