// libFuzzer target: the DOCX body reader. The input is a document part ("word/document.xml")
// walked into plain text; an input that starts as a ZIP archive ("PK\3\4") is also read whole
// as a .docx file, container and all. Any crash, leak, sanitizer report or exception is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/tools/extract/docx_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static platform::TempDir dir("docx-fuzz");
  platform::log::SetQuiet(true);
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)tools::extract::docxPlainText(bytes);
  if (bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4)) {
    std::string path = dir.Join("fuzz.docx");
    if (platform::WriteFile(path, bytes).ok()) {
      auto text = tools::extract::readDocxBodyText(path);
      (void)text;
      (void)tools::extract::toolDOCXExtract({{"path", path}});
    }
  }
  return 0;
}
