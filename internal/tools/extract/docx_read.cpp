#include "internal/tools/extract/docx_read.h"

#include <expat.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/unicode.h"
#include "internal/tools/base/tool_answer.h"
#include "internal/tools/extract/extract_warnings.h"
#include "internal/tools/extract/page_text.h"
#include "internal/tools/extract/regular_file.h"
#include "internal/tools/extract/zip_member.h"

namespace tools::extract {
namespace {

// The suffix this reader appends when it cuts its text at maxOutputBytes.
constexpr std::string_view kTruncatedSuffix = "\n\n... [truncated]";
constexpr std::string_view kDocumentPart = "word/document.xml";
// The namespace of markup compatibility (mc:AlternateContent and its branches).
constexpr std::string_view kMarkupCompatNamespace =
    "http://schemas.openxmlformats.org/markup-compatibility/2006";

// The prefix of a qualified name ("w" of "w:t"), empty when it has none.
std::string_view prefixOf(std::string_view qname) {
  size_t colon = qname.find(':');
  return colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
}

// A character XML allows in a document.
bool xmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// What follows an ampersand: a reference the parser reads (the five XML names or a number of a
// character XML allows), a number of a character it refuses, anything else (an unknown entity
// such as "&nbsp;" or a bare "&"), or not yet known because the piece ends first.
enum class AmpKind { kReference, kBadCharacter, kText, kUnfinished };

AmpKind ampersandAt(std::string_view s, size_t i, size_t* len) {
  constexpr size_t kLongest = 40;  // no name or number a writer uses is longer
  size_t semi = s.find(';', i + 1);
  if (semi == std::string_view::npos || semi - i > kLongest) {
    return s.size() - i <= kLongest ? AmpKind::kUnfinished : AmpKind::kText;
  }
  std::string_view body = s.substr(i + 1, semi - i - 1);
  *len = semi - i + 1;
  if (body.size() > 1 && body[0] == '#') {
    bool hex = body[1] == 'x';
    std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 8) return AmpKind::kText;
    uint32_t v = 0;
    for (char c : digits) {
      int d = c >= '0' && c <= '9'          ? c - '0'
              : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
              : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                            : -1;
      if (d < 0) return AmpKind::kText;
      v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    return xmlChar(v) ? AmpKind::kReference : AmpKind::kBadCharacter;
  }
  for (std::string_view known : {"amp", "lt", "gt", "quot", "apos"}) {
    if (body == known) return AmpKind::kReference;
  }
  return AmpKind::kText;
}

// The local part of a qualified name: what follows the first colon when both sides are
// non-empty, else the whole name (so "w:t", "x:t" and "t" all read as "t").
std::string_view localName(const XML_Char* qname) {
  std::string_view s(qname);
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == s.size()) return s;
  return s.substr(colon + 1);
}

// Content a tracked change took out of the document: deleted runs (w:del) and the old place of
// moved text (w:moveFrom). Their text is not the document's; inserted (w:ins) and moved-to
// (w:moveTo) content is, and is read as any other. The range marks (moveFromRangeStart and the
// like) have names of their own and hold nothing.
bool removedByRevision(std::string_view local) { return local == "del" || local == "moveFrom"; }

// The walk's state, fed by expat's callbacks. The callbacks never let an exception into the C
// parser: a failure is recorded and the parser stopped.
class DocxWalker {
 public:
  // The walk stops once the text holds `textLimit` bytes (the rest of the part is not read).
  explicit DocxWalker(size_t textLimit = SIZE_MAX)
      : parser_(XML_ParserCreate(nullptr)), textLimit_(textLimit) {
    if (parser_ == nullptr) {
      failed_ = true;
      ended_ = true;
      failure_ = "cannot create XML parser";
      return;
    }
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &DocxWalker::onStart, &DocxWalker::onEnd);
    XML_SetCharacterDataHandler(parser_, &DocxWalker::onText);
    XML_SetEntityDeclHandler(parser_, &DocxWalker::onEntityDecl);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
  }
  ~DocxWalker() {
    if (parser_ != nullptr) XML_ParserFree(parser_);
  }
  DocxWalker(const DocxWalker&) = delete;
  DocxWalker& operator=(const DocxWalker&) = delete;

