#include "internal/tools/extract/ocr.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spng.h>
#include <stdlib.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/compiler.h"
#include "internal/platform/env.h"
#include "internal/platform/files.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/tools/extract/extract_warnings.h"
#include "internal/tools/extract/ocr_internal.h"
#include "internal/tools/extract/page_text.h"
#include "internal/tools/extract/pdfextract.h"
#include "internal/tools/extract/pdfimage_decode.h"
#include "internal/tools/extract/pdfrepair.h"
#include "internal/tools/extract/picture_check.h"
#include "internal/tools/extract/tesseract_path.h"
#include "internal/tools/extract/testsupport_tiff.h"
#include "internal/tools/universal.h"
#include "pdf/testbuilder.h"

namespace tools::extract {
namespace {

// The pages of a reading that hold text, by the reading's own page places (the reader's head line
// left off the first).
[[maybe_unused]] std::vector<std::string> pagesWithText(const extractedText& t) {
  std::vector<std::string> out;
  for (std::string_view page : pageViews(t.text, t.pages)) {
    std::string_view text = platform::unicode::TrimSpace(withoutOCRHead(page));
    if (!text.empty() && text != "[OCR lang=eng]") out.emplace_back(text);
  }
  if (t.pages.empty() && !platform::unicode::TrimSpace(t.text).empty())
    out.emplace_back(platform::unicode::TrimSpace(withoutOCRHead(t.text)));
  return out;
}

// The smallest picture header the picture check reads: a PNG of 1 x 1 pixels (the fake
// Tesseract never decodes it).
const std::string kTinyPNG("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\0\0\0\0", 33);

// Every test runs with a private temporary folder (checked empty after each OCR path) and with
// the vision server pointed at a closed port, so images go straight to OCR.
class OCREnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/corvalen-ocrtest-XXXXXX";
    base = mkdtemp(tmpl);
    tmp = base + "/tmp";
    bin = base + "/bin";
    ASSERT_TRUE(platform::MkdirAll(tmp).ok());
    ASSERT_TRUE(platform::MkdirAll(bin).ok());
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("LM_STUDIO_BASE_URL", "http://127.0.0.1:1/v1", 1);
    unsetenv("TESSERACT_CMD");
    unsetenv("PDFTOPPM_CMD");
    unsetenv("CORVALEN_OCR_DPI");
    path = platform::Getenv("PATH");
  }
  void TearDown() override { (void)platform::RemoveAll(base); }
  std::string base, tmp, bin, path;
};
OCREnvironment* env = static_cast<OCREnvironment*>(::testing::AddGlobalTestEnvironment(new OCREnvironment));

std::string fixture(const char* name) { return std::string(CORVALEN_TESTDATA_DIR) + "/" + name; }

void expectTempEmpty(const char* where) {
  auto entries = platform::ReadDir(env->tmp);
  ASSERT_TRUE(entries.ok());
  std::string names;
  for (const auto& e : *entries) names += e.name + " ";
  EXPECT_TRUE(entries->empty()) << where << " left: " << names;
}

// Restores the environment variables a test changed.
class scopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    remember(name);
    setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    unsetenv(name);
  }
  ~scopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    const char* v = getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ---- Test PDFs of scanned pages ----------------------------------------------------------------

struct pngInfo {
  uint32_t width = 0, height = 0;
  std::string idat;           // the zlib stream of the filtered rows
  std::vector<uint8_t> rgba;  // decoded pixels
};

pngInfo readFixturePNG(const std::string& path) {
  std::string data = platform::ReadFile(path).value_or("");
  pngInfo out;
  for (size_t pos = 8; pos + 12 <= data.size();) {
    auto u32 = [&](size_t p) {
      return (uint32_t(uint8_t(data[p])) << 24) | (uint32_t(uint8_t(data[p + 1])) << 16) |
             (uint32_t(uint8_t(data[p + 2])) << 8) | uint32_t(uint8_t(data[p + 3]));
    };
    uint32_t len = u32(pos);
    std::string type = data.substr(pos + 4, 4);
    if (type == "IHDR") {
      out.width = u32(pos + 8);
      out.height = u32(pos + 12);
    }
    if (type == "IDAT") out.idat += data.substr(pos + 8, len);
    pos += 12 + len;
  }
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, data.data(), data.size());
  size_t n = 0;
  spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &n);
  out.rgba.resize(n);
  spng_decode_image(ctx, out.rgba.data(), n, SPNG_FMT_RGBA8, 0);
  spng_ctx_free(ctx);
  return out;
}

// Group 4 data of the picture thresholded to black and white.
std::string g4Of(const pngInfo& png) {
  size_t rowBytes = (png.width + 7) / 8;
  std::string rows(rowBytes * png.height, '\0');
  for (uint32_t y = 0; y < png.height; y++) {
    for (uint32_t x = 0; x < png.width; x++) {
      if (png.rgba[4 * (y * png.width + x)] < 128)
        rows[y * rowBytes + x / 8] |= static_cast<char>(0x80 >> (x % 8));
    }
  }
  std::string tif = env->base + "/g4.tif";
  TIFF* t = TIFFOpen(tif.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, png.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, png.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, png.height);
  TIFFWriteEncodedStrip(t, 0, rows.data(), static_cast<tmsize_t>(rows.size()));
  TIFFClose(t);
  t = TIFFOpen(tif.c_str(), "r");
  std::string raw(static_cast<size_t>(TIFFRawStripSize(t, 0)), '\0');
  TIFFReadRawStrip(t, 0, raw.data(), static_cast<tmsize_t>(raw.size()));
  TIFFClose(t);
  (void)platform::Remove(tif);
  return raw;
}

enum class pageKind { jpeg, flate, g4, none, drawn };

// A TIFF of one page per picture (8-bit RGB, uncompressed), written to `path`.
void writeMultiPageTIFF(const std::vector<pngInfo>& pictures, const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  for (const pngInfo& png : pictures) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, png.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, png.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, png.height);
    std::string rgb(size_t{3} * png.width * png.height, '\0');
    for (size_t i = 0; i < size_t{png.width} * png.height; i++) {
      for (size_t c = 0; c < 3; c++) rgb[3 * i + c] = static_cast<char>(png.rgba[4 * i + c]);
    }
    TIFFWriteEncodedStrip(t, 0, rgb.data(), static_cast<tmsize_t>(rgb.size()));
    TIFFWriteDirectory(t);
  }
  TIFFClose(t);
}

// The log of the fake Tesseract with each run of readings in sorted order: a picture's two
// readings may run side by side, so which one logs first is not fixed.
std::string readingsSorted(const std::string& log) {
  std::vector<std::string> out, run;
  auto flush = [&] {
    std::sort(run.begin(), run.end());
    out.insert(out.end(), run.begin(), run.end());
    run.clear();
  };
  for (const std::string& line : platform::SplitOn(log, "\n")) {
    if (line.empty()) continue;
    if (line.rfind("pdftoppm", 0) == 0) {
      flush();
      out.push_back(line);
    } else {
      run.push_back(line);
    }
  }
  flush();
  std::string joined;
  for (const auto& l : out) joined += l + "\n";
  return joined;
}

// A PDF with one page per entry, each showing the invoice picture stored as JPEG, as Flate
// data with PNG predictors (the fixture's own IDAT stream), as CCITT Group 4, no picture (an
// empty page), or a drawn line and no picture.
std::string scannedPDF(const std::vector<pageKind>& pages, const std::string& name,
                       const char* pngFixture = "invoice-total.png") {
  pngInfo png = readFixturePNG(fixture(pngFixture));
  std::string jpeg = platform::ReadFile(fixture("invoice-total.jpg")).value_or("");
  pdf::testing::PdfBuilder b;
  std::string kids;
  uint32_t num = 3;
  std::vector<std::pair<uint32_t, pageKind>> objs;
  for (size_t i = 0; i < pages.size(); i++) {
    kids += std::to_string(num) + " 0 R ";
    objs.emplace_back(num, pages[i]);
    num += 3;
  }
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  std::string w = std::to_string(png.width), h = std::to_string(png.height);
  for (auto [n, kind] : objs) {
    const bool picture = kind != pageKind::none && kind != pageKind::drawn;
    std::string res = !picture ? "<< >>" : "<< /XObject << /Im0 " + std::to_string(n + 2) + " 0 R >> >>";
    b.obj(n, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + w + " " + h + "] /Resources " + res +
                 " /Contents " + std::to_string(n + 1) + " 0 R >>");
    b.stream(n + 1, "",
             kind == pageKind::none    ? ""
             : kind == pageKind::drawn ? "0 0 m 10 10 l S"
                                       : "q " + w + " 0 0 " + h + " 0 0 cm /Im0 Do Q");
    std::string dims = "/Type /XObject /Subtype /Image /Width " + w + " /Height " + h;
    switch (kind) {
      case pageKind::jpeg:
        b.stream(n + 2, dims + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode", jpeg);
        break;
      case pageKind::flate:
        b.stream(n + 2,
                 dims +
                     " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /DecodeParms << "
                     "/Predictor 15 /Colors 3 /Columns " +
                     w + " >>",
                 png.idat);
        break;
      case pageKind::g4:
        b.stream(n + 2,
                 dims +
                     " /ImageMask true /BitsPerComponent 1 /Decode [1 0] /Filter /CCITTFaxDecode "
                     "/DecodeParms << /K -1 /Columns " +
                     w + " /Rows " + h + " >>",
                 g4Of(png));
        break;
      case pageKind::none:
      case pageKind::drawn:
        b.obj(n + 2, "null");
        break;
    }
  }
  std::string path = env->base + "/" + name;
  EXPECT_TRUE(platform::WriteFile(path, b.finishTable("/Root 1 0 R")).ok());
  return path;
}

base::ToolArgs argsFor(const std::string& path, platform::json::Value language = nullptr) {
  base::ToolArgs a = base::ToolArgs::object();
  a["path"] = path;
  if (!language.is_null()) a["language"] = language;
  return a;
}

// A fake program written as a shell script into the test's bin folder.
std::string fakeProgram(const std::string& name, const std::string& body) {
  std::string path = env->bin + "/" + name;
  EXPECT_TRUE(platform::WriteFile(path, "#!/bin/sh\n" + body).ok());
  chmod(path.c_str(), 0755);
  return path;
}

// A Tesseract stand-in: FAKE_MODE picks what it writes to <base>.txt; every call appends its
// language and mode to FAKE_LOG.
std::string fakeTesseract() {
  return fakeProgram("tesseract-fake", R"SH(pic="$1"; base="$2"; lang="$4"; psm="$6"
[ -n "$FAKE_LOG" ] && [ "$FAKE_MODE" != count ] && echo "$lang ${psm:-default}" >> "$FAKE_LOG"
case "$FAKE_MODE" in
  fail) i=0; while [ $i -lt 400 ]; do printf x >&2; i=$((i+1)); done; exit 3 ;;
  damaged) printf 'libpng error: Read Error\nError in pixReadStreamPng: internal png error\nError in pixRead: pix not read\nError during processing.\n' >&2; exit 1 ;;
  nolang) printf 'Error opening data file /none/eng.traineddata\nFailed loading language '"'"'eng'"'"'\nTesseract couldn'"'"'t load any languages!\nCould not initialize tesseract.\n' >&2; exit 1 ;;
  silent) exit 0 ;;
  busy) while :; do :; done ;;
  slow) sleep 600 ;;
  blank) printf '  \n\t' > "$base.txt" ;;
  fronts) case "$(basename "$pic")" in page-*[13579]-*) echo "text of $(basename "$pic")" > "$base.txt" ;; *) : > "$base.txt" ;; esac ;;
  odd) case "$(basename "$pic")" in page-*[13579].tif) echo "text of $(basename "$pic")" > "$base.txt" ;; *) : > "$base.txt" ;; esac ;;
  money) if [ "$psm" = 6 ]; then echo "$FAKE_SECOND" > "$base.txt"; else echo "$FAKE_FIRST" > "$base.txt"; fi ;;
  rendered) case "$(basename "$pic")" in page-1-*) : > "$base.txt" ;; *) echo "rendered $(basename "$pic")" > "$base.txt" ;; esac ;;
  count) mkdir -p "$FAKE_RUNS"; : > "$FAKE_RUNS/$$"; ls "$FAKE_RUNS" | wc -l >> "$FAKE_LOG"; sleep 0.2
         rm -f "$FAKE_RUNS/$$"; echo "text of $(basename "$pic")" > "$base.txt" ;;
  pair) mkdir -p "$FAKE_RUNS"; : > "$FAKE_RUNS/${psm:-default}"; i=0; met=alone
        while [ $i -lt 200 ]; do [ "$(ls "$FAKE_RUNS" | wc -l)" -ge 2 ] && { met=together; break; }; sleep 0.05; i=$((i+1)); done
        echo "$met" >> "$FAKE_LOG"; echo "text of $(basename "$pic")" > "$base.txt" ;;
  *) echo "text of $(basename "$pic")" > "$base.txt" ;;
