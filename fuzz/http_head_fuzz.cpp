// libFuzzer target: request heads (and what follows them) through the service's request
// reader, differentially. The input is a request; its first byte picks where a long line is
// hidden among its lines (a header of runs of one character: space, tab, or one that a pattern
// would work hardest on) and the sizes of the pieces it arrives in. The same bytes are read
// whole and piece by piece; a finding is any difference between the two readings (the verdict,
// the head, the body), besides a crash or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/vasquil/http_message.h"

namespace {

using vasquil::http::RequestReader;

struct Reading {
  RequestReader::State state = RequestReader::State::More;
  int status = 0;
  std::string message, method, target;
  vasquil::http::Headers headers;
  std::string body;

  bool operator==(const Reading& o) const {
    return state == o.state && status == o.status && message == o.message && method == o.method &&
           target == o.target && headers == o.headers && body == o.body;
  }
};

// Reads `in` in pieces of `piece` bytes (all at once for 0).
Reading read(std::string_view in, size_t piece) {
  RequestReader reader;
  Reading out;
  size_t at = 0;
  auto more = [&] {
    if (at >= in.size()) return false;
    size_t n = piece == 0 ? in.size() - at : std::min(piece, in.size() - at);
    reader.Append(in.substr(at, n));
    at += n;
    return true;
  };
  while ((out.state = reader.ReadHead()) == RequestReader::State::More) {
    if (!more()) break;
  }
  if (out.state == RequestReader::State::Done) {
    char buf[4096];
    while (true) {
      size_t produced = 0;
      out.state = reader.ReadBody(buf, sizeof buf, &produced);
      out.body.append(buf, produced);
      if (out.state != RequestReader::State::More) break;
      if (produced == 0 && !more()) break;
    }
  }
  out.status = reader.status();
  out.message = reader.message();
  out.method = reader.request().method;
  out.target = reader.request().target;
  out.headers = reader.request().headers;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The hidden line goes after the line end that `pick` counts to (or at the start).
  static const char kFillers[] = {' ', '\t', ',', ';', '"', '=', '-', '0', 'a', '*'};
  const char filler = kFillers[pick % sizeof kFillers];
  const size_t length = (pick & 0x80) ? 8200 : 8180;
  size_t lineEnd = 0;
  for (int seen = 0; seen < (pick >> 4) % 6; seen++) {
    size_t nl = in.find('\n', lineEnd);
    if (nl == std::string::npos) break;
    lineEnd = nl + 1;
  }
  in.insert(lineEnd, "X-Hidden: " + std::string(length, filler) + "v\r\n");
  const Reading whole = read(in, 0);
  for (size_t piece : {size_t{1}, size_t{7}, size_t{1} + pick % 97, size_t{4096}}) {
    if (!(read(in, piece) == whole)) std::abort();
  }
  return 0;
}
