/*
 * Exercises the Markdown export and bundle functions end to end on PDFs built in memory with
 * pdfWithPages or PdfBuilder, written into a TempDir and read back. Helpers make raw pixel data,
 * image dictionaries and an in-memory ZIP reader, and NoPrograms empties PATH so external tools
 * cannot be found. The tests cover picture-folder naming, note lines, picture counts, links and
 * ZIP members, repeats, unreadable pictures, drawn charts and their crops, OCR, temporary bundles
 * and routing by extension. Tests that need pdftoppm or tesseract skip themselves when these are
 * absent.
 */
#include "internal/tools/markdown/markdown_bundle.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>

#include "internal/platform/files.h"
#include "internal/platform/hash.h"
#include "internal/platform/process.h"
#include "internal/tools/extract/pdfrepair.h"
#include "internal/tools/extract/poppler_path.h"
#include "internal/tools/extract/touchstone.h"
#include "internal/tools/markdown/markdown_test_pdf.h"
#include "internal/tools/markdown/pdf_figures.h"

namespace tools::markdown {
namespace {

using testing::pdfWithPages;
using testing::textContent;

// Runs the body with PATH emptied (no pdftotext, pdftoppm or Tesseract) and TESSERACT_CMD unset.
class NoPrograms {
 public:
  // Saves PATH and TESSERACT_CMD so the destructor can restore them; an unset variable is saved as
  // an empty string.
  NoPrograms() {
    const char* p = std::getenv("PATH");
    old_ = p ? p : "";
    const char* t = std::getenv("TESSERACT_CMD");
    tess_ = t ? t : "";
    // An empty PATH means lookups of pdftotext, pdftoppm and tesseract fail for the lifetime of
    // this object.
    setenv("PATH", "", 1);
    unsetenv("TESSERACT_CMD");
  }
  ~NoPrograms() {
    setenv("PATH", old_.c_str(), 1);
    // TESSERACT_CMD is restored only if it held a non-empty value; otherwise it stays unset.
    if (!tess_.empty()) setenv("TESSERACT_CMD", tess_.c_str(), 1);
  }

 private:
  std::string old_, tess_;
};

// Raw 8-bit RGB, three bytes per pixel, w*h*3 bytes in total (64 x 64 gives 12288). Different
// seeds make different pixels, so distinct pictures are not mistaken for repeats.
std::string rgbImage(int w, int h, unsigned char seed) {
  std::string px;
  for (int i = 0; i < w * h; i++) {
    px.push_back(static_cast<char>(seed + i % 7));
    px.push_back(static_cast<char>(i % 251));
    px.push_back(static_cast<char>(200));
  }
  return px;
}

// Arbitrary bytes, not a decodable image. The tests expect them copied unchanged to the .jpg file
// and hashed as they are.
const std::string kFakeJPEG =
    std::string("\xFF\xD8\xFF\xE0", 4) + "not really a jpeg, but kept byte for byte";

// Builds the dictionary entries of an image XObject; `extra` replaces the default colour-space and
// bit-depth entries, and may add a filter.
std::string imageEntries(int w, int h,
                         const std::string& extra = "/ColorSpace /DeviceRGB /BitsPerComponent 8") {
  return "/Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " + std::to_string(h) +
         " " + extra;
}

// Page 1: a Flate RGB picture, a thin one and a DCT one; page 2: text only.
std::string picturesPDF() {
  // Page 1 references three pictures and page 2 references none. The 40 x 600 picture is the one
  // the bundle test expects to be skipped as small.
  return pdfWithPages(
      {{textContent({{10, 72, 700, "Page one has pictures."}}), "/Im1 100 0 R /Im2 101 0 R /Im3 102 0 R"},
       {textContent({{10, 72, 700, "Page two has words only."}}), ""}},
      [](pdf::testing::PdfBuilder& b) {
        b.stream(100, imageEntries(64, 64), rgbImage(64, 64, 1), true);
        b.stream(101, imageEntries(40, 600), rgbImage(40, 600, 2), true);
        // Stored without the encoding flag the other streams pass, so the DCT bytes are kept
        // exactly as given.
        b.stream(102, imageEntries(100, 100, "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode"),
                 kFakeJPEG);
      });
}

struct ZipMember {
  std::string name;
  std::string data;
  time_t mtime = 0;
  // -1 marks a member whose compression method has not been read.
  int method = -1;
};

// Opens the ZIP from memory and returns every member in index order. A failure is recorded as a
// test failure and yields an empty list.
std::vector<ZipMember> readZip(const std::string& bytes) {
  std::vector<ZipMember> out;
  zip_error_t err;
  zip_error_init(&err);
  // The 0 flag tells libzip not to free the caller's buffer.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!za) {
    if (src) zip_source_free(src);
    ADD_FAILURE() << "not a zip: " << zip_error_strerror(&err);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); i++) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    ZipMember m;
    m.name = st.name;
    m.mtime = st.mtime;
    m.method = st.comp_method;
    zip_file_t* f = zip_fopen_index(za, i, 0);
    // Sized from the member's uncompressed size before reading; empty members skip the read.
    m.data.resize(st.size);
    if (st.size > 0) zip_fread(f, m.data.data(), st.size);
    zip_fclose(f);
    out.push_back(std::move(m));
  }
  zip_close(za);
  return out;
}