esac
)SH");
}

// ---- Real Tesseract ----------------------------------------------------------------------------

TEST(OCRReal, ImageReadsTheInvoiceTotal) {
  base::ToolResult r = toolImageExtract(argsFor(fixture("invoice-total.png")));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.tool_name, "image_extract");
  EXPECT_EQ(r.output, "[OCR lang=eng]\nInvoice total 1,234.56");
  expectTempEmpty("image_extract");

  // The field patterns want the total's label at the start of a line.
  auto reg = NewRegistry();
  base::ToolArgs a = argsFor(fixture("invoice-lines.png"));
  a["include_raw"] = "true";
  base::ToolResult parsed = reg->Dispatch("document_parse", a);
  ASSERT_TRUE(parsed.success) << parsed.error;
  auto doc = platform::json::Parse(parsed.output);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["method"], "image_extract");
  EXPECT_EQ((*doc)["status"], "ok");
  EXPECT_EQ((*doc)["fields"]["total"], "1,234.56") << parsed.output;
  expectTempEmpty("document_parse of an image");
}

TEST(OCRReal, ScannedPagesOfJPEGFlateAndCCITTAreRead) {
  std::string pdfPath = scannedPDF({pageKind::jpeg, pageKind::flate, pageKind::g4}, "three.pdf");
  base::ToolResult r = ocrPDFPages(pdfPath, "eng", "pdf_extract");
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.tool_name, "pdf_extract");
  auto [body, warnings] = splitExtractWarnings(r.output);
  std::vector<std::string> pages = splitPageTexts(body);
  ASSERT_EQ(pages.size(), 3u) << r.output;
  for (const std::string& p : pages) EXPECT_EQ(p, "Invoice total 1,234.56");
  EXPECT_EQ(warnings, std::vector<std::string>{"3 pages read by OCR"});
  expectTempEmpty("ocrPDFPages");
}

TEST(OCRReal, DocumentParseOfAScannedPDF) {
  std::string pdfPath = scannedPDF({pageKind::flate}, "scan.pdf", "invoice-lines.png");
  auto reg = NewRegistry();
  base::ToolResult parsed = reg->Dispatch("document_parse", argsFor(pdfPath));
  ASSERT_TRUE(parsed.success) << parsed.error;
  auto doc = platform::json::Parse(parsed.output);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["method"], "pdf_extract");
  EXPECT_NE(parsed.output.find("1 page read by OCR"), std::string::npos) << parsed.output;
  EXPECT_EQ((*doc)["fields"]["total"], "1,234.56") << parsed.output;
  expectTempEmpty("document_parse of a scanned PDF");
}

TEST(OCRReal, TextTurnedIntoOutlinesIsReadThroughPdftoppm) {
  scopedEnv e;
  e.set("CORVALEN_OCR_DPI", "150");
  base::ToolResult r =
      ocrPDFPages(std::string(CORVALEN_CORPUS_DIR) + "/pdf-text/ocrmypdf-vector.pdf", "eng", "ocr_extract");
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_NE(r.output.find("Sample Vector PDF for Testing"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("- 1 page read by OCR"), std::string::npos) << r.output;
  expectTempEmpty("pdftoppm route");
}

TEST(OCRReal, CorpusScanIsRead) {
  base::ToolResult r =
      toolOCRExtract(argsFor(std::string(CORVALEN_CORPUS_DIR) + "/pdf-scanned/ocrmypdf-aspect.pdf"));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.tool_name, "ocr_extract");
  EXPECT_NE(r.output.find("1 page read by OCR"), std::string::npos) << r.output;
  EXPECT_GT(splitExtractWarnings(r.output).first.size(), 10u) << r.output;
  expectTempEmpty("corpus scan");
}

TEST(OCRReal, WithoutTesseract) {
  scopedEnv e;
  e.unset("TESSERACT_CMD");
  e.set("PATH", env->base + "/no-programs-here");
  std::string pdfPath = scannedPDF({pageKind::jpeg}, "needs-ocr.pdf");

  base::ToolResult img = toolOCRExtract(argsFor(fixture("invoice-total.png")));
  EXPECT_FALSE(img.success);
  EXPECT_EQ(
      img.error,
      "reading a picture needs Tesseract, which is not installed: install the tesseract-ocr package (apt "
      "install tesseract-ocr) and read the file again");
  base::ToolResult pdf = ocrPDFPages(pdfPath, "eng", "pdf_extract");
  EXPECT_EQ(pdf.error,
            "This PDF is made of pictures. Reading it needs Tesseract. Install the tesseract-ocr package, "
            "then try again.");
  EXPECT_EQ(pdf.tool_name, "pdf_extract");
  EXPECT_EQ(runTesseract(fixture("invoice-total.png"), "eng", "ocr_extract").error, img.error);

  auto reg = NewRegistry();
  base::ToolResult parsed = reg->Dispatch("document_parse", argsFor(pdfPath));
  auto doc = platform::json::Parse(parsed.success ? parsed.output : "{}");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["status"], "needs_ocr") << parsed.output << parsed.error;
  expectTempEmpty("no Tesseract");
}

// ---- Branches only a stand-in program can take ---------------------------------------------

// A Tesseract run that fails is said as what it said: its language data did not load, the
// picture's decoder failed on it (only then is the picture damaged), it failed otherwise (its
// last line is said), or it ended well and wrote nothing (no temporary path is named).
TEST(OCRFake, TesseractFailureAndEmptyReading) {
  scopedEnv e;
  e.set("TESSERACT_CMD", fakeTesseract());
  struct Case {
    const char* mode;
    std::string error;
    platform::ErrorKind kind;
  };
  const Case cases[] = {
      {"damaged",
       "this picture is damaged: save it again from the program that made it, then read the file again",
       platform::ErrorKind::kDamaged},
      {"nolang",
       "Tesseract could not load its English language data: check TESSDATA_PREFIX or install its language "
       "package",
       platform::ErrorKind::kProgramSetup},
      {"fail", "Tesseract failed on this picture (exit status 3): " + std::string(200, 'x') + "…",
       platform::ErrorKind::kProgramFailed},
      {"silent", "Tesseract gave no reading of this picture", platform::ErrorKind::kInternal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    e.set("FAKE_MODE", c.mode);
    base::ToolResult r = toolOCRExtract(argsFor(fixture("invoice-total.png")));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.kind, c.kind);
  }
  // A document whose pictures Tesseract cannot read as it is set up fails with that one sentence.
  e.set("FAKE_MODE", "nolang");
  base::ToolResult pdf =
      ocrPDFPages(scannedPDF({pageKind::flate, pageKind::jpeg}, "no-language.pdf"), "deu", "ocr_extract");
  EXPECT_EQ(pdf.error,
            "Tesseract could not load its language data for \"deu\": check TESSDATA_PREFIX or install that "
            "language's package");
  e.set("FAKE_MODE", "blank");
  base::ToolResult r = toolImageExtract(argsFor(fixture("invoice-total.png")));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.output,
            "(OCR returned no text — image may be too low resolution or not contain recognizable text)");
  EXPECT_EQ(toolOCRExtract(argsFor("")).error, "path is required");
  EXPECT_EQ(toolOCRExtract(argsFor("/no/such/file.png")).error, "file not found: /no/such/file.png");
  expectTempEmpty("fake failures");
}

