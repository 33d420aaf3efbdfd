// Inside the PDF reader only (other folders read objects through Value, pdf/read.h): the
// objects the parser builds, the raising of failures, the byte readers that feed the parser,
// and `buffer`, the 4096-byte buffered tokenizer whose readObject turns tokens into objects.
//
//   pdf::buffer b(std::move(src), 0);        // src: std::unique_ptr<pdf::ByteReader>
//   b.allowEOF = true; b.allowObjptr = false; b.allowStream = false;   // content-stream mode
//   for (pdf::token t = b.readToken(); !pdf::isEOF(t); t = b.readToken()) { ... }
//
// Syntax errors are never returned: they raise a pdf::Failure that unwinds to one of the
// reader's recovery points (document open, page text, one content operand, one nested form).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/platform/error.h"
#include "pdf/lex.h"

namespace pdf {

// ---- Objects ------------------------------------------------------------------------------

// An indirect reference: object number and generation. The zero reference means "none".
struct objptr {
  uint32_t id = 0;
  uint16_t gen = 0;
  friend bool operator==(const objptr&, const objptr&) = default;
  bool isZero() const { return id == 0 && gen == 0; }
};

// A name's bytes without the slash, # escapes decoded.
struct name {
  std::string s;
};
// Any bare word or delimiter token that is not a number, boolean, string or name: "<<", "]",
// "R", "obj", "stream", "null", content operators, ...
struct keyword {
  std::string s;
};
// The end-of-data token (only handed out when the buffer allows end of data).
struct endOfData {};

struct dict;
struct array;
struct stream;
struct objdef;
using dictPtr = std::shared_ptr<const dict>;
using arrayPtr = std::shared_ptr<const array>;
using streamPtr = std::shared_ptr<const stream>;
using objdefPtr = std::shared_ptr<const objdef>;

// One PDF object as parsed; never changed after parsing, so it may be shared freely.
// std::monostate is null; std::string is a (byte) string.
using object = std::variant<std::monostate, bool, int64_t, double, std::string, name, dictPtr, arrayPtr,
                            streamPtr, objptr, objdefPtr, keyword, endOfData>;
// What readToken hands out: a bool, int64_t, double, string, name, keyword or endOfData.
using token = object;

// Keys sorted in byte order; a key written twice keeps the later value.
struct dict {
  std::map<std::string, object, std::less<>> m;
};
struct array {
  std::vector<object> v;
};
// A stream as found: its header, the reference of the indirect object that holds it (zero when
// none) and the source offset of its first data byte.
struct stream {
  dictPtr hdr;
  objptr ptr;
  int64_t offset = 0;
};
struct objdef {
  objptr ptr;
  object obj;
};

bool isEOF(const object& o);
bool isKeyword(const object& o, std::string_view word);
// The keyword's text, or nullptr when o is no keyword.
const std::string* keywordText(const object& o);

// The text form used by Value::String and in error messages: "<nil>", 12, 0.5, "text",
// /Name, <</A 1 /B [1 2]>>, 3 0 R, {3 0 obj}..., <<...>>@offset, EOF.
std::string objfmt(const object& o);
// The name of an object's kind as messages print it ("integer", "dictionary", "keyword", ...).
std::string typeName(const object& o);
// The plain text form of a token in messages: keywords, strings and names as their bytes,
// numbers in decimal.
std::string plainText(const object& o);

// The dictionary of a dict or of a stream's header, else nullptr; the raw (unresolved) entry
// of a dictionary, else nullptr.
const dict* dictOf(const object& o);
const object* dictEntry(const dict* d, std::string_view key);
// The name an entry holds, else empty; the integer it holds, else 0 (absent entries included).
std::string nameOf(const object* o);
int64_t intOr0(const object* o);

// ---- Failures -----------------------------------------------------------------------------

// Raise an error value (unchanged at the open's recovery point).
[[noreturn]] void raise(platform::Error err);
// Raise a formatted message as an error value (the tokenizer's errorf). A limit of the reader's
// that was reached is raised with the kind kTooLarge, so callers can tell it from damage.
[[noreturn]] void errorf(std::string message, platform::ErrorKind kind = platform::ErrorKind::kNone);
// Raise a plain text.
[[noreturn]] void raisePlain(std::string text);

// ---- Byte readers -------------------------------------------------------------------------

// End of data ("EOF", kind "eof") and a short read ("unexpected EOF", kind "unexpected_eof").
platform::Error errEOF();
platform::Error errUnexpectedEOF();
bool isEOFError(const platform::Status& st);

// Reads until n bytes arrived or the source ended; a partial read gives errUnexpectedEOF, no
// bytes at all errEOF.
size_t readFull(ByteReader& r, char* p, size_t n, platform::Status* st);
// A reader over bytes held in memory.
std::unique_ptr<ByteReader> bytesReader(std::string data);

// ---- The tokenizer ------------------------------------------------------------------------

// One reader over one byte source: a cross-reference section, one indirect object, an object
// stream, or a content or CMap stream. Not shared between threads.
class buffer {
 public:
  // `offset` is the source position of the source's first byte. allowObjptr and allowStream
  // start on, allowEOF off.
  buffer(std::unique_ptr<ByteReader> source, int64_t offset);
  buffer(buffer&&) = default;
  buffer& operator=(buffer&&) = default;