TEST(MarkdownBundle, PictureFolderNames) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"out/report.md", "out/report_images"},
               {"notes", "notes_images"},
               {"C:\\data.old\\file", "C:\\data.old\\file_images"},
               {"/tmp/a.b/c", "/tmp/a.b/c_images"},
               {"  x.md ", "x_images"},
               {"  ", ""}};
  // The cases cover: a folder with a dot that is not an extension (kept whole), surrounding spaces
  // trimmed, and a blank path giving "".
  for (const auto& c : cases) EXPECT_EQ(MarkdownDirForOutput(c.in), c.want) << c.in;
}

TEST(MarkdownBundle, NoteLines) {
  MarkdownExportReport r;
  // With an empty report the Markdown is returned untouched.
  EXPECT_EQ(prefixMarkdownImageNotes("body", r), "body");
  r.TesseractMissing = true;
  r.UnreadableNote = "3 pictures could not be read";
  r.LimitNote = "Drawn charts need the optional Poppler tools.";
  // The expected order is limit note, unreadable note, then the Tesseract line, followed by a
  // blank line before the body.
  EXPECT_EQ(prefixMarkdownImageNotes("body", r),
            "Drawn charts need the optional Poppler tools.\n3 pictures could not be read\nTesseract is not "
            "installed; "
            "words inside pictures were not read.\n\nbody");
}