  // Feeds bytes; after the walk has ended (damage, an entity declaration) further bytes are
  // ignored. Bytes that are not UTF-8 reach the parser as U+FFFD (a part written in UTF-16, with
  // its byte-order mark, goes in as it is), so one bad byte does not end the text.
  //
  // What a reader can pass over is passed over: a control character XML refuses reads as a
  // space, and an ampersand that starts no reference the parser knows (an "&nbsp;" of HTML, a
  // bare "&") reads as the text it is. A part that declares ISO-8859-1 is read as declared.
  void Feed(const char* data, size_t n, bool final) {
    if (!ended_ && !sawStart_ && n > 0) {
      sawStart_ = true;
      bool utf16 = n >= 2 && ((uint8_t(data[0]) == 0xFF && uint8_t(data[1]) == 0xFE) ||
                              (uint8_t(data[0]) == 0xFE && uint8_t(data[1]) == 0xFF));
      latin1_ = !utf16 && declaresLatin1(std::string_view(data, n));
      repair_ = !utf16 && !latin1_;
      clean_ = !utf16;
      if (latin1_) XML_SetEncoding(parser_, "ISO-8859-1");
    }
    if (repair_) {
      std::string fixed = repairUTF8(data, n, final);
      std::string cleaned = cleanXML(fixed.data(), fixed.size(), final);
      feedRaw(cleaned.data(), cleaned.size(), final);
      return;
    }
    if (clean_) {
      std::string cleaned = cleanXML(data, n, final);
      feedRaw(cleaned.data(), cleaned.size(), final);
      return;
    }
    feedRaw(data, n, final);
  }

  // Why reading stopped before the end of the part (damage the parser cannot pass, an entity
  // declaration); empty when it read to the end or stopped at the text limit.
  const std::string& stoppedBy() const { return stoppedBy_; }

  bool failed() const { return failed_; }
  // The text reached its limit: the rest of the part is not needed.
  bool full() const { return out_.size() >= textLimit_; }
  // How many bytes that are not UTF-8 were read as U+FFFD.
  size_t replacedBytes() const { return replaced_; }
  // True once the document showed a picture, a drawing or an embedded object.
  bool pictures() const { return pictures_; }
  const std::string& failure() const { return failure_; }
  std::string TakeText() { return std::move(out_); }

 private:
  static constexpr size_t kChunk = size_t{1} << 24;

  void feedRaw(const char* data, size_t n, bool final) {
    while (!ended_) {
      size_t chunk = n > kChunk ? kChunk : n;
      bool last = final && chunk == n;
      if (XML_Parse(parser_, data, static_cast<int>(chunk), last ? 1 : 0) != XML_STATUS_OK) {
        ended_ = true;
        XML_Error code = XML_GetErrorCode(parser_);
        if (code != XML_ERROR_ABORTED && stoppedBy_.empty()) {
          stoppedBy_ = fmt::format("line {}: {}", XML_GetCurrentLineNumber(parser_), XML_ErrorString(code));
        }
      }
      data += chunk;
      n -= chunk;
      if (n == 0) break;
    }
  }

  // The bytes with every byte that does not begin or continue a UTF-8 character replaced by
  // U+FFFD; a character cut at the end of a piece waits for the next piece (or, at the end,
  // counts as bad).
  std::string repairUTF8(const char* data, size_t n, bool final) {
    std::string in = std::move(carry_);
    carry_.clear();
    in.append(data, n);
    size_t keep = in.size();
    if (!final) {
      // Hold back the start of a character that may go on in the next piece.
      size_t back = 0;
      while (back < 3 && back < in.size() && (uint8_t(in[in.size() - 1 - back]) & 0xC0) == 0x80) ++back;
      if (back < in.size()) {
        uint8_t lead = uint8_t(in[in.size() - 1 - back]);
        size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (need > back + 1) keep = in.size() - 1 - back;
      }
    }
    carry_ = in.substr(keep);
    std::string_view part(in.data(), keep);
    if (platform::unicode::ValidUTF8(part)) return std::string(part);
    std::string out;
    out.reserve(part.size() + 16);
    for (size_t i = 0; i < part.size();) {
      size_t len = 1;
      char32_t r = platform::unicode::DecodeRune(part, i, &len);
      if (r == 0xFFFD && len == 1 && !part.substr(i).starts_with("\xEF\xBF\xBD")) {
        out += "\xEF\xBF\xBD";
        ++replaced_;
      } else {
        out.append(part.substr(i, len));
      }
      i += len;
    }
    return out;
  }

