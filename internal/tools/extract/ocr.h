// OCR through the outside programs Tesseract and pdftoppm: the `ocr_extract` and
// `image_extract` tools for an image or a PDF, and `ocrPDFPages`, the OCR of a PDF without a
// text layer (the largest picture of each page first, else pages rendered by pdftoppm). Every
// picture is read twice (default segmentation and mode 6); the reading with more money amounts
// wins. Temporary files live in "corvalen-pages-*" / "corvalen-ocr-*" and never outlast a call,
// nor a stop request (the programs are ended and the files removed on the way out).
//
// The pages of a document are rendered and read side by side. However many documents are read
// at once, the process runs at most one OCR program per core; each runs under a deadline and an
// address-space limit, and Tesseract with one thread when others may run beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/tools/base/tool.h"
#include "internal/tools/extract/pdfpageimages.h"

namespace tools::extract {

// Handler of `ocr_extract`: reads `path` and `language` ("eng" when empty, not a text, or the
// placeholder "{{language}}"; a value that is not a plain language code is read as "eng").
base::ToolResult toolOCRExtract(const base::ToolArgs& args);

// The text without the reader's own head line ("[OCR lang=eng]\n") that OCR output starts
// with; any other text unchanged.
std::string_view withoutOCRHead(std::string_view text);
// The same with tool name "image_extract".
base::ToolResult toolImageExtract(const base::ToolArgs& args);

// OCR of one image file, or of a PDF (by its extension, any case, or its first bytes "%PDF").
// Success "[OCR lang=L]\n<text>". A TIFF of several pages is read page by page, side by side on
// the workers of a PDF's scans and under one deadline for the document (60 s and 20 s a page, at
// most 600 s): its pages are joined by the page separator, with a warnings block that names each
// page not read ("page N was not read: <why>") or without text, and ends in "N pages read by OCR".
base::ToolResult runTesseract(const std::string& path, const std::string& language,
                              const std::string& toolName);

// OCR of every page of the PDF at `path` in `language`; the answer carries `toolName` (so the
// text layer can hand over with "pdf_extract"). Success: the page texts joined by the page
// separator (a page without text stays as an empty page before the last page read) with a
// warnings block ending in "N pages read by OCR"; failure: the reason in `error`. The pages of
// `unread` are those the text layer could not read: the ones it refused over a limit are neither
// read from their stored picture nor rendered, and a page of them that OCR gives nothing for
// keeps the text layer's warning "page N could not be read: <why>".
base::ToolResult ocrPDFPages(const std::string& path, const std::string& language,
                             const std::string& toolName, const std::vector<unreadPage>& unread = {});

// Reads the page pictures (empty entries are pages without one) into page-separated text, where
// a page without text stays as an empty page (up to the last page read). The pictures are read
// side by side, one per core, and put together in page order, so the answer is the same as one
// page after another would give. A page read and found empty is "page N holds no text OCR could
// read" (an empty page, not a page lost); one whose reading failed, or that has no picture, is
// "page N is a picture and could not be read". The pages that give no text are charged their
// pixels, and past kPictureMaxTotalPixels of them the rest is not read: "the rest of the
// document was not read: pages A to B (K of N pages) lie past the 300 million pixels of pages
// without text OCR reads from one file". No page with text fails the call with the warnings
// joined by "; ". When the renderings of pdftoppm are read (ocrPDFPagesWithPdftoppm), pages all
// read and found empty are its answer instead: the sentence that OCR returned no text, with the
// warnings.
base::ToolResult ocrPageImageList(const std::vector<std::string>& paths, const std::string& language,
                                  const std::string& toolName, const std::string& tesseract);
// Renders the pages with pdftoppm into `folder` and reads them. With the pages' layouts, each
// page that draws anything is rendered on its own ("-f N -l N", written as "page-N.png"), side
// by side with the others, at the resolution of `ocrDPI` lowered until its picture holds at
// most 50 million pixels, and at most 200 inches of each side; a page that draws nothing, draws
// an oversized picture, or that the text layer refused over a limit (`refused`), is not rendered
// and counts as unreadable. Without layouts the whole document goes to one run. pdftoppm has one
// deadline for the document (`pdftoppmDeadline`, whatever its page count), which its runs share.
// A page whose run fails costs only itself; when no page gave a picture, the first failure fails
// the call with "could not turn the PDF's pages into pictures: <why>. <its error output>" (past
// the deadline: "pdftoppm took longer than N s").
base::ToolResult ocrPDFPagesWithPdftoppm(const std::string& pdfPath, const std::string& language,
                                         const std::string& toolName, const std::string& tesseract,
                                         const std::string& pdftoppm, const std::string& folder,
                                         const std::vector<pageLayout>& pages = {},
                                         uint64_t pictureBytes = 0);
// Whether pdftoppm draws anything on the first kProbePages pages of the PDF, drawn at 72 dpi
// (a fraction of a second): false when it draws no page at all (its structure is beyond it too),
// or only pages blank to the look (picture_blank.h). True when pdftoppm is missing or the probe
// cannot run, so that the caller's OCR decides.
inline constexpr int kProbePages = 4;
bool pdfPagesDrawSomething(const std::string& pdfPath);

// What OCR answers for pictures it read and found no text on (a success, not a reading).
inline constexpr std::string_view kOCRNoText =
    "(OCR returned no text — image may be too low resolution or not contain recognizable text)";

// pdftoppm's deadline for one document, all its runs together: 600 s.
std::chrono::seconds pdftoppmDeadline();

// One Tesseract reading.
struct ocrReading {
  std::string text;
  std::string errOutput;  // Tesseract's error output (of the first run for ocrBestReading)
  std::optional<platform::Error> error;
  // The picture was judged blank (picture_blank.h) and not read: the text is empty, and the
  // check was all it cost.
  bool blank = false;
};

// The default reading, or the mode-6 reading when it holds strictly more money amounts and is
// not worse as text (ocrWordCount at least nine tenths of the default reading's). An error only
// when the first run fails (its error output comes with it).
ocrReading ocrBestReading(const std::string& tesseract, const std::string& picture,
                          const std::string& language);
// ocrBestReading of each picture, in the pictures' order. Small pictures are read a few to a
// Tesseract run, which loads the language model once (the texts are those of a run each; the
// error output is not kept); a run that fails is done again one picture a run, so a picture
// that cannot be read fails alone, as ocrBestReading fails.
std::vector<ocrReading> ocrBestReadings(const std::string& tesseract,
                                        const std::vector<std::string>& pictures,
                                        const std::string& language);
// The written words of an OCR text: runs of three or more letters with a vowel, in lower
// case, capitals, or with a capital first, not glued to digits (the measure of a reading as
// text; noise from a page read the wrong way round has few).
size_t ocrWordCount(std::string_view text);
// ocrBestReading's text trimmed, or its error.
platform::Result<std::string> runTesseractOnFile(const std::string& tesseract, const std::string& picture,
                                                 const std::string& language);
// One run (mode empty: Tesseract's default segmentation) under a limit of 90 s of CPU time
// ("reading this picture used more than 90 s of CPU time and was stopped", kind kTimeout), a
// wall-clock deadline four times that, for a reading that is stuck rather than busy ("reading
// this picture took longer than 360 s and was stopped", kTimeout: the time it took) and a 3 GiB
// address-space limit, in one of the process's OCR slots (one per core, shared by every document
// read at once). Once a stop is requested it fails with "stopped" without running.
ocrReading tesseractOnce(const std::string& tesseract, const std::string& picture,
                         const std::string& language, const std::string& mode);

// `CORVALEN_OCR_DPI` when it is an integer from 72 to 600, else "300".
std::string ocrDPI();

// What a reading says when Tesseract could not load its English language data (a wrong
// TESSDATA_PREFIX, or no language package): the picture is not at fault, and no page of any
// document reads until it is mended, so a document fails with this one sentence (kind kInvalid).
inline constexpr std::string_view kNoLanguageData =
    "Tesseract could not load its English language data: check TESSDATA_PREFIX or install its language "
    "package";

// What the warning of a TIFF page whose reading failed or ran out of time holds.
inline constexpr std::string_view kOCRPageNotRead = " was not read: ";
// "page %d is a picture and could not be read".
std::string ocrReadablePageWarning(int64_t page);
// The first n bytes, with "…" appended when the text was longer.
std::string truncateStr(std::string_view text, size_t n);
bool anyNonEmpty(const std::vector<std::string>& list);
// Test hook: replaces the limits of Tesseract (90 s of CPU time) by a wall-clock deadline, and
// pdftoppm's deadline (600 s a document); zero restores them.
void setOCRDeadlinesForTesting(std::chrono::milliseconds tesseract, std::chrono::milliseconds pdftoppm);
// Test hook: Tesseract's CPU limit in seconds and its wall-clock deadline (zero: four times the
// CPU limit), as the limits are in use; zeros restore 90 s and 360 s.
void setTesseractLimitsForTesting(uint64_t cpuSeconds, std::chrono::milliseconds wall);

// The language handed to Tesseract: a code of letters, digits, "_", "+", "-" and "/" that holds
// no ".." and begins with neither "/" nor "-", else "eng".
std::string ocrSafeLanguage(std::string_view language);

}  // namespace tools::extract