TEST(MarkdownBundle, PdfPicturesAreWrittenLinkedAndZipped) {
  platform::TempDir dir("mdbundle-test");
  std::string src = dir.Join("scan.pdf");
  ASSERT_TRUE(platform::WriteFile(src, picturesPDF()));
  std::string md = dir.Join("out/report.md");
  // The picture folder is "out/report_images", next to report.md, so links use "report_images/".
  std::string images = MarkdownDirForOutput(md);
  MarkdownExportOptions o;
  o.NoOCR = true;
  auto b = WriteMarkdownBundle(src, md, images, o);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE(b->wroteImages);
  // Three pictures found; the thin 40 x 600 one is skipped as small, leaving two written.
  EXPECT_EQ(b->report.ImagesFound, 3);
  EXPECT_EQ(b->report.SkippedSmall, 1);
  EXPECT_EQ(b->report.ImagesWritten, 2);
  EXPECT_EQ(b->report.Unreadable, 0);
  ASSERT_EQ(b->report.Figures.size(), 2u);
  EXPECT_EQ(b->report.Figures[0].FileName, "page-001-img-1.png");
  EXPECT_EQ(b->report.Figures[0].Width, 64);
  EXPECT_EQ(b->report.Figures[1].FileName, "page-001-img-2.jpg");
  EXPECT_EQ(b->report.Figures[1].ContentSHA, platform::SHA256Hex(kFakeJPEG));
  EXPECT_EQ(platform::ReadFile(images + "/page-001-img-2.jpg").value_or(""), kFakeJPEG);
  auto png = decodePNGBytes(platform::ReadFile(images + "/page-001-img-1.png").value_or(""));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 64);

  std::string text = platform::ReadFile(md).value_or("");
  // Both figure links come before page 1's text, and page 2 is introduced by a page comment.
  EXPECT_EQ(text,
            "![Figure on page 1](report_images/page-001-img-1.png)\n\n![Figure on page "
            "1](report_images/page-001-img-2.jpg)"
            "\n\nPage one has pictures.\n\n\n<!-- page 2 -->\n\nPage two has words only.");

  std::string zipPath = dir.Join("bundle.zip");
  ASSERT_TRUE(ZipMarkdownFolder(md, zipPath));
  auto members = readZip(platform::ReadFile(zipPath).value_or(""));
  // The Markdown plus two pictures; the pictures are named by ZipMarkdownFolder's folder prefix.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].name, "report.md");
  EXPECT_EQ(members[0].data, text);
  EXPECT_EQ(members[1].name, "report_images/page-001-img-1.png");
  EXPECT_EQ(members[2].name, "report_images/page-001-img-2.jpg");
  EXPECT_EQ(members[2].data, kFakeJPEG);
  EXPECT_EQ(members[2].method, ZIP_CM_DEFLATE);
  // The stored mtime comes from the file's stat, so it is later than the epoch.
  EXPECT_GT(members[2].mtime, 0);

  // The byte form builds the same archive in a temporary folder.
  auto bytes = ZipMarkdownBundleBytes(md);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(readZip(*bytes).size(), 3u);
}

TEST(MarkdownBundle, RepeatedPicturesAreWrittenOnce) {
  platform::TempDir dir("mdbundle-test");
  std::string src = dir.Join("logo.pdf");
  std::vector<testing::TestPage> pages;
  for (int i = 1; i <= 4; i++) {
    std::string x = "/Logo 100 0 R";
    // The logo appears on all four pages and the photo on pages 1 and 2, so six references in all.
    if (i <= 2) x += " /Photo 101 0 R";
    pages.push_back({textContent({{10, 72, 700, "Page " + std::to_string(i) + " words here."}}), x});
  }
  ASSERT_TRUE(platform::WriteFile(src, pdfWithPages(pages, [](pdf::testing::PdfBuilder& b) {
                                    b.stream(100, imageEntries(50, 50), rgbImage(50, 50, 3), true);
                                    b.stream(101, imageEntries(60, 60), rgbImage(60, 60, 4), true);
                                  })));
  std::vector<PageFigure> figures;
  MarkdownExportReport report;
  ASSERT_TRUE(
      extractPDFDocumentImages(src, dir.Join("pics"), "pics", MarkdownExportOptions{}, &figures, &report));
  // Six references and three skipped repeats leave three links, which the expected list below
  // spells out.
  EXPECT_EQ(report.ImagesFound, 6);
  EXPECT_EQ(report.SkippedRepeats, 3);
  std::vector<std::string> names;
  for (const auto& f : figures) names.push_back(f.RelLink);
  // The logo is named first on each page (Logo sorts before Photo); the photo stands on two pages.
  EXPECT_EQ(names, (std::vector<std::string>{"pics/page-001-img-1.png", "pics/page-001-img-2.png",
                                             "pics/page-002-img-2.png"}));
}

