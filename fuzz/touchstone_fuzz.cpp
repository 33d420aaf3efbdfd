// libFuzzer target: the Touchstone reader. The first byte picks the port count, 1 + byte mod 4
// (so the seeds start with '0' to '3'), as the extension .s1p to .s4p would; the rest is the file. What reads
// is rendered as the Markdown preview. Any crash, leak, sanitizer report or exception is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/tools/extract/touchstone.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string path = "fuzz.s" + std::to_string(1 + data[0] % 4) + "p";
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto f = tools::extract::ParseTouchstoneBytes(path, bytes);
  if (f) (void)tools::extract::touchstoneToMarkdown(*f);
  return 0;
}