  // End of the source is a normal end of data (content streams, CMaps, object streams); when
  // off, running out of data raises "malformed PDF: reading at offset %d: %v".
  bool allowEOF = false;
  // Integers followed by "R" or "obj" form references and definitions.
  bool allowObjptr = true;
  // A dictionary followed by "stream" forms a stream.
  bool allowStream = true;
  // Set once the source has ended (only when allowEOF is on).
  bool eof = false;
  // File key and cipher (strings inside indirect objects are decrypted when key is not empty).
  std::string key;
  bool useAES = false;
  // The indirect object whose definition is being read (zero outside a definition).
  pdf::objptr objPtr;

  // The next byte; a line feed at the end of the data.
  int readByte();
  // Steps back one byte within the current buffer.
  void unreadByte();
  // Refills; false at an allowed end of data; raises on a read error.
  bool reload();
  // The next token (pushed-back tokens first); endOfData at an allowed end.
  token readToken();
  void unreadToken(token t);
  // Source offset of the next unread byte.
  int64_t readOffset() const;
  // Moves forward to a source offset (stays at the end when the data ends first); raises when
  // the target lies before the bytes still in the buffer.
  void seekForward(int64_t target);
  // The next n bytes (fewer at the end of the data) without reading them: the buffer grows to
  // hold them, and they are read from it afterwards.
  std::string_view peek(size_t n);
  // Reads past n of the bytes peek showed.
  void skip(size_t n);
  // The next object (an objdef or objptr where those forms are allowed). Nesting deeper than
  // 1000 levels raises "object nesting exceeds maximum depth 1000".
  object readObject();

  static constexpr int kMaxDepth = 1000;

 private:
  // Reads one more piece of the source onto the end of the buffer; as reload otherwise.
  bool append();
  token readKeyword();
  // Reads the next byte of a word into c; false, with the byte put back, where the word ends
  // (a blank or a delimiter).
  bool readWordByte(int& c);
  std::string readHexString();
  std::string readLiteralString();
  name readName();
  object readArray();
  object readDict();

  std::unique_ptr<ByteReader> r_;
  std::string buf_;
  size_t pos_ = 0;
  int64_t offset_ = 0;
  std::string tmp_;
  std::vector<token> unread_;
  int depth_ = 0;
  // The source ended while peek filled the buffer: eof is set once the buffer is read.
  bool endPending_ = false;
  // Inside the value of a font's Widths or W: an array over the element cap is cut there
  // (its further elements are read and dropped) instead of failing the whole object.
  bool cutLongArrays_ = false;
};

bool isSpace(int c);
bool isDelim(int c);

}  // namespace pdf