// A page whose resources are damaged and a picture whose data does not decode are counted as
// unreadable and the export goes on; a picture shown on several pages is written once. A
// picture folder that this export made and left empty is removed.
TEST(MarkdownBundle, BadPicturesAreCountedAndTheExportGoesOn) {
  // Each variant of the PDF is written to its own file in this folder.
  platform::TempDir dir("mdbundle-test");
  auto build = [](const std::vector<std::string>& xobjects) {
    pdf::testing::PdfBuilder b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    // Page i is object 10 + 2i and its content stream is 10 + 2i + 1; for example, page 0 is 10
    // with contents 11.
    for (size_t i = 0; i < xobjects.size(); i++) kids += std::to_string(10 + 2 * i) + " 0 R ";
    b.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(xobjects.size()) +
                 " /MediaBox [0 0 612 792] >>");
    b.obj(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (size_t i = 0; i < xobjects.size(); i++) {
      uint32_t n = static_cast<uint32_t>(10 + 2 * i);
      b.obj(n, "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 3 0 R >> /XObject " + xobjects[i] +
                   " >> /Contents " + std::to_string(n + 1) + " 0 R >>");
      b.stream(n + 1, "", textContent({{10, 72, 700, "Page " + std::to_string(i + 1) + " has words."}}));
    }
    // A malformed resource dictionary, used as the XObject resources of a page that references
    // object 5.
    b.obj(5, "<< /Im1 6 0 R /Im2 [ \x01\x02garbage\n(raw bytes\nover lines");
    // Claims Flate compression over data that does not inflate, so decoding fails.
    b.stream(6, imageEntries(64, 64) + " /Filter /FlateDecode", "not zlib data at all");
    b.stream(100, imageEntries(64, 64), rgbImage(64, 64, 5), true);
    return b.finishTable("/Root 1 0 R");
  };
  std::string src = dir.Join("damaged.pdf");
  // Page 1 has broken resources, page 2 an undecodable picture, and pages 3 to 5 share one good
  // picture.
  ASSERT_TRUE(platform::WriteFile(src, build({"5 0 R", "<< /Im1 6 0 R >>", "<< /Im1 100 0 R >>",
                                              "<< /Im1 100 0 R >>", "<< /Im1 100 0 R >>"})));
  MarkdownExportOptions o;
  o.NoOCR = true;
  o.ImagesDir = dir.Join("d_images");
  auto r = DocumentToMarkdownOpts(src, o);
  ASSERT_TRUE(r) << r.error().message();
  // Two unreadable pictures (pages 1 and 2); the good picture is written once, on page 3, and its
  // other two appearances count as repeats.
  EXPECT_EQ(r->report.Unreadable, 2);
  EXPECT_EQ(r->report.ImagesWritten, 1);
  EXPECT_EQ(r->report.SkippedRepeats, 2);
  // The unreadable note comes before the first page's text, with the standard blank line.
  EXPECT_EQ(r->markdown.rfind("2 pictures could not be read\n\nPage 1 has words.", 0), 0u) << r->markdown;
  EXPECT_TRUE(platform::IsRegularFile(dir.Join("d_images/page-003-img-1.png")));

  std::string onlyBad = dir.Join("bad.pdf");
  ASSERT_TRUE(platform::WriteFile(onlyBad, build({"<< /Im1 6 0 R >>"})));
  o.ImagesDir = dir.Join("b_images");
  auto bad = DocumentToMarkdownOpts(onlyBad, o);
  ASSERT_TRUE(bad) << bad.error().message();
  EXPECT_EQ(bad->report.Unreadable, 1);
  // Only an unreadable picture means nothing is written, and the empty picture folder does not
  // remain.
  EXPECT_FALSE(platform::FileExists(dir.Join("b_images")));
}

