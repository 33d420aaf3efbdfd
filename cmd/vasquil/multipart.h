// The one reader of a multipart/form-data body: it takes the body as it arrives, in pieces of
// any size, and hands each part's head and then its bytes on, holding no more than one part
// header line and one delimiter's length of the body at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/vasquil/http_message.h"

namespace vasquil::http {

// A part's header line, with its CR LF, may be this long; a part may have this many.
inline constexpr size_t kMaxPartHeaderLine = 2 << 10;
inline constexpr size_t kMaxPartHeaders = 16;

class MultipartReader {
 public:
  // `header` is called at the start of every part, `data` with each piece of its bytes; either
  // may return false to stop the read.
  MultipartReader(const std::string& boundary, MultipartContentHeader header, ContentReceiver data);
  ~MultipartReader();
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  enum class State {
    More,     // reading; give it more
    Done,     // the close delimiter was read (what follows it is not read)
    Stopped,  // a receiver said stop
    Refused,  // the body is malformed or passed a limit: status() and message() say which
  };

  // Takes the next bytes of the body.
  State Feed(std::string_view bytes);
  // The body has ended: Done after the close delimiter, otherwise Refused (cut short).
  State Finish();

  // 431 for a part head past its limits, 400 for a body that is no multipart body.
  int status() const { return status_; }
  const std::string& message() const { return message_; }

 private:
  enum class Phase { Preamble, Delimiter, Headers, Data, End };
  State refuse(int status, std::string message);
  // Searches for the delimiter; emits or drops (in the preamble) what comes before it.
  bool scan(std::string_view& bytes);
  bool emit(std::string_view bytes);
  bool headerLine(std::string_view line);
  bool startPart();

  const std::string delimiter_;  // CR LF "--" boundary
  struct Searcher;
  std::unique_ptr<Searcher> searcher_;
  MultipartContentHeader header_;
  ContentReceiver data_;
  Phase phase_ = Phase::Preamble;
  State state_ = State::More;
  std::string hold_;   // the end of the bytes so far, that may begin a delimiter
  std::string line_;   // the part header line being read
  std::string after_;  // what came after a delimiter, up to its line end
  size_t headerLines_ = 0;
  MultipartFormData part_;
  int status_ = 0;
  std::string message_;
};

}  // namespace vasquil::http
