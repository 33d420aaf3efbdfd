// libFuzzer target: the HL7 version 2 reader, a message text in and its JSON answer out. The
// answer must be JSON that reads back. Any crash, leak, sanitizer report, exception or an answer
// that does not read is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/platform/json.h"
#include "internal/tools/extract/hl7.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);
  auto answer = tools::extract::parseHL7Message(message);
  if (!answer) return 0;
  if (!platform::json::Parse(*answer)) std::abort();
  return 0;
}