// A scan whose picture does not decode (a filter the reader lacks) on a page whose text layer
// gives its words, as a scanner's OCR leaves it: the export holds the words and no note of the
// picture. The same picture on a page without text is still a picture that could not be read.
TEST(MarkdownBundle, AScanWhosePageTextIsReadIsNoUnreadablePicture) {
  platform::TempDir dir("mdbundle-test");
  auto build = [](bool withText) {
    pdf::testing::PdfBuilder b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [10 0 R] /Count 1 /MediaBox [0 0 612 792] >>");
    b.obj(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    b.obj(10,
          "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 3 0 R >> /XObject << /Im0 6 0 R >> >> "
          "/Contents 11 0 R >>");
    b.stream(
        11, "",
        withText ? textContent({{10, 72, 700, "The scanned letter reads in full."}}) : std::string("q Q\n"));
    // The JBIG2 filter is not one this reader decodes, so the picture cannot be read.
    b.stream(6, imageEntries(1275, 1650, "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode"),
             "not a picture this reader decodes");
    return b.finishTable("/Root 1 0 R");
  };
  MarkdownExportOptions o;
  o.NoOCR = true;
  std::string scan = dir.Join("scan.pdf");
  ASSERT_TRUE(platform::WriteFile(scan, build(true)));
  o.ImagesDir = dir.Join("s_images");
  auto r = DocumentToMarkdownOpts(scan, o);
  ASSERT_TRUE(r) << r.error().message();
  // The page's words put it in pagesWithText, so the undecodable picture is not counted as
  // unreadable.
  EXPECT_EQ(r->report.Unreadable, 0);
  EXPECT_EQ(r->markdown.rfind("The scanned letter reads in full.", 0), 0u) << r->markdown;

  std::string bare = dir.Join("bare.pdf");
  ASSERT_TRUE(platform::WriteFile(bare, build(false)));
  o.ImagesDir = dir.Join("b_images");
  auto b = DocumentToMarkdownOpts(bare, o);
  ASSERT_TRUE(b) << b.error().message();
  // With no text on the page, the same picture counts as unreadable.
  EXPECT_EQ(b->report.Unreadable, 1);
}

TEST(MarkdownBundle, MissingProgramsBecomeNoteLines) {
  // Constructed first so that its destructor runs after the TempDir's.
  NoPrograms np;
  platform::TempDir dir("mdbundle-test");
  std::string src = dir.Join("scan.pdf");
  ASSERT_TRUE(platform::WriteFile(src, picturesPDF()));
  // The fields in order are NoImages, NoOCR, ImagesDir and RelPrefix; the empty prefix makes links
  // use the folder name "img".
  auto r = DocumentToMarkdownOpts(src, MarkdownExportOptions{false, false, dir.Join("img"), ""});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->report.TesseractMissing);
  EXPECT_EQ(
      r->markdown.rfind("Drawn charts need the optional Poppler tools.\nTesseract is not installed; words "
                        "inside pictures were not read.\n\n![Figure on page 1](img/page-001-img-1.png)",
                        0),
      0u)
      << r->markdown;
  // With OCR off there is no Tesseract line.
  auto quiet = DocumentToMarkdownOpts(src, MarkdownExportOptions{false, true, dir.Join("img2"), ""});
  // A second folder keeps this run's pictures apart from the first run's.
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->markdown.find("Tesseract"), std::string::npos);
}

TEST(MarkdownBundle, NoImagesWritesNoPictures) {
  platform::TempDir dir("mdbundle-test");
  std::string src = dir.Join("scan.pdf");
  ASSERT_TRUE(platform::WriteFile(src, picturesPDF()));
  MarkdownExportOptions o;
  o.NoImages = true;
  auto b = WriteMarkdownBundle(src, dir.Join("r.md"), dir.Join("r_images"), o);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->wroteImages);
  EXPECT_FALSE(platform::FileExists(dir.Join("r_images")));
  EXPECT_EQ(b->report.ImagesFound, 0);
  std::string text = platform::ReadFile(dir.Join("r.md")).value_or("");
  // With NoImages, pictures become HTML comment placeholders instead of links.
  EXPECT_EQ(text.rfind("<!-- image on page 1 -->\n\nPage one has pictures.", 0), 0u) << text;
  // A bundle without its picture folder zips to the Markdown alone.
  auto bytes = ZipMarkdownBundleBytes(dir.Join("r.md"));
  ASSERT_TRUE(bytes);
  auto members = readZip(*bytes);
  // No picture folder exists, so the ZIP holds only r.md.
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].name, "r.md");
}

