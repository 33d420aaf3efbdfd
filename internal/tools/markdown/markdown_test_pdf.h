// Test PDFs for the Markdown export: pages of Helvetica text (every glyph 556/1000 wide, the
// space 278) with optional XObject resources and extra objects. Test-only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pdf/testbuilder.h"

namespace tools::testing {

struct TestPage {
  std::string content;     // the page's content stream
  std::string xobjects{};  // entries of its XObject resource dictionary, e.g. "/Im1 100 0 R"
};

inline std::string widthsArray() {
  std::string w = "[278";
  for (int c = 33; c <= 126; c++) w += " 556";
  return w + "]";
}

// Objects 1-3 are the catalog, the page tree and the font; page i uses objects 10+2i and
// 11+2i; `extra` may add objects numbered 100 and up.
inline std::string pdfWithPages(const std::vector<TestPage>& pages,
                                const std::function<void(pdf::testing::PdfBuilder&)>& extra = {}) {
  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (size_t i = 0; i < pages.size(); i++) kids += std::to_string(10 + 2 * i) + " 0 R ";
  b.obj(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  b.obj(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 /LastChar 126 /Widths " +
               widthsArray() + " >>");
  for (size_t i = 0; i < pages.size(); i++) {
    uint32_t n = static_cast<uint32_t>(10 + 2 * i);
    std::string res = "<< /Font << /F1 3 0 R >>";
    if (!pages[i].xobjects.empty()) res += " /XObject << " + pages[i].xobjects + " >>";
    res += " >>";
    b.obj(n, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources " + res + " /Contents " +
                 std::to_string(n + 1) + " 0 R >>");
    b.stream(n + 1, "", pages[i].content);
  }
  if (extra) extra(b);
  return b.finishTable("/Root 1 0 R");
}

// A content stream that shows each (size, x, y, text) line in F1.
struct TestLine {
  double size;
  double x;
  double y;
  std::string text;
};
inline std::string textContent(const std::vector<TestLine>& lines) {
  std::string s;
  for (const auto& l : lines) {
    s += "BT /F1 " + std::to_string(l.size) + " Tf " + std::to_string(l.x) + " " + std::to_string(l.y) +
         " Td (" + l.text + ") Tj ET\n";
  }
  return s;
}

}  // namespace tools::testing