// What happened to a picture is what its parse says: a reading past its deadline and a picture
// Tesseract could not decode each get their own sentence, with no advice to install a program
// that is there.
TEST(OCRFake, APictureSaysWhatHappenedToIt) {
  scopedEnv e;
  e.set("TESSERACT_CMD", fakeTesseract());
  struct Case {
    const char* mode;
    std::string warning;
    const char* status;
  };
  const Case cases[] = {
      {"slow", "reading this picture took longer than 0.2 s and was stopped", "failed"},
      {"damaged",
       "this picture is damaged: save it again from the program that made it, then read the file again",
       "failed"},
      {"nolang",
       "Tesseract could not load its English language data: check TESSDATA_PREFIX or install its language "
       "package",
       "needs_ocr"},
  };
  auto reg = NewRegistry();
  setOCRDeadlinesForTesting(std::chrono::milliseconds(200), std::chrono::milliseconds(0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    e.set("FAKE_MODE", c.mode);
    base::ToolResult parsed = reg->Dispatch("document_parse", argsFor(fixture("invoice-total.png")));
    ASSERT_TRUE(parsed.success) << parsed.error;
    auto doc = platform::json::Parse(parsed.output);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ((*doc)["status"], c.status);
    ASSERT_TRUE((*doc)["warnings"].is_array());
    std::vector<std::string> warnings;
    for (const auto& w : (*doc)["warnings"]) warnings.push_back(w.get<std::string>());
    EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
  }
  setOCRDeadlinesForTesting(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  expectTempEmpty("pictures that could not be read");
}

// The OCR program runs without the encryption key in its environment (as every child does).
TEST(OCRFake, TheReaderGetsNoEncryptionKey) {
  scopedEnv e;
  const std::string key = "0badc0de0badc0de0badc0de0badc0de0badc0de0badc0de0badc0de0badc0de";
  e.set("CORVALEN_ENCRYPTION_KEY", key);
  e.set("DROVEL_ENCRYPTION_KEY", key);
  platform::TempDir dir("ocrenv");
  e.set("ENV_DUMP", dir.Join("env.txt"));
  e.set("TESSERACT_CMD",
        fakeProgram("tesseract-envdump", R"SH(tr '\000' '\n' < /proc/self/environ > "$ENV_DUMP"
echo "text of the page" > "$2.txt"
)SH"));
  base::ToolResult r = toolOCRExtract(argsFor(fixture("invoice-total.png")));
  ASSERT_TRUE(r.success) << r.error;
  auto seen = platform::ReadFile(dir.Join("env.txt"));
  ASSERT_TRUE(seen.ok());
  EXPECT_NE(seen->find("ENV_DUMP="), std::string::npos);
  EXPECT_EQ(seen->find(key), std::string::npos) << *seen;
}

// What is not a regular file of the user's is refused before tesseract or pdftoppm sees it: a
// device, a path cut short by a NUL, a link to a process's environment named like a document.
TEST(OCRFake, OnlyARegularFileReachesTheReaders) {
  scopedEnv e;
  e.set("TESSERACT_CMD", fakeTesseract());
  e.set("FAKE_MODE", "fail");
  platform::TempDir dir("ocrpaths");
  const std::string env = dir.Join("env.pdf");
  ASSERT_EQ(::symlink("/proc/self/environ", env.c_str()), 0);
  const std::string cut = fixture("invoice-total.png") + std::string("\0.png", 5);
  using toolFn = base::ToolResult (*)(const base::ToolArgs&);
  for (toolFn tool : {static_cast<toolFn>(&toolOCRExtract), static_cast<toolFn>(&toolImageExtract)}) {
    EXPECT_EQ(tool(argsFor("/dev/zero")).error,
              "/dev/zero is a device, not a regular file, and was not read");
    EXPECT_EQ(tool(argsFor(env)).error,
              env + " is a file of the system, not a regular file, and was not read");
    base::ToolResult r = tool(argsFor(cut));
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.error.find("holds a NUL character, which no file name can hold"), std::string::npos)
        << r.error;
  }
}

// A picture whose reading failed says why: the reading's own error comes with the page.
TEST(OCRFake, APageWhoseReadingFailedKeepsItsError) {
  scopedEnv e;
  e.set("FAKE_MODE", "fail");
  platform::TempDir pics("test-failed-reading");
  ASSERT_TRUE(platform::WriteFile(pics.Join("p1.png"), kTinyPNG).ok());
  base::ToolResult r = ocrPageImageList({pics.Join("p1.png"), ""}, "eng", "ocr_extract", fakeTesseract());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error,
            "page 1 is a picture and could not be read (Tesseract failed on this picture (exit status 3): " +
                std::string(200, 'x') + "…); page 2 is a picture and could not be read");
}

// The mode-6 reading wins only when it holds more money amounts and is not worse as text: a
// page read sideways, whose mode-6 reading is noise with a stray amount, keeps its default one.
TEST(OCRFake, SecondReadingWinsOnlyWithMoreMoneyAmountsAndAsGoodText) {
  scopedEnv e;
  std::string tess = fakeTesseract();
  e.set("FAKE_MODE", "money");
  struct {
    const char* first;
    const char* second;
    const char* want;
  } cases[] = {
      {"Total 1.00 and 2,000.00", "Total 1.00 and 2.00 3.00", "Total 1.00 and 2.00 3.00\n"},
      {"1.00 2.00", "1.00 2.00 3.00", "1.00 2.00 3.00\n"},
      {"Total 1.00 and 2.00", "1.00 2.00 text", "Total 1.00 and 2.00\n"},
      // Sideways: the default reading holds the words, mode 6 noise and one more amount.
      {"GROCERY MART Milk 2.49 Bread 3.10 Thank you for shopping",
       "| ;= iE 2.49 ‘ l0O 3.10 aE ee = 7.00 ~ rN",
       "GROCERY MART Milk 2.49 Bread 3.10 Thank you for shopping\n"},
      // One word fewer in ten is still as good as text.
      {"Coffee 3.50 Muffin Tea Juice Water Cake Salad Soup Bread Total",
       "Coffee 3.50 Muffin Tea Juice Water Cake Salad Soup 4.00 Total 7.50",
       "Coffee 3.50 Muffin Tea Juice Water Cake Salad Soup 4.00 Total 7.50\n"},
  };
  for (const auto& c : cases) {
    e.set("FAKE_FIRST", c.first);
    e.set("FAKE_SECOND", c.second);
    ocrReading r = ocrBestReading(tess, fixture("invoice-total.png"), "eng");
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(r.text, c.want);
  }
  expectTempEmpty("readings");
}

// A receipt scanned sideways: the default reading holds its lines, the mode-6 reading (one block
// of lines across the page) does not; the words are kept.
TEST(OCRReal, ASidewaysReceiptKeepsItsText) {
  auto tesseract = findTesseractExecutable();
  ASSERT_TRUE(tesseract.ok());
  ocrReading r = ocrBestReading(*tesseract, fixture("receipt-sideways.png"), "eng");
  ASSERT_FALSE(r.error.has_value());
  for (const char* line : {"GROCERY MART", "Total 17.34", "Thank you for shopping with us"}) {
    EXPECT_NE(r.text.find(line), std::string::npos) << r.text;
  }
  ocrReading second = tesseractOnce(*tesseract, fixture("receipt-sideways.png"), "eng", "6");
  ASSERT_FALSE(second.error.has_value());
  EXPECT_LT(10 * ocrWordCount(second.text), 9 * ocrWordCount(r.text)) << second.text;
  expectTempEmpty("a sideways receipt");
}

// Pictures read a few to a run give each picture the reading a run of its own gives; a picture
// Tesseract cannot decode fails alone (its list is read again one picture a run), and a picture
// too large for a list, or named with a line break, is read alone.
TEST(OCRReal, PicturesReadInListsReadAsEachAlone) {
  auto tesseract = findTesseractExecutable();
  ASSERT_TRUE(tesseract.ok());
  scopedEnv e;
  {
    platform::TempDir dir("ocrlists");
    ASSERT_TRUE(dir.ok());
    e.set("FAKE_LOG", dir.Join("runs.log"));
    // The real Tesseract, with each run counted.
    const std::string counted =
        fakeProgram("tesseract-counted", "echo run >> \"$FAKE_LOG\"\nexec \"" + *tesseract + "\" \"$@\"\n");
    auto runs = [&] {
      std::string log = platform::ReadFile(dir.Join("runs.log")).value_or("");
      (void)platform::Remove(dir.Join("runs.log"));
      return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
    };
    const std::vector<std::string> good = {fixture("invoice-total.png"), fixture("invoice-lines.png"),
                                           fixture("receipt-head.png"), fixture("invoice-total.jpg"),
                                           fixture("receipt-sideways.png")};
    std::vector<std::string> alone;
    for (const std::string& p : good) {
      ocrReading r = ocrBestReading(*tesseract, p, "eng");
      ASSERT_FALSE(r.error.has_value()) << p;
      alone.push_back(r.text);
    }
    // All of them in one list: two runs (the default segmentation and mode 6).
    std::vector<ocrReading> listed = ocrBestReadings(counted, good, "eng");
    ASSERT_EQ(listed.size(), good.size());
    for (size_t i = 0; i < good.size(); i++) {
      EXPECT_FALSE(listed[i].error.has_value()) << good[i];
      EXPECT_EQ(listed[i].text, alone[i]) << good[i];
    }
    EXPECT_EQ(runs(), 2u);

    // A picture whose header passes and whose data is noise, in the middle of the list.
    std::string damaged = platform::ReadFile(fixture("invoice-total.png")).value_or("").substr(0, 300);
    damaged += std::string(2000, '\x5a');
    ASSERT_TRUE(platform::WriteFile(dir.Join("damaged.png"), damaged).ok());
    // A picture over the pixels a list takes, and one whose name holds a line break.
    rgbaRaster wide(1600, 1400);
    std::fill(wide.pix.begin(), wide.pix.end(), 0xff);
    auto widePNG = encodeRGBAPNG(wide);
    ASSERT_TRUE(widePNG.ok());
    ASSERT_TRUE(platform::WriteFile(dir.Join("wide.png"), *widePNG).ok());
    ASSERT_TRUE(
        platform::WriteFile(dir.Join("two\nlines.png"), platform::ReadFile(good[1]).value_or("")).ok());
    std::vector<std::string> mixed = {
        good[0], dir.Join("damaged.png"), good[1], dir.Join("wide.png"), dir.Join("two\nlines.png"), good[2]};
    listed = ocrBestReadings(counted, mixed, "eng");
    ASSERT_EQ(listed.size(), mixed.size());
    ocrReading bad = ocrBestReading(*tesseract, dir.Join("damaged.png"), "eng");
    ASSERT_TRUE(bad.error.has_value());
    ASSERT_TRUE(listed[1].error.has_value());
    EXPECT_EQ(listed[1].error->message(), bad.error->message());
    EXPECT_EQ(listed[1].error->kind(), platform::ErrorKind::kDamaged);
    for (size_t i : {0, 2, 4, 5}) {
      EXPECT_FALSE(listed[i].error.has_value()) << mixed[i];
      EXPECT_EQ(listed[i].text, alone[i == 0 ? 0 : i == 5 ? 2 : 1]) << mixed[i];
    }
    EXPECT_FALSE(listed[3].error.has_value());
    EXPECT_EQ(platform::unicode::TrimSpace(listed[3].text), "");
    // The failed list's two runs, then two runs for each of the list's four pictures (the damaged
    // one's mode-6 run is left out when its default run has failed by then), and two runs for the
    // picture that was never listed for its line break; the white one, too large for a list, is
    // blank to the look and not read at all.
    const size_t n = runs();
    EXPECT_GE(n, 2u + 4 * 2 - 1 + 2);
    EXPECT_LE(n, 2u + 4 * 2 + 2);
  }
  expectTempEmpty("pictures read in lists");
}

TEST(OCR, WordCountMeasuresTheTextOfAReading) {
  struct {
    const char* text;
    size_t words;
  } cases[] = {
      {"Total Due 12.00", 2}, {"TOTAL DUE", 2},    {"the quick brown fox", 4}, {"wOrD tHe", 0},
      {"l0O aE ee ;= |", 0},  {"Milk2 3Bread", 0}, {"Rhythm by my gym", 2},    {"", 0},
      {"Café Müller", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(ocrWordCount(c.text), c.words) << c.text;
}

TEST(OCRFake, LanguageArgument) {
  scopedEnv e;
  e.set("TESSERACT_CMD", fakeTesseract());
  std::string log = env->base + "/lang.log";
  e.set("FAKE_LOG", log);
  struct {
    platform::json::Value given;
    std::string want;
  } cases[] = {{"{{language}}", "eng"},
               {"", "eng"},
               {7, "eng"},
               {"deu", "deu"},
               {"eng+deu", "eng+deu"},
               {"eng; rm -rf /", "eng"},
               {"-psm", "eng"},
               {"script/Latin", "script/Latin"},
               {"chi_sim+script/Han-vert", "chi_sim+script/Han-vert"},
               {"../../etc/x", "eng"},
               {"script/../x", "eng"},
               {"/tmp/x", "eng"}};
  for (const auto& c : cases) {
    (void)platform::Remove(log);
    base::ToolResult r = toolOCRExtract(argsFor(fixture("invoice-total.png"), c.given));
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.output, "[OCR lang=" + c.want + "]\ntext of invoice-total.png");
    EXPECT_EQ(readingsSorted(platform::ReadFile(log).value_or("")), c.want + " 6\n" + c.want + " default\n");
  }
  expectTempEmpty("languages");
}

TEST(OCRFake, PDFRouteByExtensionAndUnreadablePages) {
  scopedEnv e;
  std::string tess = fakeTesseract();
  e.set("TESSERACT_CMD", tess);
  std::string upper = scannedPDF({pageKind::flate}, "SCAN.PDF");
  base::ToolResult r = toolOCRExtract(argsFor(upper));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output, attachExtractWarnings("text of page-1-Im0.png", {"1 page read by OCR"}));

  // The page pictures are real picture headers: nothing else is handed to Tesseract.
  {
    platform::TempDir pics("test-page-pictures");
    for (const char* name : {"p1.png", "p3.png", "p5.png"}) {
      ASSERT_TRUE(platform::WriteFile(pics.Join(name), kTinyPNG).ok());
    }
    r = ocrPageImageList({pics.Join("p1.png"), "", pics.Join("p3.png"), "", pics.Join("p5.png")}, "eng",
                         "ocr_extract", tess);
  }
  ASSERT_TRUE(r.success);
  auto [body, warnings] = splitExtractWarnings(r.output);
  EXPECT_EQ(splitPageTexts(body),
            (std::vector<std::string>{"text of p1.png", "text of p3.png", "text of p5.png"}));
  // The pages not read keep their places, so page 5 is still the fifth.
  EXPECT_EQ(splitPageTexts(body, true),
            (std::vector<std::string>{"text of p1.png", "", "text of p3.png", "", "text of p5.png"}));
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"page 2 is a picture and could not be read",
                                      "page 4 is a picture and could not be read", "3 pages read by OCR"}));
  r = ocrPageImageList({"", ""}, "eng", "pdf_extract", tess);
  EXPECT_EQ(r.error, "page 1 is a picture and could not be read; page 2 is a picture and could not be read");
  expectTempEmpty("page lists");
}