TEST(MarkdownBundle, DrawnChartIsRenderedAndCropped) {
  // Drawn figures are rendered with pdftoppm, so this test cannot run without it.
  if (!extract::findPdftoppmExecutable()) GTEST_SKIP() << "pdftoppm not installed";
  platform::TempDir dir("mdbundle-test");
  std::string src = dir.Join("chart.pdf");
  std::vector<testing::TestLine> lines = {{10, 72, 740, "Measured results of the filter are shown below."}};
  // Five axis labels, from "40 dB" at y 600 down to "0 dB" at y 520, 20 apart.
  for (int i = 0; i < 5; i++) lines.push_back({8, 100, 600.0 - 20 * i, std::to_string(40 - 10 * i) + " dB"});
  lines.push_back({8, 100, 480, "0 1 2 3 4 5"});
  lines.push_back({10, 100, 460, "Figure 1: Insertion loss"});
  // The chart's axes and curve.
  const std::string drawing =
      "100 470 m 400 470 l 100 470 m 100 620 l 100 600 m 200 560 l 300 530 l 400 520 l S\n";
  // The line strokes are appended to the text content of the single page.
  ASSERT_TRUE(platform::WriteFile(src, pdfWithPages({{textContent(lines) + drawing, ""}})));
  MarkdownExportOptions o;
  o.NoOCR = true;
  auto b = WriteMarkdownBundle(src, dir.Join("c.md"), dir.Join("c_images"), o);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE(b->wroteImages);
  ASSERT_EQ(b->report.Figures.size(), 1u);
  const PageFigure& f = b->report.Figures[0];
  // Drawn figures take image number 9000 and the source "drawn", apart from embedded pictures.
  EXPECT_EQ(f.FileName, "page-001-img-9000.png");
  EXPECT_EQ(f.Source, "drawn");
  EXPECT_EQ(f.RelLink, "c_images/page-001-img-9000.png");
  // Cropped: far smaller than the 1275 x 1650 page render.
  EXPECT_GT(f.Width, 9);
  // The crop must be narrower and shorter than the full page render.
  EXPECT_LT(f.Width, 1275);
  EXPECT_LT(f.Height, 1650);
  auto png = decodePNGBytes(platform::ReadFile(f.AbsPath).value_or(""));
  ASSERT_TRUE(png);
  // The decoded file's width matches the width the report records.
  EXPECT_EQ(png->width, f.Width);
  std::string text = platform::ReadFile(dir.Join("c.md")).value_or("");
  // The figure link opens the Markdown file.
  EXPECT_EQ(text.rfind("![Figure on page 1](c_images/page-001-img-9000.png)\n\n", 0), 0u) << text;
}

// A figure is drawn content, never a page of text: a page whose chart labels or caption stand
// without any drawing, or whose region holds running text, is not rendered.
// A hundred thousand short strokes spread over the chart area.
std::string manySegments() {
  // Each stroke is a 1-unit horizontal line; x stays in 100..399 and y in 450..649.
  std::string out;
  for (int i = 0; i < 100000; i++) {
    int x = 100 + (i * 7) % 300, y = 450 + (i * 13) % 200;
    out += std::to_string(x) + " " + std::to_string(y) + " m " + std::to_string(x + 1) + " " +
           std::to_string(y) + " l\n";
  }
  return out + "S\n";
}

TEST(MarkdownBundle, OnlyDrawnContentIsAFigure) {
  if (!extract::findPdftoppmExecutable()) GTEST_SKIP() << "pdftoppm not installed";
  const std::string drawing =
      "100 470 m 400 470 l 100 470 m 100 620 l 100 600 m 200 560 l 300 530 l 400 520 l S\n";
  std::vector<testing::TestLine> chart;
  // Chart labels and a caption without the axis labels of the other test.
  for (int i = 0; i < 5; i++) chart.push_back({8, 100, 600.0 - 20 * i, std::to_string(40 - 10 * i) + " dB"});
  chart.push_back({10, 100, 460, "Figure 1: Insertion loss"});
  std::vector<testing::TestLine> prose{
      {10, 72, 700, "Figure 2 shows how the parts of the filter fit together."}};
  // Twelve lines of running text, 14 units apart from y 680, make the page read as prose.
  for (int i = 0; i < 12; i++)
    prose.push_back({10, 72, 680.0 - 14 * i, "This line of running text tells the reader about the filter."});
  struct Case {
    const char* name;
    std::string content;
    size_t figures;
  } cases[] = {
      {"labels and a caption over a drawing", textContent(chart) + drawing, 1},
      {"a drawing of a hundred thousand segments, every one kept apart", textContent(chart) + manySegments(),
       1},
      {"labels and a caption with nothing drawn", textContent(chart), 0},
      {"a page of text that names a figure, with a rule under its heading", textContent(prose) + drawing, 0},
  };
  // Each case gets a fresh folder, so figures from one case cannot leak into another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TempDir dir("mdbundle-test");
    std::string src = dir.Join("doc.pdf");
    ASSERT_TRUE(platform::WriteFile(src, pdfWithPages({{c.content, ""}})));
    MarkdownExportOptions o;
    o.NoOCR = true;
    auto b = WriteMarkdownBundle(src, dir.Join("d.md"), dir.Join("d_images"), o);
    ASSERT_TRUE(b) << b.error().message();
    // Only the two drawing cases give a figure; labels alone and prose with a rule give none.
    EXPECT_EQ(b->report.Figures.size(), c.figures);
  }
}

