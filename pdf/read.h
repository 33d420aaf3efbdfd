// The PDF document reader: open a file (classic or stream cross-references with their /Prev
// chains, object streams, the standard security handler with the empty password) and read its
// objects through `Value`, whose accessors never fail on a value of the wrong kind.
//
//   auto r = pdf::Open(path);                     // Result<std::unique_ptr<pdf::Reader>>
//   if (!r) { if (pdf::IsInvalidPassword(r.error())) ...locked... }
//   pdf::Value root = (*r)->Trailer().Key("Root");
//   int64_t n = (*r)->NumPage();                  // see pdf/page.h for pages
//
// Key and Index may read and parse the file and so may raise a pdf::Failure (pdf/lex.h) on a
// damaged object; the callers' recovery points catch it. Everything else here never throws.
// Object streams are decoded once per document and the page tree is walked once; a Reader may
// be read by several threads at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/error.h"
#include "pdf/lex.h"
// The objects a Value holds. They and the tokenizer are the reader's own (other folders read
// objects through Value's accessors), but a Value carries one by value.
#include "pdf/syntax.h"

namespace pdf {

class Reader;
class xrefTable;    // pdf/xref.h
class objStmCache;  // pdf/objstm.h
class pageIndex;    // pdf/pagetree.h
class FontStore;    // pdf/font.h
class docBudget;    // pdf/docbudget.h
struct Page;        // pdf/page.h
struct Outline;     // pdf/page.h
struct Text;        // pdf/content.h (positioned glyph)

// The stored bytes sought through for "endstream" when a stream's Length cannot be trusted.
inline constexpr int64_t kMaxEndstreamScan = int64_t{64} << 20;

// The kind of a Value. Any other data (a reference, a keyword) reads as KindNull.
enum ValueKind {
  KindNull = 0,
  KindBool = 1,
  KindInteger = 2,
  KindReal = 3,
  KindString = 4,
  KindName = 5,
  KindDict = 6,
  KindArray = 7,
  KindStream = 8,
};

// What ends a stream's stored data when its Length cannot be trusted (see Value::LengthRepair).
enum class streamEndWord { endstream, endobj, nextObject, fileEnd };
// Where a stream's stored data ends: `how` is 0 when its Length holds, 1 when it had no usable
// Length, 2 when "endstream" does not follow where it points; `word` is what ended it then.
struct storedEnd {
  int64_t length = 0;
  int how = 0;
  streamEndWord word = streamEndWord::endstream;
};

// A PDF object read from a document, passed by value. References inside are followed only when
// Key or Index reaches them. The Reader it came from must outlive it.
class Value {
 public:
  Value() = default;
  // A value over `data`: `r` resolves references inside it (may be null for values that never
  // hold references, such as content-stream operands); `ptr` is the indirect object it is or
  // lies inside.
  Value(const pdf::Reader* r, objptr ptr, object data) : r_(r), ptr_(ptr), data_(std::move(data)) {}

  // True when the value has no data (null, or absent).
  bool IsNull() const;
  ValueKind Kind() const;
  // The boolean, else false.
  bool Bool() const;
  // The integer, else 0 (a real is not converted).
  int64_t Int64() const;
  // The real, or an integer converted; else 0.
  double Float64() const;
  // A string's bytes as stored (decrypted), else empty.
  std::string RawString() const;
  // A string decoded to UTF-8: UTF-16 after an FE FF marker, else PDFDocEncoding, else the raw
  // bytes; empty for other kinds.
  std::string Text() const;
  // A string of even, non-zero length as UTF-16 big-endian (no marker removed), else empty.
  std::string TextFromUTF16() const;
  // A name without its slash, else empty.
  std::string Name() const;
  // The entry of a dictionary (or of a stream's header), references resolved; else null.
  Value Key(std::string_view key) const;
  // The keys of a dictionary or stream header in byte order; else empty.
  std::vector<std::string> Keys() const;
  // Element i of an array (0 <= i < Len), resolved; else null.
  Value Index(int i) const;
  // The number of elements of an array, else 0.
  int Len() const;
  // The text form (objfmt) of the data.
  std::string String() const;