// A PDF without the .pdf extension still takes the PDF route by its first bytes: Tesseract
// never sees a PDF ("Pdf reading is not supported").
TEST(OCRFake, PDFRouteByMagicBytes) {
  scopedEnv e;
  e.set("TESSERACT_CMD", fakeTesseract());
  std::string scan = scannedPDF({pageKind::flate}, "scan-without-extension");
  base::ToolResult r = toolOCRExtract(argsFor(scan));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output, attachExtractWarnings("text of page-1-Im0.png", {"1 page read by OCR"}));
  expectTempEmpty("PDF by magic bytes");
}

TEST(OCRFake, WithoutPdftoppm) {
  scopedEnv e;
  e.set("TESSERACT_CMD", fakeTesseract());
  e.set("FAKE_MODE", "blank");
  e.unset("PDFTOPPM_CMD");
  e.set("PATH", env->base + "/no-programs-here");
  using k = pageKind;
  std::string one = scannedPDF({k::none, k::flate, k::none, k::none}, "one-of-four.pdf");
  EXPECT_EQ(
      ocrPDFPages(one, "eng", "pdf_extract").error,
      "Corvalen couldn't find any text in this PDF, and its pages aren't pictures it can read with OCR. If "
      "the "
      "text shows in a PDF viewer, it was probably turned into drawings: install the poppler-utils package "
      "and "
      "Corvalen will read it with OCR.");
  std::string two = scannedPDF({k::flate, k::none, k::jpeg, k::none}, "two-of-four.pdf");
  EXPECT_EQ(ocrPDFPages(two, "eng", "pdf_extract").error,
            "This PDF is made of pictures and could not be read.");
  expectTempEmpty("no pdftoppm");
}

TEST(OCRFake, PdftoppmBranches) {
  scopedEnv e;
  e.set("TESSERACT_CMD", fakeTesseract());
  std::string blank = scannedPDF({pageKind::drawn}, "drawn.pdf");
  struct {
    const char* name;
    std::string script;
    std::string want;
  } cases[] = {
      {"fails", "echo 'boom: cannot open' >&2; exit 1\n",
       "could not turn the PDF's pages into pictures: exit status 1"},
      {"writes nothing", "exit 0\n", "the PDF produced no page pictures to read"},
  };
  for (const auto& c : cases) {
    e.set("PDFTOPPM_CMD",
          fakeProgram(std::string("pdftoppm-") + (c.name[0] == 'f' ? "fail" : "none"), c.script));
    EXPECT_EQ(ocrPDFPages(blank, "eng", "ocr_extract").error, c.want) << c.name;
  }

  // Past its deadline the renderer and what it started are killed.
  setOCRDeadlinesForTesting(std::chrono::milliseconds(0), std::chrono::milliseconds(300));
  e.set("PDFTOPPM_CMD", fakeProgram("pdftoppm-slow", "sleep 30 & sleep 30\n"));
  base::ToolResult slow = ocrPDFPages(blank, "eng", "ocr_extract");
  setOCRDeadlinesForTesting(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  EXPECT_EQ(slow.error, "could not turn the PDF's pages into pictures: pdftoppm took longer than 0.3 s");

  // The renderer's pictures are read on their own: the stored picture of page 1 (unreadable
  // here) is not read again as an extra page.
  e.set("FAKE_MODE", "rendered");
  e.set("PDFTOPPM_CMD",
        fakeProgram("pdftoppm-one",
                    "out=\"$5\"; printf "
                    "'\\211PNG\\r\\n\\032\\n\\000\\000\\000\\015IHDR\\000\\000\\000\\001\\000\\000\\000\\001"
                    "\\010\\002\\000\\000\\000\\000\\000\\000\\000' > \"$out-1.png\"\n"));
  std::string scan = scannedPDF({pageKind::flate}, "scan-rendered.pdf");
  base::ToolResult r = ocrPDFPages(scan, "eng", "ocr_extract");
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output, attachExtractWarnings("rendered page-1.png", {"1 page read by OCR"}));
  expectTempEmpty("pdftoppm fakes");
}

// One deadline for all of a document's pdftoppm runs, whatever its page count.
TEST(OCR, PdftoppmHasOneDeadlineForTheDocument) { EXPECT_EQ(pdftoppmDeadline().count(), 600); }

// A scan that OCR finds no text in is rendered and read once: the router answers with what the
// text layer's own OCR found instead of running OCR on the same file again.
TEST(OCRFake, ARouterReadsAScanOnlyOnce) {
  scopedEnv e;
  std::string log = env->base + "/once.log";
  (void)platform::Remove(log);
  e.set("FAKE_LOG", log);
  e.set("FAKE_MODE", "blank");
  e.set("TESSERACT_CMD", fakeTesseract());
  e.set("PDFTOPPM_CMD",
        fakeProgram("pdftoppm-logged",
                    "echo pdftoppm >> \"$FAKE_LOG\"; out=\"$5\"; printf "
                    "'\\211PNG\\r\\n\\032\\n\\000\\000\\000\\015IHDR\\000\\000\\000\\001\\000\\000\\000\\001"
                    "\\010\\002\\000\\000\\000\\000\\000\\000\\000' > \"$out-1.png\"\n"));
  std::string scan = scannedPDF({pageKind::flate}, "blank-scan.pdf");
  extractedText t = extractRawText(scan);
  ASSERT_TRUE(t.ok()) << t.error->message();
  EXPECT_EQ(t.text,
            "(OCR returned no text — image may be too low resolution or not contain recognizable text)");
  EXPECT_EQ(base::WarningTexts(t.warnings), std::vector<std::string>{"page 1 holds no text OCR could read"});
  // The stored picture read twice (two segmentation modes), one rendering, its page read twice.
  EXPECT_EQ(readingsSorted(platform::ReadFile(log).value_or("")),
            "eng 6\neng default\npdftoppm\neng 6\neng default\n");
  expectTempEmpty("one OCR per document");
}

// A page whose content the text layer refused over one of its limits is not handed to pdftoppm,
// nor read from its stored picture: it keeps the text layer's warning and its place. A damaged
// page is still rendered (pdftoppm may mend it) and keeps the text layer's warning when it gives
// nothing; a page the text layer read but found no text on (a picture drawn inside a form, which
// only a rendering shows) is rendered and read.
TEST(OCRReal, APageTheTextLayerRefusedIsNotRendered) {
  scopedEnv e;
  auto real = platform::LookPath("pdftoppm");
  ASSERT_TRUE(real.ok());
  std::string log = env->base + "/refused.log";
  (void)platform::Remove(log);
  e.set("FAKE_LOG", log);
  e.set("PDFTOPPM_CMD", fakeProgram("pdftoppm-watched", "echo \"pdftoppm page $7\" >> \"$FAKE_LOG\"\nexec " +
                                                            *real + " \"$@\"\n"));
  pngInfo png = readFixturePNG(fixture("invoice-total.png"));
  const std::string w = std::to_string(png.width), h = std::to_string(png.height);
  const std::string box = "/MediaBox [0 0 " + w + " " + h + "]";
  // 33 Flate layers: one over the reader's limit of 32 filters.
  std::string layered = "0 0 m 10 10 l S", filters;
  for (int i = 0; i < 33; i++) {
    layered = pdf::testing::flate(layered);
    filters += "/FlateDecode ";
  }
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R 5 0 R 9 0 R] /Count 3 >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R " + box + " /Contents 4 0 R >>");
  b.stream(4, "/Filter [" + filters + "]", layered);
  b.obj(5, "<< /Type /Page /Parent 2 0 R " + box +
               " /Resources << /XObject << /Fm0 7 0 R >> >> /Contents 6 0 R >>");
  b.stream(6, "", "/Fm0 Do");
  b.stream(7,
           "/Type /XObject /Subtype /Form /BBox [0 0 " + w + " " + h +
               "] /Resources << /XObject << /Im0 8 0 R >> >>",
           "q " + w + " 0 0 " + h + " 0 0 cm /Im0 Do Q");
  b.stream(8,
           "/Type /XObject /Subtype /Image /Width " + w + " /Height " + h +
               " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /DecodeParms << /Predictor "
               "15 /Colors 3 /Columns " +
               w + " >>",
           png.idat);
  b.obj(9, "<< /Type /Page /Parent 2 0 R " + box + " /Contents 10 0 R >>");
  b.stream(10, "/Filter /NoSuchFilter", "BT /F1 12 Tf 72 720 Td (Lost) Tj ET");
  std::string path = env->base + "/refused-first.pdf";
  ASSERT_TRUE(platform::WriteFile(path, b.finishTable("/Root 1 0 R")).ok());

  // What the text layer says of pages 1 and 3.
  auto opened = openPDFWithRepair(path);
  ASSERT_TRUE(opened.ok());
  pdfTextLayer layer = extractPDFText(*opened->reader);
  opened->Close();
  ASSERT_EQ(layer.unread.size(), 2u);
  EXPECT_EQ(layer.unread[0].page, 1);
  EXPECT_EQ(
      layer.unread[0].why,
      "content stream 4 0 R could not be read (stream has 33 filters, over the 32 limit); it was left out");
  EXPECT_TRUE(layer.unread[0].overALimit);
  EXPECT_EQ(layer.unread[1].page, 3);
  EXPECT_FALSE(layer.unread[1].overALimit) << layer.unread[1].why;
  const std::string refused = "page 1 could not be read: " + layer.unread[0].why;
  const std::string damaged = "page 3 could not be read: " + layer.unread[1].why;
  EXPECT_EQ(base::WarningTexts(layer.warnings), (std::vector<std::string>{refused, damaged}));

  extractedText t = extractRawText(path);
  ASSERT_TRUE(t.ok()) << t.error->message();
  EXPECT_EQ(pageViews(t.text, t.pages), (std::vector<std::string_view>{"", "Invoice total 1,234.56"}));
  EXPECT_EQ(base::WarningTexts(t.warnings),
            (std::vector<std::string>{refused, damaged, "1 page read by OCR"}));
  std::vector<std::string> runs = platform::SplitOn(platform::ReadFile(log).value_or(""), "\n");
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, (std::vector<std::string>{"", "pdftoppm page 2", "pdftoppm page 3"}));

  // Nor is a refused page's stored picture read.
  std::string scans = scannedPDF({pageKind::flate, pageKind::flate}, "two-scans.pdf");
  base::ToolResult r =
      ocrPDFPages(scans, "eng", "pdf_extract", {{2, "the page's content is over its cap", true}});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output, attachExtractWarnings("Invoice total 1,234.56",
                                            {"page 2 could not be read: the page's content is over its cap",
                                             "1 page read by OCR"}));
  expectTempEmpty("refused pages");
}