// Crops count from the page's MediaBox, its own or an ancestor's, and from that box's corner:
// the same region of a 300 x 400 page comes out at the same pixels either way.
TEST(MarkdownBundle, CropFollowsTheMediaBox) {
  platform::TempDir dir("mdbundle-test");
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  // The page tree carries a 300 x 400 MediaBox that page 3 inherits.
  b.obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /MediaBox [0 0 300 400] >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R /Resources << >> >>");
  // Page 4 has its own box of the same size, offset to (100, 200).
  b.obj(4, "<< /Type /Page /Parent 2 0 R /MediaBox [100 200 400 600] /Resources << >> >>");
  std::string path = dir.Join("boxes.pdf");
  ASSERT_TRUE(platform::WriteFile(path, b.finishTable("/Root 1 0 R")));
  auto opened = extract::openPDFWithRepair(path);
  ASSERT_TRUE(opened) << opened.error().message();
  // A synthetic 300 x 400 raster whose red is x mod 256 and whose green is y mod 256, so a pixel's
  // colour tells where it came from.
  extract::rgbaRaster img(300, 400);
  for (int y = 0; y < 400; y++) {
    for (int x = 0; x < 300; x++) {
      img.at(x, y)[0] = static_cast<uint8_t>(x % 256);
      img.at(x, y)[1] = static_cast<uint8_t>(y % 256);
    }
  }
  struct Case {
    int page;
    pdfBox region;
  };
  // Page 2's region minus its box corner (100, 200) is (30, 40)-(130, 240), the same region as
  // page 1's.
  const Case cases[] = {{1, {30, 40, 130, 240}}, {2, {130, 240, 230, 440}}};
  for (const auto& c : cases) {
    pdf::Page page = opened->reader->Page(c.page);
    // pageSize gives width and height, not corner coordinates, for both the inherited and the own
    // box.
    EXPECT_EQ(pageSize(page), (std::pair<double, double>{300, 400}));
    extract::rgbaRaster cut = cropImageByPDFBox(img, page, c.region);
    EXPECT_EQ(cut.width, 100) << "page " << c.page;
    EXPECT_EQ(cut.height, 200);
    // Red 30 is the region's left edge at x 30.
    EXPECT_EQ(cut.at(0, 0)[0], 30);
    // Green 160 is the raster row of the region's top: PDF y runs upward, so 400 - 240 = 160.
    EXPECT_EQ(cut.at(0, 0)[1], 160);
  }
}

