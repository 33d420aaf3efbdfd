#include "internal/tools/extract/docx_read.h"

#include <expat.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/files.h"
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

// The local part of a qualified name: what follows the first colon when both sides are
// non-empty, else the whole name (so "w:t", "x:t" and "t" all read as "t").
std::string_view localName(const XML_Char* qname) {
  std::string_view s(qname);
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == s.size()) return s;
  return s.substr(colon + 1);
}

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
  void Feed(const char* data, size_t n, bool final) {
    if (!ended_ && !sawStart_ && n > 0) {
      sawStart_ = true;
      repair_ = !(n >= 2 && ((uint8_t(data[0]) == 0xFF && uint8_t(data[1]) == 0xFE) ||
                             (uint8_t(data[0]) == 0xFE && uint8_t(data[1]) == 0xFF)));
    }
    if (repair_) {
      std::string fixed = repairUTF8(data, n, final);
      feedRaw(fixed.data(), fixed.size(), final);
      return;
    }
    feedRaw(data, n, final);
  }

  bool failed() const { return failed_; }
  // The text reached its limit: the rest of the part is not needed.
  bool full() const { return out_.size() >= textLimit_; }
  // How many bytes that are not UTF-8 were read as U+FFFD.
  size_t replacedBytes() const { return replaced_; }
  const std::string& failure() const { return failure_; }
  std::string TakeText() { return std::move(out_); }

 private:
  static constexpr size_t kChunk = size_t{1} << 24;

  void feedRaw(const char* data, size_t n, bool final) {
    while (!ended_) {
      size_t chunk = n > kChunk ? kChunk : n;
      bool last = final && chunk == n;
      if (XML_Parse(parser_, data, static_cast<int>(chunk), last ? 1 : 0) != XML_STATUS_OK) ended_ = true;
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

  static void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char** /*atts*/) {
    DocxWalker* w = self(ud);
    w->guarded([&] {
      std::string_view local = localName(name);
      if (w->alternateStart(name)) return;
      if (w->suppressed_ > 0) return;
      if (local == "t") {
        w->inText_ = true;
      } else if (local == "br") {
        w->out_ += w->openCells_ == 0 ? '\n' : ' ';
      } else if (local == "tab") {
        w->out_ += '\t';
      } else if (local == "tc") {
        ++w->openCells_;
        w->cellHasText_ = false;
      }
    });
  }

  static void XMLCALL onEnd(void* ud, const XML_Char* name) {
    DocxWalker* w = self(ud);
    w->guarded([&] {
      std::string_view local = localName(name);
      if (w->alternateEnd(name)) return;
      if (w->suppressed_ > 0) return;
      if (local == "t") {
        w->inText_ = false;
      } else if (local == "tc") {
        if (w->openCells_ == 1) w->out_ += '\t';
        if (w->openCells_ > 0) --w->openCells_;
      } else if (local == "p") {
        if (w->openCells_ == 0) {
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
    self(ud)->stop();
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
  static bool isMarkupCompat(const XML_Char* qname, std::string_view local) {
    std::string_view s(qname);
    return s.size() == local.size() + 3 && s.starts_with("mc:") && s.ends_with(local);
  }
  static bool isBranch(const XML_Char* qname) {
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
  std::string out_;
  int openCells_ = 0;
  bool inText_ = false;
  bool cellHasText_ = false;
  bool ended_ = false;
  bool failed_ = false;
  bool sawStart_ = false;
  bool repair_ = false;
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
};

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
  o.text = tidyDocxText(walker.TakeText());
  return o;
}

std::string invalidBytesWarning(size_t n) {
  return fmt::format("docx: {} {} not valid UTF-8 and read as U+FFFD", n, n == 1 ? "byte was" : "bytes were");
}

// The answers of this tool, under its name.
base::ToolResult fail(std::string message) { return base::answer::fail("docx_extract", std::move(message)); }

}  // namespace

std::string docxPlainText(std::string_view xml) {
  DocxWalker walker;
  walker.Feed(xml.data(), xml.size(), true);
  return tidyDocxText(walker.TakeText());
}

base::ToolResult toolDOCXExtract(const base::ToolArgs& args) {
  std::string path;
  if (args.is_object()) {
    auto it = args.find("path");
    if (it != args.end() && it->is_string()) path = it->get<std::string>();
  }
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
    if (!o.ok) {
      switch (o.step) {
        case PartStep::kArchive:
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
    if (o.text.empty()) {
      r.output = "(docx contained no text — possibly only images or tables)";
    } else if (o.cut || o.text.size() > maxOutputBytes) {
      // The walk stops one byte past the cap and the tidying may trim that byte again: the cut
      // is told by where reading stopped, not by the size left.
      r.output = cutUTF8(o.text, maxOutputBytes);
      r.output += kTruncatedSuffix;
    } else {
      r.output = std::move(o.text);
    }
    if (o.replacedBytes > 0)
      r.output = attachExtractWarnings(r.output, {invalidBytesWarning(o.replacedBytes)});
    return r;
  } catch (const std::exception& e) {
    return fail("docx parser crashed: " + std::string(e.what()) + std::string(kCrashTail));
  } catch (...) {
    // The DOCX reader's recovery guard: a crash anywhere below ends as this tool's failure.
    return fail("docx parser crashed: unknown failure" + std::string(kCrashTail));
  }
}

platform::Result<std::string> readDocxBodyText(const std::string& path, bool* cut) {
  if (cut != nullptr) *cut = false;
  if (auto refused = refuseNonRegularFile(path)) return *refused;
  PartOutcome o = readDocumentPart(path, maxOutputBytes + 1);
  if (!o.ok) {
    switch (o.step) {
      case PartStep::kArchive:
        return platform::Wrap("not a valid .docx (zip)", platform::Error(o.error));
      case PartStep::kMember:
        return platform::Error("word/document.xml not found");
      case PartStep::kOpen:
      case PartStep::kRead:
      case PartStep::kCrash:
        return platform::Error(o.error);
    }
  }
  if (o.text.empty()) return platform::Error("docx contained no text");
  if (o.cut || o.text.size() > maxOutputBytes) {
    if (cut != nullptr) *cut = true;
    return cutUTF8(o.text, maxOutputBytes) + std::string(kTruncatedSuffix);
  }
  return std::move(o.text);
}

}  // namespace tools::extract