  // The decoded data of a stream (decrypted, filters applied), read lazily. A value that is not
  // a stream gives a reader whose every read fails with "stream not present". Raises a Failure
  // while setting the filter chain up ("unknown filter X", "pred", a bad zlib header, ...).
  std::unique_ptr<ByteReader> Reader() const;
  // A stream's bytes decrypted but not filtered, with *err set on failure. limit <= 0 means no
  // cap; a Length above the limit fails with "stream is %d bytes, over the %d limit" before
  // anything is read; a Length of 0 or less gives no bytes. A read that fails or ends early
  // (the file ends before Length bytes: "unexpected EOF") returns the bytes read so far together
  // with its error. Not a stream: "stream not present". Never throws.
  std::string RawBytes(int64_t limit, platform::Status* err) const;
  // Where a stream's stored data ends is its Length, when that is an integer and "endstream"
  // follows there after white space; a Length whose data itself ends with "endstream" ends
  // before that word. Otherwise the data runs up to the first "endstream" after its start (the
  // line end before it left out), sought through at most kMaxEndstreamScan bytes and never past
  // the object's "endobj" or the next object's header: when one of those (or the end of the
  // file) comes first, a usable Length stands, unless it is an "endobj" that lies past the
  // Length with more than white space between (a Length too short), and without a usable Length
  // the data runs up to it. The search is made once per stream of a document. Empty when the Length holds (or
  // no end is found, when the Length stands as it is); otherwise the plain words a user reads of what was
  // done, after the stream's name: "had a wrong length; it was read up to its end marker" (endstream), or
  // "had no usable length; ..." (none, or not an integer), each "up to the end of its object" (endobj), "up
  // to the next object" or "to the end of the file".
  std::string LengthRepair() const;
  // The length of a stream's stored bytes as its data is read: its Length, or up to where its
  // end was found (see LengthRepair); 0 for a value that is no stream.
  int64_t StoredLength() const;
  // Whether the stored data's end was guessed (the end of its object, the next object or the end
  // of the file) rather than found at its end marker.
  bool LengthEndGuessed() const;

  // The document the value came from (null for free-standing values), its reference and data.
  const pdf::Reader* reader() const { return r_; }
  objptr ptr() const { return ptr_; }
  const object& data() const { return data_; }

 private:
  // The stored bytes of stream `s`, decrypted when the document has a key, with *length its
  // Length; nullptr when the Length is 0.
  std::unique_ptr<ByteReader> storedData(const stream& s, int64_t* length) const;
  // The length of stream `s`'s stored data (see LengthRepair and storedEnd).
  storedEnd storedLength(const stream& s) const;

  const pdf::Reader* r_ = nullptr;
  objptr ptr_;
  object data_;
};

// A random-access byte source (a file or bytes in memory). ReadAt reads at most n bytes at
// `off`; a short count comes with an error (errEOF past the end). Safe for concurrent use.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual size_t ReadAt(char* p, size_t n, int64_t off, platform::Status* st) const = 0;
};
std::shared_ptr<const ReaderAt> bytesReaderAt(std::string data);

// Asked for one more password to try; the empty string ends the asking.
using PasswordSource = std::function<std::string()>;