TEST(MarkdownBundle, WordsInPicturesAreQuoted) {
  auto pdftoppm = extract::findPdftoppmExecutable();
  // Both external programs are needed: pdftoppm renders the page and tesseract reads words from
  // the picture.
  if (!pdftoppm || !platform::LookPath("tesseract")) GTEST_SKIP() << "pdftoppm or tesseract not installed";
  platform::TempDir dir("mdbundle-test");
  // A scan: a page of large words rendered to pixels, then stored as a picture in a new PDF.
  std::string page = dir.Join("words.pdf");
  ASSERT_TRUE(platform::WriteFile(page, pdfWithPages({{textContent({{40, 60, 600, "INVOICE TOTAL DUE"},
                                                                    {40, 60, 540, "Thank you kindly"}})}})));
  platform::RunOptions o;
  o.timeout = std::chrono::seconds(120);
  // Renders at 60 dpi into dir/scan-1.png; the 120 s timeout bounds the external run.
  auto run = platform::RunProgram(*pdftoppm, {"-png", "-r", "60", page, dir.Join("scan")}, o);
  ASSERT_TRUE(run && run->exit_code == 0);
  auto raster = decodePNGBytes(platform::ReadFile(dir.Join("scan-1.png")).value_or(""));
  ASSERT_TRUE(raster);
  std::string rgb;
  // The decoded PNG has four bytes per pixel; keeping the first three turns it into the raw RGB a
  // picture stream expects.
  for (size_t i = 0; i < raster->pix.size(); i += 4)
    rgb.append(reinterpret_cast<const char*>(&raster->pix[i]), 3);
  std::string w = std::to_string(raster->width), h = std::to_string(raster->height);
  std::string src = dir.Join("scan.pdf");
  // The page has no text at all, so the only words come from OCR.
  ASSERT_TRUE(platform::WriteFile(src, pdfWithPages({{"", "/Im1 100 0 R"}}, [&](pdf::testing::PdfBuilder& b) {
                                    b.stream(100,
                                             "/Type /XObject /Subtype /Image /Width " + w + " /Height " + h +
                                                 " /ColorSpace /DeviceRGB /BitsPerComponent 8",
                                             rgb, true);
                                  })));
  auto r = DocumentToMarkdownOpts(src, MarkdownExportOptions{false, false, dir.Join("img"), ""});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->report.Figures.size(), 1u);
  // OCR output can vary, so only one clearly printed word is checked.
  EXPECT_NE(r->report.Figures[0].OCRText.find("TOTAL"), std::string::npos) << r->report.Figures[0].OCRText;
  // OCR text is quoted on the line right after the figure link.
  EXPECT_NE(r->markdown.find("![Figure on page 1](img/page-001-img-1.png)\n> Text in this picture: "),
            std::string::npos)
      << r->markdown;
}

TEST(MarkdownBundle, TempBundleOfTextHasNoPictureFolder) {
  platform::TempDir dir("mdbundle-test");
  std::string src = dir.Join("a.txt");
  ASSERT_TRUE(platform::WriteFile(src, "Hello bundle"));
  // A .txt source takes the plain-file route, which gives no figures.
  auto t = TempMarkdownBundle(src, MarkdownExportOptions{});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_FALSE(t->wroteImages);
  EXPECT_EQ(platform::BaseName(t->mdPath), "export.md");
  EXPECT_EQ(platform::ReadFile(t->mdPath).value_or(""), "Hello bundle");
  std::string folder = platform::DirName(t->mdPath);
  // The picture folder is removed when nothing was written.
  EXPECT_FALSE(platform::FileExists(folder + "/export_images"));
  // cleanup removes the whole temporary folder, including export.md.
  t->cleanup();
  EXPECT_FALSE(platform::FileExists(folder));
  // A missing source fails and returns no bundle to clean up.
  auto bad = TempMarkdownBundle(dir.Join("missing.txt"), MarkdownExportOptions{});
  EXPECT_FALSE(bad);
}

TEST(MarkdownBundle, RoutesByExtension) {
  std::string s2p = CORVALEN_CORPUS_DIR "/touchstone/skrf-data__ntwk1.s2p";
  auto f = extract::ParseTouchstoneFile(s2p);
  ASSERT_TRUE(f);
  // An .s2p file takes the Touchstone route, so the output equals the direct conversion.
  auto r = DocumentToMarkdownOpts(s2p, MarkdownExportOptions{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->markdown, extract::touchstoneToMarkdown(*f));
  // A blank path fails before any extension check.
  EXPECT_EQ(DocumentToMarkdownOpts("", MarkdownExportOptions{}).error().message(), "path is required");
}

}  // namespace
}  // namespace tools::markdown
