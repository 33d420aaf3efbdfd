// The largest picture stored on each page of a PDF, written to a folder for OCR: JPEG and PNG
// data as they are, everything else decoded to PNG (pdfimage_decode.h).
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
};

// One entry per page in page order: the path of the page's picture, or empty when the page gave
// none. Fails only when the PDF does not open; a damaged page costs only itself.
platform::Result<std::vector<std::string>> extractPDFPageImagePaths(const std::string& pdfPath,
                                                                    const std::string& folder);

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