// ---- Pages side by side, and pages kept within bounds before they are drawn -----------------

// Reading the pages side by side gives the text each page gives alone, in page order.
TEST(OCRReal, PagesReadSideBySideGiveTheTextOfOnePageAtATime) {
  using k = pageKind;
  std::string pdfPath =
      scannedPDF({k::flate, k::jpeg, k::none, k::g4, k::flate}, "five.pdf", "invoice-lines.png");
  auto tesseract = findTesseractExecutable();
  ASSERT_TRUE(tesseract.ok());
  std::vector<std::string> alone;
  std::vector<std::string> warnings;
  {
    platform::TempDir pics("test-alone");
    auto list = extractPDFPageImagePaths(pdfPath, pics.path());
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 5u);
    for (size_t i = 0; i < list->size(); i++) {
      auto text = (*list)[i].empty() ? platform::Result<std::string>(std::string())
                                     : runTesseractOnFile(*tesseract, (*list)[i], "eng");
      ASSERT_TRUE(text.ok());
      // The third page draws nothing: it is empty, not a picture that could not be read.
      if (text->empty())
        warnings.push_back(i == 2 ? std::string("page 3 is empty")
                                  : ocrReadablePageWarning(static_cast<int64_t>(i) + 1));
      alone.push_back(*text);
    }
  }
  warnings.push_back("4 pages read by OCR");
  base::ToolResult r = ocrPDFPages(pdfPath, "eng", "pdf_extract");
  ASSERT_TRUE(r.success) << r.error;
  // The empty third page keeps its place, so the fourth is still the fourth.
  EXPECT_EQ(r.output, attachExtractWarnings(joinPageTexts(alone, true), warnings));
  EXPECT_EQ(splitPageTexts(splitExtractWarnings(r.output).first, true).size(), 5u) << r.output;
  EXPECT_NE(r.output.find("1,234.56"), std::string::npos) << r.output;
  expectTempEmpty("pages side by side");
}

// However many documents are read at once, no more OCR programs run together than the process
// allows, and each document's pages still come back in order.
TEST(OCRFake, OCRProgramsAtOnceStayWithinTheLimit) {
  scopedEnv e;
  std::string tess = fakeTesseract();
  std::string log = env->base + "/count.log";
  (void)platform::Remove(log);
  e.set("FAKE_MODE", "count");
  e.set("FAKE_LOG", log);
  e.set("FAKE_RUNS", env->base + "/runs");
  platform::TempDir pics("test-count");
  std::vector<std::string> paths, want;
  for (int i = 1; i <= 8; i++) {
    CORVALEN_FALSE_RESTRICT_BEGIN
    std::string name = "p" + std::to_string(i) + ".png";
    CORVALEN_FALSE_RESTRICT_END
    ASSERT_TRUE(platform::WriteFile(pics.Join(name), kTinyPNG).ok());
    paths.push_back(pics.Join(name));
    want.push_back("text of " + name);
  }
  std::vector<base::ToolResult> results(3);
  std::vector<std::thread> documents;
  for (auto& r : results) {
    documents.emplace_back([&] { r = ocrPageImageList(paths, "eng", "ocr_extract", tess); });
  }
  for (auto& t : documents) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.output, attachExtractWarnings(joinPageTexts(want), {"8 pages read by OCR"}));
  }
  int most = 0, runs = 0;
  for (const std::string& line : platform::SplitOn(platform::ReadFile(log).value_or(""), "\n")) {
    if (line.empty()) continue;
    most = std::max(most, std::stoi(line));
    runs++;
  }
  EXPECT_EQ(runs, 3 * 8 * 2);
  EXPECT_LE(most, internal::ocrChildLimit());
  if (internal::ocrChildLimit() > 1) {
    EXPECT_GT(most, 1) << "the pages were read one at a time";
  }
}

// A lone picture's two readings run side by side when slots are free; the chosen text is the
// one the readings one after the other give.
TEST(OCRFake, ALonePicturesTwoReadingsRunAtOnce) {
  if (internal::ocrChildLimit() < 2) GTEST_SKIP() << "one OCR slot: the readings go one after the other";
  scopedEnv e;
  std::string tess = fakeTesseract();
  std::string log = env->base + "/pair.log";
  (void)platform::Remove(log);
  e.set("FAKE_MODE", "pair");
  e.set("FAKE_LOG", log);
  e.set("FAKE_RUNS", env->base + "/pair-runs");
  (void)platform::RemoveAll(env->base + "/pair-runs");
  ocrReading r = ocrBestReading(tess, fixture("invoice-total.png"), "eng");
  ASSERT_FALSE(r.error.has_value());
  EXPECT_EQ(r.text, "text of invoice-total.png\n");
  // Each run waits (10 s at most) for the other to start: side by side, both meet.
  EXPECT_EQ(readingsSorted(platform::ReadFile(log).value_or("")), "eng 6\neng default\ntogether\ntogether\n");
  expectTempEmpty("two readings at once");
}

// Each picture's text as real Tesseract reads it from a TIFF of that page alone (written in
// `dir`); fewer texts than pictures when a reading failed.
std::vector<std::string> eachReadAlone(const std::vector<pngInfo>& pictures, const std::string& dir) {
  std::vector<std::string> alone;
  auto tesseract = findTesseractExecutable();
  EXPECT_TRUE(tesseract.ok());
  if (!tesseract) return alone;
  for (size_t i = 0; i < pictures.size(); i++) {
    const std::string one = dir + "/one-" + std::to_string(i) + ".tif";
    writeMultiPageTIFF({pictures[i]}, one);
    auto text = runTesseractOnFile(*tesseract, one, "eng");
    EXPECT_TRUE(text.ok()) << text.error().message();
    if (!text) return alone;
    alone.push_back(*text);
  }
  return alone;
}

// A TIFF of several pages is read page by page: each page's text in page order, as each page's
// picture alone gives it, and nothing is left behind.
TEST(OCRReal, AMultiPageTIFFIsReadPageByPage) {
  const std::vector<const char*> names = {"invoice-total.png", "receipt-head.png", "invoice-lines.png"};
  std::vector<pngInfo> pictures;
  for (const char* n : names) pictures.push_back(readFixturePNG(fixture(n)));
  // The test's own files stay out of the temporary folder, which must be left empty.
  const std::string dir = env->base + "/tiff-real";
  ASSERT_TRUE(platform::MkdirAll(dir).ok());
  const std::string tif = dir + "/three.tif";
  writeMultiPageTIFF(pictures, tif);
  std::vector<std::string> alone = eachReadAlone(pictures, dir);
  ASSERT_EQ(alone.size(), pictures.size());
  base::ToolResult r = toolImageExtract(argsFor(tif));
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output,
            "[OCR lang=eng]\n" + attachExtractWarnings(joinPageTexts(alone), {"3 pages read by OCR"}));
  EXPECT_NE(r.output.find("1,234.56"), std::string::npos) << r.output;
  expectTempEmpty("pages of a TIFF");

  // The document's time runs out: every page not read is named, and with none read the call fails.
  setOCRDeadlinesForTesting(std::chrono::milliseconds(1), std::chrono::milliseconds(0));
  base::ToolResult late = toolImageExtract(argsFor(tif));
  setOCRDeadlinesForTesting(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  ASSERT_FALSE(late.success);
  for (int page = 1; page <= 3; page++) {
    EXPECT_NE(late.error.find("page " + std::to_string(page) + " was not read: "), std::string::npos)
        << late.error;
  }
  expectTempEmpty("pages of a TIFF past the deadline");
}

// A TIFF page not read makes the parse partial and names the page; the pages read keep their
// text.
TEST(OCRFake, ATIFFPageNotReadMakesTheParsePartial) {
  scopedEnv e;
  e.set("TESSERACT_CMD", fakeProgram("tesseract-page2-fails", R"SH(pic="$1"; base="$2"
case "$(basename "$pic")" in page-2.tif) exit 3 ;; esac
echo "Words of $(basename "$pic") for the reader" > "$base.txt"
)SH"));
  const std::string dir = env->base + "/tiff-fake";
  ASSERT_TRUE(platform::MkdirAll(dir).ok());
  const std::string tif = dir + "/fax.tif";
  pngInfo tiny;
  tiny.width = 4;
  tiny.height = 4;
  tiny.rgba.assign(64, 255);
  writeMultiPageTIFF({tiny, tiny, tiny}, tif);
  extractedText t = extractRawText(tif);
  ASSERT_TRUE(t.ok()) << t.error->message();
  // The pages come apart by their spans, the one not read keeping its place.
  EXPECT_EQ(pageViews(t.text, t.pages),
            (std::vector<std::string_view>{"[OCR lang=eng]\nWords of page-1.tif for the reader", "",
                                           "Words of page-3.tif for the reader"}));
  ASSERT_FALSE(t.warnings.empty());
  EXPECT_TRUE(t.warnings[0].text.starts_with("page 2 was not read: ")) << t.warnings[0].text;
  EXPECT_EQ(t.warnings[0].kind, base::WarningKind::kPageNotRead);
  EXPECT_EQ(t.warnings[0].page, 2);
  EXPECT_TRUE(t.incomplete);
  auto reg = NewRegistry();
  base::ToolResult parsed = reg->Dispatch("document_parse", argsFor(tif));
  ASSERT_TRUE(parsed.success) << parsed.error;
  auto doc = platform::json::Parse(parsed.output);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["status"], "partial");
  expectTempEmpty("a TIFF page not read");
}

