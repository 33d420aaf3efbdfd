// The streaming multipart/form-data reader.
#include "cmd/vasquil/multipart.h"

#include <algorithm>
#include <functional>

#include "internal/platform/strings.h"

namespace vasquil::http {

namespace {

constexpr const char* kMalformed = "multipart: the form data is malformed";

// The parameters of a Content-Disposition value ("form-data; name="f"; filename="a.txt""): each
// is a token or a quoted text; a ";" inside quotes belongs to the text.
void readDisposition(std::string_view value, MultipartFormData* part) {
  // The disposition type before the first ";" is skipped; with no ";" there are no parameters and
  // nothing is set.
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    i++;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) i++;
    size_t eq = value.find_first_of("=;", i);
    // A parameter with no "=" before the next ";" is passed over; at the end of the value, i
    // becomes npos and the loop ends.
    if (eq == std::string_view::npos || value[eq] == ';') {
      i = eq;
      continue;
    }
    std::string_view key = TrimSpace(value.substr(i, eq - i));
    size_t v = eq + 1;
    while (v < value.size() && (value[v] == ' ' || value[v] == '\t')) v++;
    std::string text;
    // A quoted text runs to the next quote, so `filename="a;b.txt"` keeps "a;b.txt"; an unclosed
    // quote takes the rest of the value and ends the parse.
    if (v < value.size() && value[v] == '"') {
      size_t close = value.find('"', v + 1);
      size_t end = close == std::string_view::npos ? value.size() : close;
      text = std::string(value.substr(v + 1, end - v - 1));
      i = close == std::string_view::npos ? close : value.find(';', close + 1);
    } else {
      size_t end = value.find(';', v);
      text = std::string(TrimSpace(value.substr(v, end == std::string_view::npos ? end : end - v)));
      i = end;
    }
    // Keys match in any letter case, and a repeated key overwrites the earlier value; every other
    // key is dropped.
    if (platform::EqualFoldASCII(key, "name")) {
      part->name = std::move(text);
    } else if (platform::EqualFoldASCII(key, "filename")) {
      part->filename = std::move(text);
    }
  }
}

}  // namespace

// The searcher keeps iterators into the delimiter string it was built from, so that string must
// stay unchanged while it lives.
struct MultipartReader::Searcher {
  explicit Searcher(const std::string& d) : search(d.data(), d.data() + d.size()) {}
  std::boyer_moore_searcher<const char*> search;
};

// With boundary "xy" the delimiter is "\r\n--xy"; an empty boundary leaves the reader refused, so
// Feed does nothing.
MultipartReader::MultipartReader(const std::string& boundary, MultipartContentHeader header,
                                 ContentReceiver data)
    : delimiter_("\r\n--" + boundary),
      searcher_(std::make_unique<Searcher>(delimiter_)),
      header_(std::move(header)),
      data_(std::move(data)),
      // The first delimiter may open the body: it is read as if a line end came before it.
      hold_("\r\n") {
  if (boundary.empty()) refuse(400, "multipart: no boundary");
}

MultipartReader::~MultipartReader() = default;

// Returns the new state so Feed can return it directly.
MultipartReader::State MultipartReader::refuse(int status, std::string message) {
  status_ = status;
  message_ = std::move(message);
  state_ = State::Refused;
  return state_;
}

// Only bytes of a part's body reach the data callback; preamble bytes are dropped. A false from
// the callback stops the reader for good.
bool MultipartReader::emit(std::string_view bytes) {
  if (phase_ != Phase::Data || bytes.empty() || state_ != State::More) return state_ == State::More;
  if (!data_(bytes.data(), bytes.size())) state_ = State::Stopped;
  return state_ == State::More;
}

