// libFuzzer target: opens a PDF from the input bytes and reads everything a caller would: the
// trailer, each page with its inherited resources and decoded content, the positioned glyphs,
// the plain text and the outline. Any crash, leak, sanitizer report or uncaught exception other
// than the reader's own Failure is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pdf/content.h"
#include "pdf/page.h"
#include "pdf/read.h"

namespace {

// Reads a stream's decoded data, at most `cap` bytes.
void drain(const pdf::Value& v, size_t cap) {
  auto rd = v.Reader();
  char buf[4096];
  size_t total = 0;
  for (;;) {
    platform::Status st;
    size_t n = rd->Read(buf, sizeof buf, &st);
    total += n;
    if (!st.ok() || total > cap || (n == 0 && st.ok())) break;
  }
}

void walkPage(const pdf::Page& p) {
  try {
    pdf::Value res = p.Resources();
    for (const std::string& k : res.Keys()) {
      pdf::Value sub = res.Key(k);
      for (const std::string& name : sub.Keys()) {
        pdf::Value x = sub.Key(name);
        if (x.Kind() == pdf::KindStream) {
          drain(x, 1 << 20);
          platform::Status st;
          (void)x.RawBytes(1 << 20, &st);
        }
      }
    }
    pdf::Value c = p.V.Key("Contents");
    if (c.Kind() == pdf::KindArray) {
      for (int i = 0; i < c.Len() && i < 64; i++) drain(c.Index(i), 1 << 22);
    } else {
      drain(c, 1 << 22);
    }
  } catch (const pdf::Failure&) {
  }
  try {
    pdf::Content content = p.Content();
    (void)content;
  } catch (const pdf::Failure&) {
  }
  auto text = p.GetPlainText();
  (void)text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = pdf::NewReaderFromBytes(std::string(reinterpret_cast<const char*>(data), size));
  if (!r) return 0;
  const pdf::Reader& doc = **r;
  try {
    pdf::Value tr = doc.Trailer();
    for (const std::string& k : tr.Keys()) (void)tr.Key(k).String();
    int64_t n = doc.NumPage();
    for (int64_t i = 1; i <= n && i <= 32; i++) walkPage(doc.Page(i));
    (void)doc.Page(0);
    (void)doc.Page(-1);
  } catch (const pdf::Failure&) {
  }
  try {
    (void)doc.Outline();
  } catch (const pdf::Failure&) {
  }
  return 0;
}