// One open document. Built by Open / NewReader and read-only afterwards; values hold a pointer
// to it, so it must not move (it lives behind a unique_ptr).
class Reader {
 public:
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The trailer dictionary (of the newest table, or the newest cross-reference stream's own
  // dictionary) as a Value.
  Value Trailer() const;
  // The page count as written in the page tree root's Count (0 when missing), at most kMaxPages.
  // pdf/page.h.
  int64_t NumPage() const;
  // Page n counting from 1, or the null page. pdf/page.h.
  pdf::Page Page(int64_t n) const;
  // What the page lookups so far passed over in the page tree (a node that lists itself among
  // its kids), one warning each. pdf/page.h.
  std::vector<std::string> PageTreeWarnings() const;
  // The outline (bookmarks) tree. pdf/page.h.
  pdf::Outline Outline() const;
  // What the open had to make do with, one plain sentence each: a linearized file cut short
  // ("this PDF ends early (perhaps an unfinished download): ...").
  const std::vector<std::string>& OpenWarnings() const { return openWarnings_; }
  // True when the file is shorter than it says (a download cut short) and was read from the
  // objects that are there: pages past the cut are missing, not empty.
  bool EndsEarly() const { return endsEarly_; }

  // The plain text of every page, one after another, each page decoded with its own fonts; stops
  // at the first page that fails; capped at 20,000,000 bytes (pdf/plaintext.cpp).
  platform::Result<std::string> GetPlainText() const;
  // The positioned glyphs of every page merged into runs (pdf/plaintext.cpp). Calls Page::Content
  // for every page and has no recovery point of its own, so it may raise a pdf::Failure.
  std::vector<pdf::Text> GetStyledTexts() const;

  // The font records of this document, made on first use and shared by every page and pass
  // that reads it (pdf/font.cpp).
  FontStore& fontStore() const;
  // What the document may still cost over all its pages, and the shared streams that failed
  // (pdf/docbudget.h; the reader's own).
  docBudget& budget() const { return *budget_; }

  ~Reader();

 private:
  Reader();
  friend struct ReaderBuilder;  // the open (pdf/read.cpp)
  friend class Value;           // resolves references and reads stream data
  friend struct Page;           // takes the Pages nodes of its Parent chain from the page index

  // A reference replaced by the object it names (null when the table does not vouch for it); a
  // direct object wrapped with `parent` as its reference. Raises on a damaged object.
  Value resolve(objptr parent, const object& x) const;
  // Object `p`, found in object stream `streamNum` or along its Extends chain.
  object objectInStream(objptr parent, objptr p, uint32_t streamNum) const;
  // Lists the members of the object streams among `found` (objects found by their headers) in
  // the table's empty slots; used while a cut file is opened.
  void addObjectStreamMembers(const std::vector<objptr>& found);

  // The byte source and its size; the decryption state (empty key when not encrypted).
  const ReaderAt& source() const { return *f_; }
  int64_t size() const { return end_; }
  const std::string& key() const { return key_; }
  bool useAES() const { return useAES_; }
  // False when the encryption dictionary leaves metadata streams in the clear.
  bool encryptMetadata() const { return encryptMetadata_; }

  std::shared_ptr<const ReaderAt> f_;
  int64_t end_ = 0;
  std::unique_ptr<xrefTable> xref_;
  // Decoded object streams and the page tree as far as lookups walked it: filled as the
  // document is read, each safe for concurrent readers.
  std::unique_ptr<objStmCache> objStms_;
  std::unique_ptr<pageIndex> pages_;
  std::unique_ptr<docBudget> budget_;
  dictPtr trailer_;
  objptr trailerptr_;
  std::string key_;
  bool useAES_ = false;
  bool encryptMetadata_ = true;
  bool endsEarly_ = false;
  std::vector<std::string> openWarnings_;

  // Where the streams whose Length could not be trusted were found to end, by the offset of
  // their data (see Value::LengthRepair).
  mutable std::mutex streamEndsMu_;
  mutable std::unordered_map<int64_t, storedEnd> streamEnds_;

  mutable std::once_flag fontStoreOnce_;
  mutable std::shared_ptr<FontStore> fontStore_;
};

// Opens the file read-only and reads it as NewReader does. The Reader keeps the file open until
// it is destroyed.
platform::Result<std::unique_ptr<Reader>> Open(const std::string& path);
// Reads a document from a byte source of `size` bytes with the empty password.
platform::Result<std::unique_ptr<Reader>> NewReader(std::shared_ptr<const ReaderAt> source, int64_t size);
// The same, asking `passwords` (when set) for more passwords after the empty one fails.
platform::Result<std::unique_ptr<Reader>> NewReaderEncrypted(std::shared_ptr<const ReaderAt> source,
                                                             int64_t size, PasswordSource passwords);
// A document held in memory.
platform::Result<std::unique_ptr<Reader>> NewReaderFromBytes(std::string data);

// The wrong-password error: "encrypted PDF: invalid password", kind "pdf_invalid_password".
const platform::Error& errWrongPassword();
// True when the error, or any error it wraps, is the wrong-password error.
bool IsInvalidPassword(const platform::Error& e);
inline constexpr platform::ErrorKind kInvalidPasswordKind = platform::ErrorKind::kPDFInvalidPassword;
// True when the file is encrypted by a security handler, version or revision this reader does
// not implement ("unsupported PDF: encryption ..."): it is locked, whatever the password.
bool IsLockUnsupported(const platform::Error& e);
inline constexpr platform::ErrorKind kLockUnsupportedKind = platform::ErrorKind::kPDFLockUnsupported;
// True when no cross-reference section stands where startxref points ("malformed PDF:
// cross-reference table not found: ..."): a copy with the offset corrected may open.
bool IsXrefNotFound(const platform::Error& e);
inline constexpr platform::ErrorKind kXrefNotFoundKind = platform::ErrorKind::kPDFXrefNotFound;

}  // namespace pdf