  // The XML declaration at the start names ISO-8859-1 (or one of its other names).
  static bool declaresLatin1(std::string_view head) {
    if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
    if (!head.starts_with("<?xml")) return false;
    size_t end = head.find("?>");
    if (end == std::string_view::npos) return false;
    std::string decl(head.substr(0, end));
    for (char& c : decl) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = decl.find("encoding");
    if (at == std::string::npos) return false;
    size_t q = decl.find_first_of("\"'", at);
    if (q == std::string::npos) return false;
    size_t close = decl.find(decl[q], q + 1);
    if (close == std::string::npos) return false;
    std::string name = decl.substr(q + 1, close - q - 1);
    return name == "iso-8859-1" || name == "iso8859-1" || name == "iso_8859-1" || name == "latin1" ||
           name == "latin-1" || name == "l1";
  }

  // The bytes with what the parser would stop at, yet a reader can pass, made readable: control
  // characters XML refuses (and U+FFFE, U+FFFF) become spaces, a reference to such a character
  // a space too, and an ampersand that starts no known reference "&amp;". An ampersand near the
  // end of a piece waits for the next one.
  std::string cleanXML(const char* data, size_t n, bool final) {
    std::string in = std::move(ampCarry_);
    ampCarry_.clear();
    in.append(data, n);
    std::string_view s(in);
    std::string out;
    out.reserve(s.size() + 16);
    for (size_t i = 0; i < s.size(); ++i) {
      const uint8_t c = uint8_t(s[i]);
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        out += ' ';
      } else if (!latin1_ && c == 0xEF && i + 2 < s.size() && uint8_t(s[i + 1]) == 0xBF &&
                 (uint8_t(s[i + 2]) == 0xBE || uint8_t(s[i + 2]) == 0xBF)) {
        out += ' ';
        i += 2;
      } else if (c == '&') {
        size_t len = 1;
        switch (ampersandAt(s, i, &len)) {
          case AmpKind::kReference:
            out.append(s.substr(i, len));
            i += len - 1;
            break;
          case AmpKind::kBadCharacter:
            out += ' ';
            i += len - 1;
            break;
          case AmpKind::kUnfinished:
            if (!final) {
              ampCarry_ = std::string(s.substr(i));
              return out;
            }
            out += "&amp;";
            break;
          case AmpKind::kText:
            out += "&amp;";
            break;
        }
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  }

  static DocxWalker* self(void* ud) { return static_cast<DocxWalker*>(ud); }

  void stop() {
    ended_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  template <typename F>
  void guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      failed_ = true;
      failure_ = e.what();
      stop();
    } catch (...) {
      // The callbacks run inside the XML parser, a C library that nothing may unwind through;
      // the failure is kept and reported once the parser has returned.
      failed_ = true;
      failure_ = "unknown failure";
      stop();
    }
  }

