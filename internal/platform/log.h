// The process-wide logger: plain lines, no time prefix, on standard error. `-q` switches it off.
//
//   platform::log::Printf("tool [{}] executed OK (output_len={})", name, n);
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace platform::log {

// Writes one line (a line feed is added unless the text ends with one). Safe from any thread.
void Line(std::string_view text);

// fmt-style formatting, then Line.
template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

// Discards (true) or restores (false) every later line.
void SetQuiet(bool quiet);
bool Quiet();

}  // namespace platform::log
