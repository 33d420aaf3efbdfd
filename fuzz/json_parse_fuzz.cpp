// libFuzzer target: the lenient JSON reader, text in and value out. Whatever reads must write
// back in both forms and read again to the same value (objects keep their byte order, numbers
// their shortest exact form), and the member look-ups must take it. Bad input must fail with an
// error, never throw. Any crash, leak, sanitizer report, exception or a value that does not read
// back is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = platform::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::Parse(text);
  if (!v) {
    (void)v.error().message();
    return 0;
  }
  std::string compact = json::Marshal(*v);
  std::string indented = json::MarshalIndent(*v);
  auto again = json::Parse(compact);
  auto againIndented = json::Parse(indented);
  if (!again || !againIndented || *again != *v || *againIndented != *v) std::abort();
  (void)json::IsEmpty(*v);
  (void)json::Field(*v, "Path");
  (void)json::StringField(*v, "path");
  json::Value sorted = *v;
  json::SortKeys(sorted);
  (void)json::Encode(sorted, true);
  return 0;
}