  static void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char** atts) {
    DocxWalker* w = self(ud);
    w->guarded([&] {
      w->depth_++;
      w->bindPrefixes(atts);
      std::string_view local = localName(name);
      if (w->alternateStart(name)) return;
      if (removedByRevision(local)) {
        // A paragraph mark that a tracked change removed is marked inside the paragraph's
        // properties; the paragraph then leaves no empty line behind.
        if (w->inParagraphMark_ > 0 && w->suppressed_ == 0) w->paragraphMarkRemoved_ = true;
        ++w->suppressed_;
        return;
      }
      if (w->suppressed_ > 0) return;
      if (local == "p") {
        w->paragraphStart_ = w->out_.size();
        w->paragraphMarkRemoved_ = false;
      } else if (local == "pPr") {
        ++w->inParagraphProps_;
      } else if (local == "rPr" && w->inParagraphProps_ > 0) {
        ++w->inParagraphMark_;
      } else if (local == "r") {
        ++w->openRuns_;
      } else if (local == "t") {
        w->inText_ = true;
      } else if (local == "br" || local == "cr") {
        w->out_ += w->openCells_ == 0 ? '\n' : ' ';
      } else if (local == "tab") {
        // A tab in a run is a tab of the text; the tab stops of a paragraph's properties are not.
        if (w->openRuns_ > 0) w->out_ += '\t';
      } else if (local == "noBreakHyphen") {
        if (w->openRuns_ > 0) w->out_ += '-';
      } else if (local == "tc") {
        ++w->openCells_;
        w->cellHasText_ = false;
      } else if (local == "drawing" || local == "pict" || local == "object") {
        w->pictures_ = true;
      }
    });
  }

  static void XMLCALL onEnd(void* ud, const XML_Char* name) {
    DocxWalker* w = self(ud);
    w->guarded([&] {
      std::string_view local = localName(name);
      struct unbind {
        DocxWalker* w;
        ~unbind() { w->unbindPrefixes(); }
      } leaving{w};
      if (w->alternateEnd(name)) return;
      if (removedByRevision(local)) {
        if (w->suppressed_ > 0) --w->suppressed_;
        return;
      }
      if (w->suppressed_ > 0) return;
      if (local == "pPr") {
        if (w->inParagraphProps_ > 0) --w->inParagraphProps_;
      } else if (local == "rPr" && w->inParagraphMark_ > 0) {
        --w->inParagraphMark_;
      } else if (local == "r") {
        if (w->openRuns_ > 0) --w->openRuns_;
      } else if (local == "t") {
        w->inText_ = false;
      } else if (local == "tc") {
        if (w->openCells_ == 1) w->out_ += '\t';
        if (w->openCells_ > 0) --w->openCells_;
      } else if (local == "p") {
        const bool emptyRemoved = w->paragraphMarkRemoved_ && w->out_.size() == w->paragraphStart_;
        w->paragraphMarkRemoved_ = false;
        if (emptyRemoved) {
          // Everything of the paragraph, its mark included, was taken away by a tracked change.
        } else if (w->openCells_ == 0) {
          w->out_ += '\n';
        } else if (w->cellHasText_) {
          w->out_ += ' ';
        }
      } else if (local == "tr") {
        w->out_ += '\n';
      }
    });
  }

  static void XMLCALL onText(void* ud, const XML_Char* s, int len) {
    DocxWalker* w = self(ud);
    if (!w->inText_ || w->suppressed_ > 0) return;
    w->guarded([&] {
      size_t room = w->textLimit_ > w->out_.size() ? w->textLimit_ - w->out_.size() : 0;
      w->out_.append(s, std::min(room, static_cast<size_t>(len)));
      if (w->openCells_ > 0) w->cellHasText_ = true;
      if (w->out_.size() >= w->textLimit_) w->stop();
    });
  }

  // A document part never needs entities of its own: reading ends at the first declaration, so
  // none is ever expanded or loaded from outside. A DOCTYPE without them is passed over.
  static void XMLCALL onEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                   const XML_Char*, const XML_Char*, const XML_Char*) {
    DocxWalker* w = self(ud);
    if (w->stoppedBy_.empty()) {
      w->stoppedBy_ = fmt::format("line {}: the document declares an entity, which is never read",
                                  XML_GetCurrentLineNumber(w->parser_));
    }
    w->stop();
  }

  // The namespaces an element declares for its prefixes hold until its end.
  struct binding {
    std::string prefix;  // empty for the default namespace
    std::string uri;
    int depth;
  };
  void bindPrefixes(const XML_Char** atts) {
    for (size_t i = 0; atts != nullptr && atts[i] != nullptr && atts[i + 1] != nullptr; i += 2) {
      std::string_view a(atts[i]);
      if (a == "xmlns") {
        bindings_.push_back(binding{"", atts[i + 1], depth_});
      } else if (a.starts_with("xmlns:") && a.size() > 6) {
        bindings_.push_back(binding{std::string(a.substr(6)), atts[i + 1], depth_});
      }
    }
  }
  void unbindPrefixes() {
    while (!bindings_.empty() && bindings_.back().depth >= depth_) bindings_.pop_back();
    depth_--;
  }
  // The namespace a prefix stands for here; nullptr when it is not declared.
  const std::string* namespaceOf(std::string_view prefix) const {
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
      if (it->prefix == prefix) return &it->uri;
    }
    return nullptr;
  }

  // Word writes a text box twice, inside mc:AlternateContent: once in an mc:Choice for newer
  // readers and once in an mc:Fallback. Only one branch is read: the first mc:Choice that holds
  // text, else the mc:Fallback. True when `name` was one of these elements.
  struct alternate {
    bool insideSuppressed = false;  // the whole AlternateContent lies in a branch not read
    bool taken = false;             // a branch with text has been read
    bool branchSuppressed = false;  // the open branch is not read
    size_t mark = 0;                // where the open branch's text began
  };
  // The element is `local` of markup compatibility: known by its namespace, whatever its prefix.
  // A prefix declared nowhere counts only when it is "mc" (a fragment without its declarations).
  bool isMarkupCompat(const XML_Char* qname, std::string_view local) const {
    std::string_view s(qname);
    if (localName(qname) != local) return false;
    std::string_view prefix = prefixOf(s);
    if (prefix.size() + 1 + local.size() != s.size() && !(prefix.empty() && s == local)) return false;
    const std::string* uri = namespaceOf(prefix);
    if (uri == nullptr) return prefix == "mc";
    return *uri == kMarkupCompatNamespace;
  }
  bool isBranch(const XML_Char* qname) const {
    return isMarkupCompat(qname, "Choice") || isMarkupCompat(qname, "Fallback");
  }
  bool alternateStart(const XML_Char* name) {
    if (isMarkupCompat(name, "AlternateContent")) {
      alternates_.push_back(alternate{suppressed_ > 0});
      return true;
    }
    if (alternates_.empty() || !isBranch(name)) return false;
    alternate& a = alternates_.back();
    if (a.insideSuppressed) return true;
    if (a.taken) {
      ++suppressed_;
      a.branchSuppressed = true;
    } else {
      a.mark = out_.size();
    }
    return true;
  }
  bool alternateEnd(const XML_Char* name) {
    if (isMarkupCompat(name, "AlternateContent")) {
      if (!alternates_.empty()) alternates_.pop_back();
      return true;
    }
    if (alternates_.empty() || !isBranch(name)) return false;
    alternate& a = alternates_.back();
    if (a.insideSuppressed) return true;
    if (a.branchSuppressed) {
      --suppressed_;
      a.branchSuppressed = false;
      return true;
    }
    size_t mark = std::min(a.mark, out_.size());
    if (!platform::unicode::TrimSpace(std::string_view(out_).substr(mark)).empty()) {
      a.taken = true;
    } else {
      out_.resize(mark);  // an empty branch leaves no blank lines
    }
    return true;
  }

  XML_Parser parser_;
  size_t textLimit_;
  size_t paragraphStart_ = 0;  // where the open paragraph's text began
  int inParagraphProps_ = 0;   // inside a paragraph's properties (pPr)
  int inParagraphMark_ = 0;    // inside the properties of its mark (pPr/rPr)
  bool paragraphMarkRemoved_ = false;
  std::string out_;
  int openCells_ = 0;
  int openRuns_ = 0;
  int depth_ = 0;
  std::vector<binding> bindings_;
  std::string stoppedBy_;
  std::string ampCarry_;
  bool latin1_ = false;
  bool clean_ = false;
  bool inText_ = false;
  bool cellHasText_ = false;
  bool ended_ = false;
  bool failed_ = false;
  bool sawStart_ = false;
  bool repair_ = false;
  bool pictures_ = false;
  std::string carry_;
  size_t replaced_ = 0;
  int suppressed_ = 0;
  std::vector<alternate> alternates_;
  std::string failure_;
};

