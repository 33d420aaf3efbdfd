/*
 * Builds a one-page PDF for each case and checks what pdfPageLayout reports for it: whether the
 * page paints, whether it draws an oversized picture, and its width and height. Every case's file
 * holds the same extra objects, whether its page refers to them or not. Object 5 is a small
 * picture, and object 6 is a huge one. Object 7 is a form that draws object 6, and object 8 is a
 * tiling pattern that draws it too.
 */
#include "internal/tools/extract/pdfpageimages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdf/page.h"
#include "pdf/read.h"
#include "pdf/testbuilder.h"

namespace tools::extract {
namespace {

// What rendering learns of a page before pdftoppm draws it.
TEST(PageLayout, WhatAPageDraws) {
  struct {
    const char* name;
    // Page entries refer to objects 5 to 8 by number, so they must match the objects built in the
    // loop below.
    std::string page;     // entries of the page dictionary besides Type, Parent and Contents
    std::string content;  // the content stream (object 4)
    bool paints;
    bool oversized;
    // The expected size after Rotate: a 792 by 612 box turned by -270 gives 612 by 792. A missing
    // box or one with a zero side gives 0 by 0.
    double width, height;
  } cases[] = {
      {"empty content", "/MediaBox [0 0 612 792]", "", false, false, 612, 792},
      {"state only", "/MediaBox [0 0 612 792]", "q 1 0 0 1 5 5 cm /GS0 gs 0 g 1 w Q", false, false, 612, 792},
      {"a path never painted", "/MediaBox [0 0 612 792]", "0 0 m 10 10 l 0 0 5 5 re h W n", false, false, 612,
       792},
      {"comments and empty text", "/MediaBox [0 0 612 792]", "% S f\nBT /F1 12 Tf 1 0 0 1 5 5 Tm ET", false,
       false, 612, 792},
      {"operators inside a string", "/MediaBox [0 0 612 792]", "BT (S f Do) ET", false, false, 612, 792},
      {"a stroke", "/MediaBox [0 0 612 792]", "0 0 m 10 10 l S", true, false, 612, 792},
      {"shown text", "/MediaBox [0 0 612 792]", "BT /F1 12 Tf (Hello) Tj ET", true, false, 612, 792},
      {"a picture", "/MediaBox [0 0 612 792] /Resources << /XObject << /Im0 5 0 R >> >>", "/Im0 Do", true,
       false, 612, 792},
      {"an inline picture", "/MediaBox [0 0 612 792]", "BI /W 1 /H 1 /BPC 8 /CS /G ID \xff EI", true, false,
       612, 792},
      {"an unknown operator", "/MediaBox [0 0 612 792]", "1 2 zz", true, false, 612, 792},
      {"annotations", "/MediaBox [0 0 612 792] /Annots [<< /Subtype /Square /Rect [0 0 9 9] >>]", "", true,
       false, 612, 792},
      {"an oversized picture", "/MediaBox [0 0 612 792] /Resources << /XObject << /Big 6 0 R >> >>",
       "q /Big Do Q", true, true, 612, 792},
      {"an oversized picture not drawn", "/MediaBox [0 0 612 792] /Resources << /XObject << /Big 6 0 R >> >>",
       "0 0 m 9 9 l S", true, false, 612, 792},
      {"an oversized inline picture", "/MediaBox [0 0 612 792]",
       "BI /W 1000000 /H 1000000 /BPC 8 /CS /G ID \xff EI", true, true, 612, 792},
      {"an oversized inline picture by its long names", "/MediaBox [0 0 612 792]",
       "BI /Width 1000000 /Height 1000000 /BitsPerComponent 8 /ColorSpace /DeviceGray ID \xff EI", true, true,
       612, 792},
      {"an oversized picture in a form", "/MediaBox [0 0 612 792] /Resources << /XObject << /Fm 7 0 R >> >>",
       "/Fm Do", true, true, 612, 792},
      {"an oversized picture in an appearance",
       "/MediaBox [0 0 612 792] /Annots [<< /Subtype /Stamp /Rect [0 0 9 9] /AP << /N 7 0 R >> >>]", "", true,
       true, 612, 792},
      {"an oversized picture in a pattern",
       "/MediaBox [0 0 612 792] /Resources << /Pattern << /P1 8 0 R >> >>",
       "/Pattern cs /P1 scn 0 0 9 9 re f", true, true, 612, 792},
      {"turned a quarter", "/MediaBox [0 0 792 612] /Rotate -270", "", false, false, 612, 792},
      {"no box", "", "", false, false, 0, 0},
      {"a box of nothing", "/MediaBox [0 0 0 792]", "", false, false, 0, 0},
  };
  for (const auto& c : cases) {
    pdf::testing::PdfBuilder b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.obj(3, "<< /Type /Page /Parent 2 0 R " + c.page + " /Contents 4 0 R >>");
    // The content is flate-compressed, so the layout has to read through the filter. Empty content
    // has no painting operator, so that page does not paint.
    b.stream(4, "", c.content, /*flate=*/true);
    b.stream(5,
             "/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8",
             "abcd");
    // Declares 40000 x 40000 = 1.6e9 samples, over kRenderMaxPicturePixels (1073741824), with one
    // data byte. The flag goes by the declared size, not the data. Likewise the inline 1000000 x
    // 1000000 pictures declare 1e12.
    b.stream(6,
             "/Type /XObject /Subtype /Image /Width 40000 /Height 40000 /ColorSpace /DeviceGray "
             "/BitsPerComponent 8",
             "x");
    // Reached from the page's XObject resources or from an annotation's /AP /N. This shows the
    // oversized picture is found inside nested forms and appearances.
    b.stream(7, "/Type /XObject /Subtype /Form /BBox [0 0 9 9] /Resources << /XObject << /Big 6 0 R >> >>",
             "q /Big Do Q");
    b.stream(8,
             "/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 9 9] /XStep 9 /YStep 9 "
             "/Resources << /XObject << /Big 6 0 R >> >>",
             "/Big Do");
    auto reader = pdf::NewReaderFromBytes(b.finishTable("/Root 1 0 R"));
    ASSERT_TRUE(reader.ok()) << c.name;
    // Page numbers start at 1, so this is the only page.
    pageLayout got = pdfPageLayout((*reader)->Page(1));
    // Each expectation carries the case name, so a failure says which case broke.
    EXPECT_EQ(got.paints, c.paints) << c.name;
    EXPECT_EQ(got.oversizedPicture, c.oversized) << c.name;
    EXPECT_EQ(got.width, c.width) << c.name;
    EXPECT_EQ(got.height, c.height) << c.name;
  }
}

}  // namespace
}  // namespace tools::extract