// A small file of many large pages is read up to the pixel budget of its pages without text:
// pages that give text cost nothing of it, the pages past it are named in one warning, the read
// is incomplete, and OCR ran only for the pages read.
TEST(OCRFake, AMultiPageTIFFStopsAtItsBudgetOfPagesWithoutText) {
  const std::string dir = env->base + "/tiff-budget";
  ASSERT_TRUE(platform::MkdirAll(dir).ok());
  const std::string tif = dir + "/large.tif";
  constexpr uint32_t kSide = 7000;  // 49 million pixels a page: within the limit of one picture
  constexpr size_t kPages = 20;
  // Ruled pages: not blank to the look before a reading, so each costs a reading.
  ASSERT_TRUE(testing::writeRuledTIFF(tif, kSide, kPages));
  ASSERT_LT(platform::FileSize(tif).value_or(0), 1u << 20) << "the fixture is meant to be small";
  // The fake reads text from every page, from none, or from the odd pages only. 300 million
  // pixels hold 6 pages without text: the 7th blank page would pass them.
  struct Case {
    const char* mode;
    size_t read;      // pages OCR ran on
    size_t withText;  // of them, pages that gave text
  } cases[] = {
      {"text", kPages, kPages},
      {"blank", 6, 0},
      {"odd", 12, 6},  // pages 2, 4, ... 12 are blank; page 13 would pass the budget
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    scopedEnv e;
    e.set("TESSERACT_CMD", fakeTesseract());
    e.set("FAKE_MODE", c.mode);
    const std::string log = env->base + "/budget.log";
    (void)platform::Remove(log);
    e.set("FAKE_LOG", log);
    extractedText t = extractRawText(tif);
    ASSERT_TRUE(t.ok()) << t.error->message();
    if (c.withText > 0) {
      // The head line of the reader stays on the first page.
      size_t withText = 0;
      for (std::string_view page : pageViews(t.text, t.pages))
        withText += !page.empty() && page != "[OCR lang=eng]" ? 1 : 0;
      EXPECT_EQ(withText, c.withText);
    }
    // The budget has grown by the file's few kilobytes: a small file buys little.
    const double budget = static_cast<double>(
        kPictureMaxTotalPixels + kPictureBudgetPixelsPerByte * platform::FileSize(tif).value_or(0));
    ASSERT_LT(budget, 310e6);
    const std::string cut = fmt::format(
        "the rest of the picture was not read: pages {} to {} ({} of {} pages) lie past the {} million "
        "pixels of pages without text OCR reads from one file",
        c.read + 1, kPages, kPages - c.read, kPages, platform::FormatNumber(budget / 1e6));
    const bool saysCut = std::any_of(t.warnings.begin(), t.warnings.end(), [&](const base::Warning& w) {
      return w.text == cut && w.kind == base::WarningKind::kPagesLeftOut &&
             w.count == static_cast<int64_t>(kPages - c.read);
    });
    EXPECT_EQ(saysCut, c.read < kPages) << ::testing::PrintToString(t.warnings);
    EXPECT_EQ(t.incomplete, c.read < kPages);
    size_t runs = 0;
    for (const std::string& line : platform::SplitOn(platform::ReadFile(log).value_or(""), "\n"))
      runs += !line.empty();
    EXPECT_EQ(runs, 2 * c.read);
    expectTempEmpty("a TIFF past its pixel budget");
  }
}

// With real Tesseract and the budget scaled down to two pages without text less a pixel: pages with
// text past what the old rule of all pixels together allowed are read, each as it reads alone,
// and the second blank page is where the reading stops.
TEST(OCRReal, AMultiPageTIFFReadsItsPagesWithTextPastTheBlankBudget) {
  const std::vector<const char*> names = {"invoice-total.png", "receipt-head.png", "invoice-lines.png"};
  std::vector<pngInfo> inked;
  for (const char* n : names) inked.push_back(readFixturePNG(fixture(n)));
  pngInfo blank;
  blank.width = 563;
  blank.height = 200;  // larger than every page with text
  blank.rgba.assign(size_t{4} * blank.width * blank.height, 255);
  // A light gray box, which Tesseract reads as nothing but which is no blank page to the look.
  for (uint32_t y = 40; y < 160; y++)
    for (uint32_t x = 100; x < 460; x++)
      for (uint32_t c = 0; c < 3; c++) blank.rgba[4 * (y * blank.width + x) + c] = 200;
  const uint64_t blankPixels = uint64_t{blank.width} * blank.height;
  for (const pngInfo& p : inked) {
    ASSERT_LT(uint64_t{p.width} * p.height, blankPixels);
  }
  const std::string dir = env->base + "/tiff-real-budget";
  ASSERT_TRUE(platform::MkdirAll(dir).ok());
  std::vector<std::string> alone = eachReadAlone(inked, dir);
  ASSERT_EQ(alone.size(), inked.size());
  for (const std::string& text : alone) ASSERT_FALSE(text.empty());
  const std::string tif = dir + "/mixed.tif";
  writeMultiPageTIFF({inked[0], inked[1], blank, inked[2], inked[0], blank, inked[1]}, tif);

  internal::setBlankPixelBudgetForTesting(2 * blankPixels - 1, 0);
  base::ToolResult r = toolImageExtract(argsFor(tif));
  internal::setBlankPixelBudgetForTesting(0);
  ASSERT_TRUE(r.success) << r.error;
  auto [body, warnings] = splitExtractWarnings(withoutOCRHead(r.output));
  EXPECT_EQ(body, joinPageTexts({alone[0], alone[1], "", alone[2], alone[0], "", ""}, true));
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "page 3 holds no text OCR could read",
                fmt::format("the rest of the picture was not read: pages 6 to 7 (2 of 7 pages) lie "
                            "past the {} million pixels of pages without text OCR reads from one file",
                            platform::FormatNumber(static_cast<double>(2 * blankPixels - 1) / 1e6)),
                "4 pages read by OCR"}));
  expectTempEmpty("pages of a TIFF with text past the blank budget");
}

TEST(OCR, RenderSizeKeepsPagesWithinThePixelLimit) {
  struct {
    double width, height;
    int dpi;
    internal::renderSize want;
  } cases[] = {
      {612, 792, 300, {300, 0, 0}},       // Letter: 2550 x 3300
      {0, 0, 300, {300, 0, 0}},           // no box: pdftoppm's own default size
      {2448, 3168, 300, {182, 0, 0}},     // 34 x 44 inches: 6188 x 8008
      {6200, 6200, 300, {82, 0, 0}},      // 86 inches a side: 7062 x 7062
      {1e6, 1e6, 300, {35, 7000, 7000}},  // only the top-left 200 inches
      {1e6, 612, 600, {171, 34200, 0}},   // a long strip, cut to 200 inches
      {14400, 14400, 72, {35, 0, 0}},     // exactly 200 inches: not cut
      {1e300, 1e300, 300, {35, 7000, 7000}},
  };
  for (const auto& c : cases) {
    internal::renderSize got = internal::ocrRenderSize(c.width, c.height, c.dpi);
    EXPECT_EQ(got.dpi, c.want.dpi) << c.width << " x " << c.height;
    EXPECT_EQ(got.cropWidth, c.want.cropWidth) << c.width << " x " << c.height;
    EXPECT_EQ(got.cropHeight, c.want.cropHeight) << c.width << " x " << c.height;
    double w = got.cropWidth ? got.cropWidth : std::ceil(std::min(c.width, 14400.0) / 72 * got.dpi);
    double h = got.cropHeight ? got.cropHeight : std::ceil(std::min(c.height, 14400.0) / 72 * got.dpi);
    EXPECT_LE(w * h, 50e6) << c.width << " x " << c.height;
  }
}

// Pages that draw nothing, or draw a picture no renderer gets through, are not rendered; the
// others are, one run each, at their own size.
TEST(OCRFake, PagesAreRenderedOneByOneAtASizeThatFits) {
  scopedEnv e;
  e.set("TESSERACT_CMD", fakeTesseract());
  std::string log = env->base + "/render.log";
  (void)platform::Remove(log);
  e.set("FAKE_LOG", log);
  e.set("PDFTOPPM_CMD",
        fakeProgram("pdftoppm-pages",
                    "r=\"$2\"; root=\"$5\"; page=\"$7\"; shift 9; echo \"pdftoppm page $page at $r $*\" >> "
                    "\"$FAKE_LOG\"; printf "
                    "'\\211PNG\\r\\n\\032\\n\\000\\000\\000\\015IHDR\\000\\000\\000\\001\\000\\000\\000\\001"
                    "\\010\\002\\000\\000\\000\\000\\000\\000\\000' > \"$root-$page.png\"\n"));
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R 5 0 R 7 0 R 9 0 R 11 0 R] /Count 5 >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>");
  b.stream(4, "", "0 0 m 100 100 l S");
  b.obj(5, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 6200 6200] /Contents 6 0 R >>");
  b.stream(6, "", "q 1 0 0 1 0 0 cm 0 0 10 10 re n Q % nothing drawn");
  b.obj(7, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1000000 1000000] /Contents 8 0 R >>");
  b.stream(8, "", "0 0 m 100 100 l S");
  b.obj(9,
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 13 0 R >> >> "
        "/Contents 10 0 R >>");
  b.stream(10, "", "q 612 0 0 792 0 0 cm /Im0 Do Q");
  b.obj(11, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 792 612] /Rotate 90 /Contents 12 0 R >>");
  b.stream(12, "", "BT /F1 12 Tf (x) Tj ET");
  b.stream(13,
           "/Type /XObject /Subtype /Image /Width 1000000 /Height 1000000 /ColorSpace /DeviceGray "
           "/BitsPerComponent 8",
           "x", true);
  std::string path = env->base + "/five-kinds.pdf";
  ASSERT_TRUE(platform::WriteFile(path, b.finishTable("/Root 1 0 R")).ok());

  base::ToolResult r = ocrPDFPages(path, "eng", "ocr_extract");
  ASSERT_TRUE(r.success) << r.error;
  auto [body, warnings] = splitExtractWarnings(r.output);
  EXPECT_EQ(splitPageTexts(body),
            (std::vector<std::string>{"text of page-1.png", "text of page-3.png", "text of page-5.png"}));
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"page 2 is empty", "page 4 is a picture and could not be read",
                                      "3 pages read by OCR"}));
  std::vector<std::string> runs;
  for (const std::string& line : platform::SplitOn(platform::ReadFile(log).value_or(""), "\n")) {
    if (line.rfind("pdftoppm", 0) == 0) runs.push_back(line);
  }
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, (std::vector<std::string>{"pdftoppm page 1 at 300 ",
                                            "pdftoppm page 3 at 35 -x 0 -y 0 -W 7000 -H 7000",
                                            "pdftoppm page 5 at 300 "}));
  expectTempEmpty("pages one by one");
}

TEST(OCR, ResolutionSetting) {
  scopedEnv e;
  struct {
    const char* value;
    const char* want;
  } cases[] = {{"71", "300"},  {"601", "300"},   {"abc", "300"},  {"72", "72"},
               {"600", "600"}, {" 150 ", "150"}, {"+200", "200"}, {"", "300"}};
  for (const auto& c : cases) {
    e.set("CORVALEN_OCR_DPI", c.value);
    EXPECT_EQ(ocrDPI(), c.want) << c.value;
  }
  EXPECT_EQ(truncateStr("abcdef", 3), "abc…");
  EXPECT_EQ(truncateStr("abc", 3), "abc");
}

}  // namespace
}  // namespace tools::extract