// Per line: " \t" becomes "\t" (one pass), trailing spaces and tabs go; then the whole text is
// trimmed.
std::string tidyDocxText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line;
    line.reserve(end - start);
    for (size_t i = start; i < end; ++i) {
      if (text[i] == ' ' && i + 1 < end && text[i + 1] == '\t') {
        line += '\t';
        ++i;
      } else {
        line += text[i];
      }
    }
    size_t keep = line.find_last_not_of(" \t");
    line.resize(keep == std::string::npos ? 0 : keep + 1);
    if (start > 0) out += '\n';
    out += line;
    if (end == text.size()) break;
    start = end + 1;
  }
  return std::string(platform::unicode::TrimSpace(out));
}

enum class PartStep { kArchive, kMember, kOpen, kRead, kCrash };

struct PartOutcome {
  bool ok = false;
  PartStep step = PartStep::kArchive;
  std::string error;         // the cause's text for the failing step
  std::string text;          // the walk's text when ok
  bool cut = false;          // reading stopped at the text limit
  size_t replacedBytes = 0;  // bytes that were not UTF-8, read as U+FFFD
  std::string stoppedBy;     // why the walk ended before the part did; empty when it did not
  bool locked = false;       // the part is encrypted: the file is locked with a password
  bool pictures = false;     // pictures shown or held (word/media/); looked at only when no text
};

