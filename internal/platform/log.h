// The process-wide logger: plain lines, no time prefix, on standard error. `-q` switches it off.
// A thread that works for a folder run holds what it writes in a Capture, so that the run can
// print each document's lines in document order.
//
//   platform::log::Printf("tool [{}] executed OK (output_len={})", name, n);
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform::log {

// Writes one line (a line feed is added unless the text ends with one). Safe from any thread.
void Line(std::string_view text);

// One line of `head` followed by the items joined with `sep`, written in pieces under one hold
// of the log, so that a line as long as thousands of items is never made whole. Captured and
// silenced like Line.
void JoinedLine(std::string_view head, const std::vector<std::string>& items, std::string_view sep);

// fmt-style formatting, then Line.
template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

// Writes a message of a command or feature to standard error as given: no line feed added, and
// not silenced by quiet. Captured like Line. Safe from any thread.
void Message(std::string_view text);

// Discards (true) or restores (false) every later line.
void SetQuiet(bool quiet);
bool Quiet();

// While it lives, Line and Message on the thread that made it append to it instead of writing
// (a line silenced by quiet is dropped as ever). Captures nest: the newest one holds.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // What was written so far; the capture starts empty again.
  std::string Take();

 private:
  friend void Line(std::string_view text);
  friend void Message(std::string_view text);
  friend void JoinedLine(std::string_view head, const std::vector<std::string>& items, std::string_view sep);
  std::string held_;
  Capture* outer_;
};

}  // namespace platform::log