// Returns true when a delimiter was found and removed from bytes; otherwise it emits all it can
// and holds at most d - 1 trailing bytes that might begin a delimiter in the next feed.
bool MultipartReader::scan(std::string_view& bytes) {
  const size_t d = delimiter_.size();
  if (!hold_.empty()) {
    // What was held and the start of the new bytes: the first delimiter found in it is the
    // first one of all.
    std::string joined = hold_;
    joined.append(bytes.substr(0, d - 1));
    // Since hold_ is never longer than d - 1, any delimiter that starts in it ends within this
    // join.
    size_t at = joined.find(delimiter_);
    if (at != std::string::npos) {
      emit(std::string_view(joined).substr(0, at));
      // Only the delimiter's bytes past hold_ came from the new data: with d = 6, hold_ "\r\n-"
      // and new bytes "-xyZ", at is 0 and 3 bytes go, leaving "Z".
      bytes.remove_prefix(at + d - hold_.size());
      hold_.clear();
      return true;
    }
    // Too few new bytes to finish a delimiter that began in hold_, so the join becomes the new
    // hold.
    if (bytes.size() < d - 1) {
      // All the new bytes are in it: only its last d - 1 bytes may still begin a delimiter.
      size_t keep = std::min(joined.size(), d - 1);
      emit(std::string_view(joined).substr(0, joined.size() - keep));
      hold_ = joined.substr(joined.size() - keep);
      bytes = {};
      return false;
    }
    // No delimiter begins in what was held.
    if (!emit(hold_)) return false;
    hold_.clear();
  }
  // No delimiter can start in hold_ here, so the new bytes are searched on their own.
  const char* found = std::search(bytes.data(), bytes.data() + bytes.size(), searcher_->search);
  if (found != bytes.data() + bytes.size()) {
    size_t at = static_cast<size_t>(found - bytes.data());
    emit(bytes.substr(0, at));
    bytes.remove_prefix(at + d);
    return true;
  }
  size_t keep = std::min(bytes.size(), d - 1);
  emit(bytes.substr(0, bytes.size() - keep));
  hold_ = std::string(bytes.substr(bytes.size() - keep));
  bytes = {};
  return false;
}

// A line without a colon refuses the whole body; header names other than these two are ignored.
bool MultipartReader::headerLine(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    refuse(400, kMalformed);
    return false;
  }
  std::string_view name = TrimSpace(line.substr(0, colon));
  std::string_view value = TrimSpace(line.substr(colon + 1));
  if (platform::EqualFoldASCII(name, "Content-Disposition")) {
    readDisposition(value, &part_);
  } else if (platform::EqualFoldASCII(name, "Content-Type")) {
    part_.content_type = std::string(value);
  }
  return true;
}

// The header callback sees the part's headers before its body; part_ is then reset so the next
// part starts empty.
bool MultipartReader::startPart() {
  if (!header_(part_)) {
    state_ = State::Stopped;
    return false;
  }
  part_ = MultipartFormData();
  headerLines_ = 0;
  phase_ = Phase::Data;
  return true;
}

MultipartReader::State MultipartReader::Feed(std::string_view bytes) {
  while (!bytes.empty() && state_ == State::More) {
    switch (phase_) {
      case Phase::Preamble:
      case Phase::Data:
        if (scan(bytes) && state_ == State::More) {
          phase_ = Phase::Delimiter;
          after_.clear();
        }
        break;
      case Phase::Delimiter: {
        // "--" closes the body; otherwise only padding may follow the boundary on its line.
        size_t nl = bytes.find('\n');
        size_t take = nl == std::string_view::npos ? bytes.size() : nl;
        // after_ is the rest of the delimiter's line, gathered across feeds; "--" right after the
        // boundary closes the body, and anything left unread is dropped.
        if (after_.size() + take > kMaxPartHeaderLine)
          return refuse(431, "multipart: part header line too long");
        after_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (after_.size() >= 2 && after_.compare(0, 2, "--") == 0) {
          phase_ = Phase::End;
          state_ = State::Done;
          break;
        }
        if (nl == std::string_view::npos) break;
        bytes.remove_prefix(1);
        std::string_view padding(after_);
        if (!padding.empty() && padding.back() == '\r') padding.remove_suffix(1);
        // Only spaces or tabs may pad the boundary line; any other text is malformed.
        if (!TrimSpace(padding).empty()) return refuse(400, kMalformed);
        phase_ = Phase::Headers;
        line_.clear();
        headerLines_ = 0;
        break;
      }
      case Phase::Headers: {
        size_t nl = bytes.find('\n');
        size_t take = nl == std::string_view::npos ? bytes.size() : nl;
        // The limit counts the line with its CR LF.
        if (line_.size() + take + 1 > kMaxPartHeaderLine)
          return refuse(431, "multipart: part header line too long");
        line_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (nl == std::string_view::npos) break;
        bytes.remove_prefix(1);
        std::string_view line(line_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A blank line ends the headers and starts the body.
        if (line.empty()) {
          startPart();
        } else if (++headerLines_ > kMaxPartHeaders) {
          return refuse(431, "multipart: too many part header lines");
        } else {
          headerLine(line);
        }
        line_.clear();
        break;
      }
      // Epilogue bytes after the closing delimiter are discarded.
      case Phase::End:
        bytes = {};
        break;
    }
  }
  return state_;
}

// A body that ended before its closing delimiter is refused; a Done, Stopped or Refused state is
// returned unchanged.
MultipartReader::State MultipartReader::Finish() {
  if (state_ == State::More) return refuse(400, "multipart: the form data is cut short");
  return state_;
}

}  // namespace vasquil::http