bool lockedZipError(int code) { return code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD; }

// True when a member of the archive is a picture of the document (under word/media/).
bool holdsPictures(zip_t* za) {
  constexpr std::string_view kMedia = "word/media/";
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name != nullptr && std::string_view(name).starts_with(kMedia) &&
        std::string_view(name).size() > kMedia.size())
      return true;
  }
  return false;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Opens the archive, finds the first member named exactly word/document.xml and walks it while
// reading it in pieces, so that memory holds the text rather than the whole part.
PartOutcome readDocumentPart(const std::string& path, size_t textLimit) {
  PartOutcome o;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (st.st_size == 0 && S_ISREG(st.st_mode)) {
      // libzip reads an empty file as an empty archive; it is no archive at all.
      o.error = "zip: not a valid zip file";
      return o;
    }
  }
  int zerr = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(path.c_str(), ZIP_RDONLY, &zerr));
  if (!za) {
    int sys = (zerr == ZIP_ER_OPEN || zerr == ZIP_ER_READ || zerr == ZIP_ER_NOENT) ? errno : 0;
    std::string text = zipErrorText(zerr, sys);
    if (zerr == ZIP_ER_OPEN || zerr == ZIP_ER_NOENT) text = "open " + path + ": " + text;
    o.error = text;
    return o;
  }

  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  zip_int64_t index = -1;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name != nullptr && kDocumentPart == name) {
      index = i;
      break;
    }
  }
  if (index < 0) {
    o.step = PartStep::kMember;
    return o;
  }

  zip_stat_t zs;
  zip_stat_init(&zs);
  if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(index), 0, &zs) == 0 && (zs.valid & ZIP_STAT_SIZE) &&
      zs.size > kDocxDocumentPartLimit) {
    o.step = PartStep::kRead;
    o.error = "word/document.xml is larger than the 512 MiB limit";
    return o;
  }

  std::unique_ptr<zip_file_t, ZipFileCloser> member(
      zip_fopen_index(za.get(), static_cast<zip_uint64_t>(index), 0));
  if (!member) {
    zip_error_t* e = zip_get_error(za.get());
    o.step = PartStep::kOpen;
    o.error = zipErrorText(zip_error_code_zip(e), zip_error_code_system(e));
    o.locked = lockedZipError(zip_error_code_zip(e));
    return o;
  }

  DocxWalker walker(textLimit);
  std::vector<char> buf(size_t{1} << 16);
  uint64_t total = 0;
  while (true) {
    zip_int64_t n = zip_fread(member.get(), buf.data(), buf.size());
    if (n < 0) {
      zip_error_t* e = zip_file_get_error(member.get());
      o.step = PartStep::kRead;
      o.error = zipErrorText(zip_error_code_zip(e), zip_error_code_system(e));
      o.locked = lockedZipError(zip_error_code_zip(e));
      return o;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > kDocxDocumentPartLimit) {
      o.step = PartStep::kRead;
      o.error = "word/document.xml is larger than the 512 MiB limit";
      return o;
    }
    walker.Feed(buf.data(), static_cast<size_t>(n), false);
    if (walker.full()) break;
  }
  walker.Feed(nullptr, 0, true);
  if (walker.failed()) {
    o.step = PartStep::kCrash;
    o.error = walker.failure();
    return o;
  }
  o.ok = true;
  o.cut = walker.full();
  o.replacedBytes = walker.replacedBytes();
  o.stoppedBy = walker.stoppedBy();
  o.text = tidyDocxText(walker.TakeText());
  if (o.text.empty()) o.pictures = walker.pictures() || holdsPictures(za.get());
  return o;
}