namespace tools::extract {
namespace {

// A gray picture of w x h white pixels, with a dark dot of 4 x 4 pixels when `dot` (so that it
// is not of one colour), as the samples of an image XObject.
std::string whiteSamples(uint32_t w, uint32_t h, bool dot) {
  std::string px(size_t{w} * h, '\xff');
  if (dot) {
    for (uint32_t y = h / 2; y < h / 2 + 4 && y < h; y++)
      for (uint32_t x = w / 2; x < w / 2 + 4 && x < w; x++) px[size_t{y} * w + x] = '\x80';
  }
  return px;
}

// One page of a scanned PDF: the page paints its picture (and, with `drawn`, a line beside it).
struct scanPage {
  uint32_t width = 0, height = 0;
  std::string samples;  // gray, 8 bits; empty: the invoice picture (JPEG)
  std::string extra{};  // more entries of the picture's dictionary
  bool drawn = false;   // a line is drawn beside the picture
  int shared = 0;       // > 0: the picture of that page number (from 1), shared
  std::string jpeg{};   // gray JPEG data of width x height, in place of the samples
};

std::string scanPDF(const std::vector<scanPage>& pages, const std::string& name) {
  const std::string jpeg = platform::ReadFile(fixture("invoice-total.jpg")).value_or("");
  pdf::testing::PdfBuilder b;
  std::string kids;
  for (size_t i = 0; i < pages.size(); i++) kids += std::to_string(3 + 3 * i) + " 0 R ";
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  for (size_t i = 0; i < pages.size(); i++) {
    const scanPage& p = pages[i];
    const uint32_t n = static_cast<uint32_t>(3 + 3 * i);
    const uint32_t image = p.shared > 0 ? static_cast<uint32_t>(3 + 3 * (p.shared - 1) + 2) : n + 2;
    b.obj(n, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 " +
                 std::to_string(image) + " 0 R >> >> /Contents " + std::to_string(n + 1) + " 0 R >>");
    b.stream(n + 1, "", std::string("q 612 0 0 792 0 0 cm /Im0 Do Q") + (p.drawn ? " 0 0 m 9 9 l S" : ""));
    if (p.shared > 0) {
      b.obj(n + 2, "null");
    } else if (!p.jpeg.empty()) {
      b.stream(n + 2,
               fmt::format("/Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceGray "
                           "/BitsPerComponent 8 /Filter /DCTDecode",
                           p.width, p.height),
               p.jpeg);
    } else if (p.samples.empty()) {
      b.stream(n + 2,
               "/Type /XObject /Subtype /Image /Width 563 /Height 92 /ColorSpace /DeviceRGB "
               "/BitsPerComponent 8 /Filter /DCTDecode",
               jpeg);
    } else {
      b.stream(n + 2,
               fmt::format("/Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceGray "
                           "/BitsPerComponent 8{}",
                           p.width, p.height, p.extra),
               p.samples, true);
    }
  }
  std::string path = env->base + "/" + name;
  EXPECT_TRUE(platform::WriteFile(path, b.finishTable("/Root 1 0 R")).ok());
  return path;
}

// A scanned page OCR reads and finds empty (the blank back of a duplex scan) is an empty page:
// said as such, and no page lost, as the pages of a TIFF are.
TEST(OCRReal, ABlankScannedPageIsAnEmptyPage) {
  const std::string path =
      scanPDF({scanPage{}, scanPage{850, 1100, whiteSamples(850, 1100, true)}}, "duplex.pdf");
  extractedText t = extractRawText(path);
  ASSERT_TRUE(t.ok()) << t.error->message();
  EXPECT_EQ(splitPageTexts(t.text), std::vector<std::string>{"Invoice total 1,234.56"});
  EXPECT_EQ(base::WarningTexts(t.warnings),
            (std::vector<std::string>{"page 2 holds no text OCR could read", "1 page read by OCR"}));
  EXPECT_FALSE(t.incomplete);
  expectTempEmpty("a duplex scan with a blank back");
}

// A gray page of w x h white pixels with dust (dots of 1 to 3 pixels) and, with `bleed`, the
// faint mirrored lines of the other side showing through; with `lines`, lines of dark strokes.
std::vector<uint8_t> scannedGray(int64_t w, int64_t h, bool bleed, int lines) {
  std::vector<uint8_t> g(static_cast<size_t>(w * h), 255);
  auto box = [&](int64_t x, int64_t y, int64_t bw, int64_t bh, uint8_t ink) {
    for (int64_t yy = y; yy < y + bh && yy < h; yy++)
      for (int64_t xx = x; xx < x + bw && xx < w; xx++) g[static_cast<size_t>(yy * w + xx)] = ink;
  };
  // Dots of 1 to 3 pixels at 300 dpi, as large on the paper at any resolution.
  for (int i = 0; i < 120; i++) {
    const int64_t side = std::max<int64_t>(1, (1 + i % 3) * w / 2550);
    box((i * 7919) % (w - 4), (i * 104729) % (h - 4), side, side, 0);
  }
  for (int l = 0; l < lines; l++)
    for (int64_t x = w / 10; x < w * 9 / 10; x += 11)
      box(x, h / 12 + l * (h / (lines + 2)), 3 + x % 4, 24, 20);
  if (bleed)
    for (int64_t y = h / 8; y < h * 7 / 8; y += h / 20) box(w / 8, y, w * 3 / 4, 12, 215);
  return g;
}

// A duplex scan with blank backs is read whole: the backs that hold only dust are judged blank
// before any reading and cost nothing, and those where the other side shows through, which
// Tesseract reads as nothing, are charged to a budget that grows with the pictures the file
// stores. Without that growth the same budget would stop the scan early.
TEST(OCRFake, ADuplexScanWithBlankBacksReadsWhole) {
  scopedEnv e;
  e.set("TESSERACT_CMD", fakeTesseract());
  e.set("FAKE_MODE", "fronts");
  const std::string log = env->base + "/duplex.log";
  e.set("FAKE_LOG", log);
  e.set("PDFTOPPM_CMD", fakeProgram("pdftoppm-duplex", "echo pdftoppm >> \"$FAKE_LOG\"; exit 1\n"));
  constexpr int64_t kW = 638, kH = 825;  // Letter at 75 dpi
  constexpr size_t kSheets = 20;
  const std::string front = testing::grayJPEG(scannedGray(kW, kH, false, 20), kW, kH);
  const std::string dusty = testing::grayJPEG(scannedGray(kW, kH, false, 0), kW, kH);
  const std::string bleeding = testing::grayJPEG(scannedGray(kW, kH, true, 0), kW, kH);
  std::vector<scanPage> pages;
  for (size_t s = 0; s < kSheets; s++) {
    pages.push_back(scanPage{kW, kH, "", "", false, 0, front});
    pages.push_back(scanPage{kW, kH, "", "", false, 0, s % 2 == 0 ? dusty : bleeding});
  }
  const std::string path = scanPDF(pages, "duplex-scan.pdf");
  // Three pages' pixels without the file's pictures: the old rule stopped at the fourth back
  // that reads as nothing.
  const uint64_t base = 3 * uint64_t{kW} * kH;
  for (const bool grows : {true, false}) {
    SCOPED_TRACE(grows ? "budget grown by the stored pictures" : "fixed budget");
    (void)platform::Remove(log);
    internal::setBlankPixelBudgetForTesting(base, grows ? kPictureBudgetPixelsPerByte : 0);
    extractedText t = extractRawText(path);
    internal::setBlankPixelBudgetForTesting(0);
    ASSERT_TRUE(t.ok()) << t.error->message();
    const size_t fronts = pagesWithText(t).size();
    size_t runs = 0;
    for (const std::string& line : platform::SplitOn(platform::ReadFile(log).value_or(""), "\n"))
      runs += !line.empty();
    if (grows) {
      EXPECT_EQ(fronts, kSheets);
      EXPECT_EQ(t.warnings.back().text, fmt::format("{} pages read by OCR", kSheets));
      EXPECT_FALSE(t.incomplete) << ::testing::PrintToString(t.warnings);
      // Two readings of each front and of each back that shows the other side; none of the
      // dusty backs.
      EXPECT_EQ(runs, 2 * (kSheets + kSheets / 2));
    } else {
      EXPECT_LT(fronts, kSheets);
      EXPECT_TRUE(t.incomplete);
    }
  }
  expectTempEmpty("a duplex scan");
}

// The smallest form of a scan that lost its last page: 36 blank Letter pages at 300 dpi, then
// one page of words, as a PDF of JPEG pages and as a TIFF of fax pages. The blank pages are judged
// blank without a reading, and the page of words is read.
TEST(OCRReal, BlankPagesBeforeAPageOfWordsLeaveItRead) {
  constexpr int64_t kW = 2550, kH = 3300;
  constexpr size_t kBlank = 36;
  const std::vector<uint8_t> blank = scannedGray(kW, kH, false, 0);
  const std::string blankJPEG = testing::grayJPEG(blank, kW, kH);
  std::vector<scanPage> pages(kBlank, scanPage{kW, kH, "", "", false, 0, blankJPEG});
  pages.push_back(scanPage{});  // the invoice picture
  const std::string pdf = scanPDF(pages, "blanks-then-words.pdf");

  // The same as fax pages: the invoice drawn on a white Letter page.
  pngInfo invoice = readFixturePNG(fixture("invoice-total.png"));
  std::vector<uint8_t> words(static_cast<size_t>(kW * kH), 255);
  for (uint32_t y = 0; y < invoice.height; y++)
    for (uint32_t x = 0; x < invoice.width; x++)
      words[static_cast<size_t>((300 + y) * kW + 300 + x)] = invoice.rgba[4 * (y * invoice.width + x)];
  std::vector<testing::bilevelPage> faxPages(kBlank, testing::bilevelPage{blank, kW, kH});
  faxPages.push_back(testing::bilevelPage{words, kW, kH});
  const std::string tif = env->base + "/blanks-then-words.tif";
  ASSERT_TRUE(testing::writeBilevelTIFF(tif, faxPages));
  ASSERT_LT(platform::FileSize(tif).value_or(0), 100u << 10) << "the fixture is meant to be small";

  // The PDF's blank pages are empty before anything is read; the TIFF's are looked at page by
  // page as they are written out for OCR.
  for (const std::string& path : {pdf, tif}) {
    SCOPED_TRACE(path);
    std::vector<std::string> want;
    for (size_t i = 1; i <= kBlank; i++)
      want.push_back(path == pdf ? fmt::format("page {} is empty", i)
                                 : fmt::format("page {} holds no text OCR could read", i));
    want.push_back("1 page read by OCR");
    extractedText t = extractRawText(path);
    ASSERT_TRUE(t.ok()) << t.error->message();
    const std::vector<std::string> texts = pagesWithText(t);
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts.back().find("Invoice total"), std::string::npos) << t.text;
    EXPECT_EQ(base::WarningTexts(t.warnings), want);
    EXPECT_FALSE(t.incomplete);
  }
  expectTempEmpty("blank pages before a page of words");
}

// A page that shows only a picture is rendered no finer than twice what the picture holds
// where it is drawn: a 16-pixel picture over a page of 200 inches at 1 dpi, a 100-dpi scan of a
// Letter page at 200, a 300-dpi scan at 300.
TEST(OCRFake, APageOfOnePictureIsRenderedNoFinerThanThePictureHolds) {
  scopedEnv e;
  e.set("TESSERACT_CMD", fakeTesseract());
  e.set("FAKE_MODE", "blank");
  std::string log = env->base + "/render-dpi.log";
  (void)platform::Remove(log);
  e.set("FAKE_LOG", log);
  e.set(
      "PDFTOPPM_CMD",
      fakeProgram("pdftoppm-dpi",
                  "r=\"$2\"; root=\"$5\"; page=\"$7\"; echo \"pdftoppm page $page at $r\" >> \"$FAKE_LOG\"; "
                  "printf '\\211PNG\\r\\n\\032\\n\\000\\000\\000\\015IHDR\\000\\000\\000\\001\\000\\000"
                  "\\000\\001\\010\\002\\000\\000\\000\\000\\000\\000\\000' > \"$root-$page.png\"\n"));
  struct side {
    uint32_t w, h, boxW, boxH;
  } pages[] = {{16, 16, 14400, 14400}, {850, 1100, 612, 792}, {2550, 3300, 612, 792}};
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R 6 0 R 9 0 R] /Count 3 >>");
  for (uint32_t i = 0; i < 3; i++) {
    const side& p = pages[i];
    const uint32_t n = 3 + 3 * i;
    b.obj(n,
          fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << /XObject << /Im0 {} "
                      "0 R >> >> /Contents {} 0 R >>",
                      p.boxW, p.boxH, n + 2, n + 1));
    b.stream(n + 1, "", fmt::format("q {} 0 0 {} 0 0 cm /Im0 Do Q", p.boxW, p.boxH));
    b.stream(n + 2,
             fmt::format("/Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceGray "
                         "/BitsPerComponent 8",
                         p.w, p.h),
             // Strokes on the scan of 300 dpi: a dot alone would make it a blank page.
             i == 2 ? [&] {
               const std::vector<uint8_t> g = scannedGray(p.w, p.h, false, 3);
               return std::string(g.begin(), g.end());
             }()
                    : whiteSamples(p.w, p.h, true),
             true);
  }
  const std::string path = env->base + "/one-picture-pages.pdf";
  ASSERT_TRUE(platform::WriteFile(path, b.finishTable("/Root 1 0 R")).ok());
  (void)ocrPDFPages(path, "eng", "ocr_extract");
  std::vector<std::string> runs;
  for (const std::string& line : platform::SplitOn(platform::ReadFile(log).value_or(""), "\n")) {
    if (line.rfind("pdftoppm", 0) == 0) runs.push_back(line);
  }
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, (std::vector<std::string>{"pdftoppm page 1 at 1", "pdftoppm page 2 at 200",
                                            "pdftoppm page 3 at 300"}));
  expectTempEmpty("pages of one picture");
}

