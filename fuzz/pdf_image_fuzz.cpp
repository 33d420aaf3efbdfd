// libFuzzer target: the picture decoders, a picture's dictionary and data in, PNG out. The
// first line of the input is the image dictionary's entries (without << >>), the rest its
// stream data; the picture is the one XObject of a one-page document, beside a 2 x 2 grey
// picture in object 5 that the entries may name (as a soft mask, say). It goes through
// imageXObjectToPNG: Flate with PNG and TIFF predictors, unfiltered and 1-bit samples, CCITT
// Group 3 and 4 fax data, the colour models, Decode arrays and soft masks, and the PNG writer.
// Pictures above 2^20 pixels are skipped: decoding them is slow by size, not by fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/platform/files.h"
#include "internal/tools/extract/pdfimage_decode.h"
#include "pdf/page.h"
#include "pdf/read.h"
#include "pdf/testbuilder.h"

namespace {

bool small(const pdf::Value& v) {
  int64_t w = v.Key("Width").Int64(), h = v.Key("Height").Int64();
  return w >= 0 && h >= 0 && w <= (1 << 20) && h <= (1 << 20) && w * h <= (1 << 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static platform::TempDir dir("pdf-image-fuzz");
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string entries = in.substr(0, nl);
  std::string bytes = nl == std::string::npos ? std::string() : in.substr(nl + 1);

  pdf::testing::PdfBuilder b;
  b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.obj(3, "<< /Type /Page /Parent 2 0 R /Resources << /XObject << /Im0 4 0 R >> >> >>");
  b.stream(4, "/Type /XObject /Subtype /Image " + entries, bytes);
  b.stream(5, "/Type /XObject /Subtype /Image /Width 2 /Height 2 /BitsPerComponent 8 /ColorSpace /DeviceGray",
           std::string("\x00\x40\x80\xFF", 4));
  auto r = pdf::NewReaderFromBytes(b.finishTable("/Root 1 0 R"));
  if (!r) return 0;
  try {
    pdf::Value image = (*r)->Page(1).Resources().Key("XObject").Key("Im0");
    if (!small(image) || !small(image.Key("SMask"))) return 0;
    auto png = tools::extract::imageXObjectToPNG("fuzz.pdf", image, dir.path(), 1, "Im0");
    if (png) (void)platform::Remove(*png);
  } catch (const pdf::Failure&) {
  }
  return 0;
}