// Whether the footnotes or endnotes part holds words (a text run; the separators hold none): a
// Word file whose body is empty may keep its only text there. Each part is looked at in its first
// MiB.
bool notesHoldText(const std::string& path) {
  for (const char* part : {"word/footnotes.xml", "word/endnotes.xml"}) {
    auto xml = readZipMemberPrefix(path, part, size_t{1} << 20);
    if (xml && (xml->find("<w:t>") != std::string::npos || xml->find("<w:t ") != std::string::npos))
      return true;
  }
  return false;
}

std::string invalidBytesWarning(size_t n) {
  return fmt::format("docx: {} {} not valid UTF-8 and read as U+FFFD", n, n == 1 ? "byte was" : "bytes were");
}

// The warnings of a read: the text cut at the cap, reading stopped by damage, bytes replaced.
std::vector<base::Warning> readWarnings(const PartOutcome& o, bool cut) {
  std::vector<base::Warning> out;
  if (cut) out.push_back(base::Said(std::string(kDocxTextCutWarning)));
  if (!o.stoppedBy.empty()) {
    out.push_back(base::Said(docxStoppedWarning(o.stoppedBy)));
    out.back().kind = base::WarningKind::kStopped;
  }
  if (o.replacedBytes > 0) out.push_back(base::Said(invalidBytesWarning(o.replacedBytes)));
  return out;
}

// The answers of this tool, under its name.
base::ToolResult fail(std::string message) { return base::answer::fail("docx_extract", std::move(message)); }

}  // namespace

std::string docxStoppedWarning(std::string_view why) {
  return fmt::format("docx: reading stopped at damage in the document ({}); the text after it was not read",
                     why);
}

std::string docxPlainText(std::string_view xml) {
  DocxWalker walker;
  walker.Feed(xml.data(), xml.size(), true);
  return tidyDocxText(walker.TakeText());
}

namespace {

// A ZIP archive cut short: it begins as one (a member's header) but its end record, which the
// last 64 KiB and 22 bytes hold, is not there.
bool zipEndsEarly(const std::string& path) {
  auto head = platform::ReadFilePrefix(path, 4);
  if (!head || *head != std::string_view("PK\x03\x04", 4)) return false;
  auto size = platform::FileSize(path);
  if (!size) return false;
  constexpr uint64_t kTail = 65535 + 22;
  const uint64_t from = *size > kTail ? *size - kTail : 0;
  auto tail = platform::ReadFileRange(path, from, static_cast<size_t>(*size - from));
  return tail && tail->find(std::string_view("PK\x05\x06", 4)) == std::string::npos;
}

}  // namespace