// A soft mask is a picture of its own: a page whose only picture is one black pixel, shown
// through a soft mask that holds words, is drawn and read; so is the same page drawn through a
// soft mask of one white pixel over a picture holding the words. A page whose only picture is
// a white JPEG (with dust) is judged empty before anything renders it.
TEST(OCRReal, APictureShownThroughASoftMaskIsRead) {
  const pngInfo invoice = readFixturePNG(fixture("invoice-total.png"));
  std::string ink, gray;
  for (size_t i = 0; i < size_t{invoice.width} * invoice.height; i++) {
    ink.push_back(static_cast<char>(255 - invoice.rgba[4 * i]));  // opaque where the words are
    gray.push_back(static_cast<char>(invoice.rgba[4 * i]));
  }
  struct Case {
    std::string name, picture, pictureData, mask, maskData;
  } cases[] = {
      {"one-black-pixel.pdf", "/Width 1 /Height 1", std::string(1, '\0'),
       fmt::format("/Width {} /Height {}", invoice.width, invoice.height), ink},
      {"one-white-mask.pdf", fmt::format("/Width {} /Height {}", invoice.width, invoice.height), gray,
       "/Width 1 /Height 1", std::string(1, '\xff')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pdf::testing::PdfBuilder b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.obj(3,
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /Im0 5 0 R >> >> "
          "/Contents 4 0 R >>");
    b.stream(4, "", "q 563 0 0 92 20 600 cm /Im0 Do Q");
    b.stream(5,
             "/Type /XObject /Subtype /Image " + c.picture +
                 " /ColorSpace /DeviceGray /BitsPerComponent 8 /SMask 6 0 R",
             c.pictureData, true);
    b.stream(6, "/Type /XObject /Subtype /Image " + c.mask + " /ColorSpace /DeviceGray /BitsPerComponent 8",
             c.maskData, true);
    const std::string path = env->base + "/" + c.name;
    ASSERT_TRUE(platform::WriteFile(path, b.finishTable("/Root 1 0 R")).ok());
    extractedText t = extractRawText(path);
    ASSERT_TRUE(t.ok()) << t.error->message();
    EXPECT_NE(t.text.find("Invoice total"), std::string::npos) << t.text;
  }
  const std::string dusty = testing::grayJPEG(scannedGray(850, 1100, false, 0), 850, 1100);
  pdfPagePictures pictures;
  {
    platform::TempDir dir("blank-jpeg");
    auto got = extractPDFPagePictures(scanPDF({scanPage{850, 1100, "", "", false, 0, dusty}}, "dusty.pdf"),
                                      dir.path());
    ASSERT_TRUE(got.ok());
    pictures = *got;
  }
  ASSERT_EQ(pictures.layouts.size(), 1u);
  EXPECT_FALSE(pictures.layouts[0].paints);
  EXPECT_EQ(pictures.paths[0], "");
  expectTempEmpty("pictures shown through soft masks");
}

// A page whose only picture is blank (of one colour, or under 8 pixels on a side) is an empty
// page: OCR never reads it, and pdftoppm never renders it. A picture that draws with a stencil
// mask, or a page that draws beside its picture, is read. 60 pages painting one shared 1 x 1
// picture run no program at all.
TEST(OCRFake, APageWhoseOnlyPictureIsBlankIsNotRead) {
  scopedEnv e;
  e.set("TESSERACT_CMD", fakeTesseract());
  const std::string log = env->base + "/blank-pages.log";
  e.set("FAKE_LOG", log);
  e.set("PDFTOPPM_CMD", fakeProgram("pdftoppm-logs", "echo pdftoppm >> \"$FAKE_LOG\"; exit 1\n"));
  struct Case {
    std::string name;
    std::vector<scanPage> pages;
    std::string answer;  // the error, or the warnings joined by "; "
    size_t runs;         // programs run
  };
  std::vector<scanPage> sixty(60, scanPage{1, 1, std::string(1, '\xff'), "", false, 1});
  sixty[0].shared = 0;
  const Case cases[] = {
      {"kinds.pdf",
       {scanPage{1, 1, std::string(1, '\xff')}, scanPage{850, 1100, whiteSamples(850, 1100, false)},
        scanPage{7, 2000, whiteSamples(7, 2000, true)},
        scanPage{64, 64, whiteSamples(64, 64, false), " /Mask [0 0]"},
        scanPage{1, 1, std::string(1, '\xff'), "", true}, scanPage{64, 64, whiteSamples(64, 64, true)}},
       "page 1 is empty; page 2 is empty; page 3 is empty; 3 pages read by OCR",
       6},
      {"sixty.pdf", sixty, "all 60 pages are empty", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::Remove(log);
    const std::string path = scanPDF(c.pages, c.name);
    base::ToolResult r = ocrPDFPages(path, "eng", "ocr_extract");
    if (r.success) {
      auto [body, warnings] = splitExtractWarnings(r.output);
      EXPECT_EQ(platform::Join(warnings, "; "), c.answer);
    } else {
      EXPECT_EQ(r.error, c.answer);
    }
    size_t runs = 0;
    for (const std::string& line : platform::SplitOn(platform::ReadFile(log).value_or(""), "\n"))
      runs += !line.empty();
    EXPECT_EQ(runs, c.runs) << platform::ReadFile(log).value_or("");
    expectTempEmpty("pages of blank pictures");
  }
}

// A scan of many pages without text is read up to the pixel budget of its pages without text,
// as a TIFF is: each way of reading the pages (their stored pictures, then their renderings)
// stops there, and the pages past it are named in one warning that counts as pages not read.
TEST(OCRFake, APDFScanStopsAtItsBudgetOfPagesWithoutText) {
  scopedEnv e;
  e.set("TESSERACT_CMD", fakeTesseract());
  const std::string log = env->base + "/pdf-budget.log";
  e.set("FAKE_LOG", log);
  // pdftoppm's stand-in draws each page as a picture of 100 x 100 pixels.
  e.set("PDFTOPPM_CMD",
        fakeProgram("pdftoppm-100",
                    "root=\"$5\"; page=\"$7\"; echo \"pdftoppm $page\" >> \"$FAKE_LOG\"; printf "
                    "'\\211PNG\\r\\n\\032\\n\\000\\000\\000\\015IHDR\\000\\000\\000\\144\\000\\000"
                    "\\000\\144\\010\\002\\000\\000\\000\\000\\000\\000\\000' > \"$root-$page.png\"\n"));
  std::vector<scanPage> pages(6, scanPage{100, 100, whiteSamples(100, 100, true)});
  const std::string path = scanPDF(pages, "six-blank.pdf");
  // 25,000 pixels hold two pages of 10,000 without text: the third would pass them.
  internal::setBlankPixelBudgetForTesting(25000, 0);
  struct Case {
    const char* mode;
    bool success;
    std::string warnings;  // or the error
    size_t tesseractRuns, pdftoppmRuns;
  } cases[] = {
      {"text", true, "6 pages read by OCR", 12, 0},
      {"blank", true,
       "page 1 holds no text OCR could read; page 2 holds no text OCR could read; the rest of the document "
       "was not read: pages 3 to 6 (4 of 6 pages) lie past the 0.025 million pixels of pages without text "
       "OCR reads from one file",
       8, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    e.set("FAKE_MODE", c.mode);
    (void)platform::Remove(log);
    base::ToolResult r = ocrPDFPages(path, "eng", "ocr_extract");
    ASSERT_EQ(r.success, c.success) << r.error;
    auto [body, warnings] = splitExtractWarnings(r.output);
    EXPECT_EQ(platform::Join(warnings, "; "), c.warnings);
    EXPECT_EQ(base::WarningTexts(r.warnings), warnings);
    EXPECT_EQ(base::PagesLost(r.warnings) > 0, std::string(c.mode) == "blank");
    size_t tess = 0, render = 0;
    for (const std::string& line : platform::SplitOn(platform::ReadFile(log).value_or(""), "\n")) {
      if (line.empty()) continue;
      (line.rfind("pdftoppm", 0) == 0 ? render : tess)++;
    }
    EXPECT_EQ(tess, c.tesseractRuns);
    EXPECT_EQ(render, c.pdftoppmRuns);
    expectTempEmpty("a PDF scan past its pixel budget");
  }
  internal::setBlankPixelBudgetForTesting(0);
}

}  // namespace
}  // namespace tools::extract

namespace tools::extract {
namespace {

// A reading that is stuck (a stand-in that sleeps) is stopped at its wall-clock deadline, four
// times its CPU limit, and one that is busy at its CPU limit (its wall-clock deadline set far
// above, so that a loaded machine does not reach it first): each message names the limit that
// stopped it, the time it took.
TEST(OCRFake, AStuckReadingIsStoppedAtTheTimeItsMessageNames) {
  scopedEnv e;
  e.set("TESSERACT_CMD", fakeTesseract());
  struct Case {
    const char* mode;
    std::chrono::milliseconds wall;
    std::string error;
  } cases[] = {
      {"slow", std::chrono::milliseconds(0), "reading this picture took longer than 4 s and was stopped"},
      {"busy", std::chrono::milliseconds(600000),
       "reading this picture used more than 1 s of CPU time and was stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    setTesseractLimitsForTesting(1, c.wall);
    e.set("FAKE_MODE", c.mode);
    base::ToolResult r = toolImageExtract(argsFor(fixture("invoice-total.png")));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.kind, platform::ErrorKind::kTimeout);
  }
  setTesseractLimitsForTesting(0, std::chrono::milliseconds(0));
  expectTempEmpty("stuck readings");
}

}  // namespace
}  // namespace tools::extract

namespace tools::extract {
namespace {

// A GIF picture is read as the other pictures are.
TEST(OCRReal, AGIFIsReadAsAPicture) {
  extractedText t = extractRawText(fixture("invoice-total.gif"));
  ASSERT_TRUE(t.ok()) << t.error->message();
  EXPECT_EQ(t.method, "image_extract");
  EXPECT_EQ(t.text, "[OCR lang=eng]\nInvoice total 1,234.56");
  expectTempEmpty("a GIF");
}

}  // namespace
}  // namespace tools::extract