base::ToolResult toolDOCXExtract(const base::ToolArgs& args) {
  const std::string path = base::firstStringArg(args, {"path"});
  if (path.empty()) return fail("path is required");
  std::string abs = platform::AbsPath(path);
  if (abs.empty()) abs = path;
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) return fail("file not found: " + abs);
  if (auto refused = refuseNonRegularFile(abs)) return fail(refused->message());

  static constexpr std::string_view kCrashTail = " — file may be corrupted or password-protected";
  try {
    // One byte beyond the cap is enough to know that the text must be cut.
    PartOutcome o = readDocumentPart(abs, maxOutputBytes + 1);
    if (o.locked)
      return base::answer::fail("docx_extract", std::string(kDocxLocked), platform::ErrorKind::kLocked);
    if (!o.ok) {
      switch (o.step) {
        case PartStep::kArchive:
          if (zipEndsEarly(abs)) {
            platform::log::Printf("docx_extract: {} ends early: {}", abs, o.error);
            return base::answer::fail("docx_extract", std::string(kFileEndsEarly),
                                      platform::ErrorKind::kUnexpectedEOF);
          }
          return fail("not a valid .docx (zip) file: " + o.error);
        case PartStep::kMember:
          return fail("word/document.xml not found — file is not a standard .docx");
        case PartStep::kOpen:
          return fail("open document.xml: " + o.error);
        case PartStep::kRead:
          return fail("read document.xml: " + o.error);
        case PartStep::kCrash:
          return fail("docx parser crashed: " + o.error + std::string(kCrashTail));
      }
    }
    base::ToolResult r;
    r.tool_name = "docx_extract";
    r.success = true;
    bool cut = false;
    // Empty: no text, no picture, and no damage that stopped the read before the end.
    if (o.text.empty() && !o.pictures && o.stoppedBy.empty()) {
      return base::answer::fail("docx_extract", std::string(notesHoldText(abs) ? kDocxOnlyNotes : kDocxEmpty),
                                platform::ErrorKind::kNoText);
    } else if (o.text.empty()) {
      r.output = "(docx contained no text — possibly only images or tables)";
      r.noText = true;
    } else if (o.cut || o.text.size() > maxOutputBytes) {
      // The walk stops one byte past the cap and the tidying may trim that byte again: the cut
      // is told by where reading stopped, not by the size left.
      r.output = cutUTF8(o.text, maxOutputBytes);
      r.output += kTruncatedSuffix;
      cut = true;
    } else {
      r.output = std::move(o.text);
    }
    r.warnings = readWarnings(o, cut);
    r.pages = {{0, r.output.size()}};
    appendExtractWarnings(r.output, r.warnings);
    return r;
  } catch (const std::exception& e) {
    return fail("docx parser crashed: " + std::string(e.what()) + std::string(kCrashTail));
  } catch (...) {
    // The DOCX reader's recovery guard: a crash anywhere below ends as this tool's failure.
    return fail("docx parser crashed: unknown failure" + std::string(kCrashTail));
  }
}

platform::Result<std::string> readDocxBodyText(const std::string& path, bool* cut,
                                               std::vector<std::string>* warnings) {
  if (cut != nullptr) *cut = false;
  if (warnings != nullptr) warnings->clear();
  if (auto refused = refuseNonRegularFile(path)) return *refused;
  PartOutcome o = readDocumentPart(path, maxOutputBytes + 1);
  if (o.locked) return platform::Error(std::string(kDocxLocked), platform::ErrorKind::kLocked);
  if (!o.ok) {
    switch (o.step) {
      case PartStep::kArchive:
        if (zipEndsEarly(path))
          return platform::Error(std::string(kFileEndsEarly), platform::ErrorKind::kUnexpectedEOF);
        return platform::Wrap("not a valid .docx (zip)", platform::Error(o.error));
      case PartStep::kMember:
        return platform::Error("word/document.xml not found");
      case PartStep::kOpen:
      case PartStep::kRead:
      case PartStep::kCrash:
        return platform::Error(o.error);
    }
  }
  if (o.text.empty()) return platform::Error("docx contained no text", platform::ErrorKind::kNoText);
  const bool isCut = o.cut || o.text.size() > maxOutputBytes;
  if (warnings != nullptr) *warnings = base::WarningTexts(readWarnings(o, false));
  if (isCut) {
    if (cut != nullptr) *cut = true;
    return cutUTF8(o.text, maxOutputBytes) + std::string(kTruncatedSuffix);
  }
  return std::move(o.text);
}

}  // namespace tools::extract
