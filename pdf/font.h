// Fonts of a page: how a shown string reads as Unicode text, how it splits into glyph codes,
// and how wide each glyph is. The text comes from one of five decoders chosen from the font's
// Encoding and ToUnicode: none (bytes unchanged), a one-byte code table (PDFDocEncoding,
// WinAnsiEncoding, MacRomanEncoding), a Differences array read through glyph names, UCS-2, or a
// ToUnicode CMap. Widths come from Widths (simple fonts) or DW and W (Type0 fonts).
//
//   pdf::FontMap fonts = page.fontCache();
//   pdf::Font& f = *fonts.at("F1");
//   std::string text = pdf::decodeText(f.Encoder(), raw);   // always valid UTF-8
//   double w = f.Width(code);                                // thousandths of text space
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pdf/page.h"
#include "pdf/read.h"

namespace pdf {

// One glyph of a shown string: its code bytes read as a big-endian number, and its text.
struct decodedGlyph {
  int64_t code = 0;
  std::string text;
};

// Turns the raw bytes of a shown string into text. Only nopEncoder can return bytes that are
// not valid UTF-8; decodeText repairs that.
class TextEncoding {
 public:
  virtual ~TextEncoding() = default;
  virtual std::string Decode(std::string_view raw) const = 0;
  // Appends the glyphs of `raw` in order, at most `max` of them, and returns the bytes they
  // took: one per byte unless the decoder says otherwise (two-byte units for UCS-2, code-space
  // lengths for a CMap). A caller reads a long string a batch at a time this way, so it never
  // holds an object per character of it. Fewer than `max` glyphs for fewer bytes than given
  // means the decoder stops there.
  virtual size_t Glyphs(std::string_view raw, size_t max, std::vector<decodedGlyph>& out) const;
  // True when decodeText of a string is the texts of its glyphs one after another (so a
  // reader that has the glyphs need not decode the string again).
  virtual bool glyphTextsJoin() const { return false; }
};

// The bytes unchanged.
class nopEncoder : public TextEncoding {
 public:
  std::string Decode(std::string_view raw) const override;
};

// Each byte through a 256-entry code-point table.
class byteEncoder : public TextEncoding {
 public:
  explicit byteEncoder(const char32_t* table) : table(table) {}
  std::string Decode(std::string_view raw) const override;
  size_t Glyphs(std::string_view raw, size_t max, std::vector<decodedGlyph>& out) const override;
  bool glyphTextsJoin() const override { return true; }
  const char32_t* table;
};

// A Differences array: a byte named there by a glyph the glyph list knows reads as that glyph;
// every other byte reads through `base` when it is given, else as its own code point (Latin-1).
class dictEncoder : public TextEncoding {
 public:
  // Walks the array once; may raise while its elements are resolved.
  explicit dictEncoder(Value differences, const char32_t* base = nullptr);
  std::string Decode(std::string_view raw) const override;
  size_t Glyphs(std::string_view raw, size_t max, std::vector<decodedGlyph>& out) const override;
  bool glyphTextsJoin() const override { return true; }
  Value v;

 private:
  char32_t map_[256];
};

// Two-byte UTF-16 big-endian units, surrogate pairs combined.
class ucs2Encoder : public TextEncoding {
 public:
  std::string Decode(std::string_view raw) const override;
  size_t Glyphs(std::string_view raw, size_t max, std::vector<decodedGlyph>& out) const override;
};

// UTF-16 big-endian codes of a predefined UTF-16 CMap: like UCS-2, but a surrogate pair is one
// glyph of four bytes.
class utf16Encoder : public ucs2Encoder {
 public:
  size_t Glyphs(std::string_view raw, size_t max, std::vector<decodedGlyph>& out) const override;
};

// True for the names of the predefined CMaps that map Unicode text: "Uni" followed by a
// character collection and "-UCS2-" or "-UTF16-" (UniGB-UCS2-H, UniJIS-UTF16-V, ...).
bool isPredefinedUnicodeCMap(std::string_view name);

// The name of the predefined character map a font's codes go through when this reader leaves
// them undecoded: a composite font whose Encoding names a predefined CMap other than
// Identity-H/V and the Unicode ones (90ms-RKSJ-H, UniJIS-UCS2-HW-H is decoded, EUC-H is not),
// with no ToUnicode stream. Empty for every other font.
std::string undecodedPredefinedCMap(const Value& font);

// One code-space range: codes from low to high, both of the same length.
struct byteRange {
  std::string low, high;
};
struct bfrange {
  std::string lo, hi;
  Value dst;  // a string, or an array of strings
};
struct bfchar {
  std::string orig, repl;  // repl: UTF-16 big-endian
};

// A parsed ToUnicode CMap. Lookups keep the first match in stored order: bfchar, then
// bfrange, then the cid entries; a code in none of them reads through `fallback` (the font's
// own encoding), else U+FFFD. They are indexed by index(), so a lookup costs a hash probe and
// binary searches, however many entries there are.
class cmap : public TextEncoding {
 public:
  std::string Decode(std::string_view raw) const override;
  size_t Glyphs(std::string_view raw, size_t max, std::vector<decodedGlyph>& out) const override;
  bool glyphTextsJoin() const override { return true; }
  // Called once after the CMap program has run, before the first lookup.
  void index();
  // No bfchar, bfrange or cid entry at all.
  bool empty() const {
    const cmap& t = entries();
    return t.bfchar.empty() && t.bfrange.empty() && t.cidranges.empty();
  }

  // When set, the entries are those of `table` (a map read once per document and shared by
  // every font that names its stream) and this record holds only its font's fallback.
  std::shared_ptr<const cmap> table;

  // Reads the codes that no entry holds; with fallbackBytes, also each byte that no code-space
  // range holds (a simple font's one-byte codes).
  std::shared_ptr<const TextEncoding> fallback;
  bool fallbackBytes = false;
  // Every code is one byte whatever the code-space ranges say (a simple font with a named code
  // table, whose map is read only for the text of its codes).
  bool oneByteCodes = false;
  // Where `fallback` is not set: makes it when a code first needs it, once (an embedded font
  // program is read only for a map that leaves codes out). A failure there means no fallback.
  std::function<std::shared_ptr<const TextEncoding>()> makeFallback;

  // The map was cut at its memory budget (readCmap): the entries past that point were not read.
  bool cut = false;
  bool wasCut() const { return entries().cut; }

  std::vector<byteRange> space[4];  // by code length 1 to 4
  std::vector<pdf::bfrange> bfrange;
  std::vector<pdf::bfchar> bfchar;
  // begincidrange / begincidchar entries, which some writers put in a ToUnicode CMap to map
  // codes straight to code points (first + code - lo); consulted after bfchar and bfrange.
  struct cidrange {
    std::string lo, hi;
    int64_t first = 0;
  };
  std::vector<cidrange> cidranges;

  // Codes lo to hi of one length, decided by entry number `entry` of their list.
  struct span {
    uint32_t lo, hi, entry;
  };

 private:
  // The code length at the start of s (1 to 4), or 0 when no code-space range holds it.
  int codeLength(std::string_view s) const;
  // Appends the text of a code (1 to 4 bytes); false, appending nothing, when no entry has it.
  bool appendText(std::string_view code, std::string& out) const;
  // The same for exactly this code, as the entries hold it.
  bool lookup(std::string_view code, std::string& out) const;
  // The text of a code: its entry, else the fallback's, else U+FFFD.
  void appendCode(std::string_view code, std::string& out) const;
  // The text of a byte that no code-space range holds.
  void appendByte(std::string_view b, std::string& out) const;
  // `fallback`, else what makeFallback made; null when neither gives one.
  const TextEncoding* fallbackEncoding() const;
  const cmap& entries() const { return table ? *table : *this; }

  mutable std::once_flag madeFallbackOnce_;
  mutable std::shared_ptr<const TextEncoding> madeFallback_;

  std::unordered_map<uint64_t, std::string> chars_;  // bfchar by length and code, first entry
  // The same for the codes of one and of two bytes, indexed by the code, where they lie close
  // enough together (empty otherwise): a null entry is a code that chars_ lacks.
  std::vector<const std::string*> directChars_[2];
  // The text chars_ holds for a code, or null.
  const std::string* charText(std::string_view code) const;
  std::vector<span> spaceSpans_[4];
  std::vector<span> rangeSpans_[4];
  std::vector<span> cidSpans_[4];
};

// A ToUnicode CMap program run through the interpreter; null when it is rejected (a
// code-space block without its begin operator, an empty range, or low and high of different
// lengths). "missing beginbfchar", "missing beginbfrange" and any failure of the interpreter or
// of the stream are raised.
//
// Each entry is charged for the memory it takes (its record, its code and its destination
// bytes) against the map's budget: kMapFloorBytes and kMapBytesPerStoredByte for each byte of
// the stream as the file stores it, so that the maps of a file, however well their streams
// compress, take memory in proportion to its size. The first entry past the budget ends the
// reading: the map keeps the entries before it and is marked `cut`.
std::shared_ptr<cmap> readCmap(const Value& toUnicode);
inline constexpr int64_t kMapFloorBytes = int64_t{16} << 10;
inline constexpr int64_t kMapBytesPerStoredByte = 128;

// The decoder's text with every byte that does not begin a valid UTF-8 sequence replaced by
// U+FFFD, and no control characters (dropControls).
std::string decodeText(const TextEncoding& enc, std::string_view raw);
// The glyphs of `raw`, their texts without control characters.
std::vector<decodedGlyph> decodeGlyphs(const TextEncoding& enc, std::string_view raw);

// Control characters never reach the text of a page: a carriage return becomes a line feed,
// tab and line feed stay, and every other C0 or C1 control character and DEL is dropped (the
// raw bytes of an unmapped font or a UTF-16 string read as bytes would otherwise bring NULs).
void dropControls(std::string& s);
// The bytes dropControls acts on: a control character other than tab and line feed, DEL, and
// 0xC2 (which may begin U+0080 to U+009F).
inline bool controlByte(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F || c == 0xC2;
}
// Whether dropControls may change s. Inline, so that text without such a byte costs no call.
inline bool mayHoldControls(std::string_view s) {
  for (unsigned char c : s) {
    if (controlByte(c)) return true;
  }
  return false;
}

// A CMap's output for one string stops growing past this many bytes, so that a few long
// replacement texts repeated by a long string cannot exhaust memory.
inline constexpr size_t kMaxDecodedBytes = 20'000'000;

// The decoder used before any font is selected, and for unknown encodings.
const std::shared_ptr<const TextEncoding>& nopEncoding();

// One font resource. Made with only V set; the decoder and the metrics are worked out at first
// use and kept, so every user of a font should hold the same record (a FontMap entry). Working
// them out is guarded, so one record may serve several threads.
class Font {
 public:
  Font() = default;
  explicit Font(Value v) : V(std::move(v)) {}
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  // The BaseFont name as stored (subset prefix included); empty when it is no name.
  std::string BaseFont() const;
  // FirstChar and LastChar; 0 when they are not integers.
  int64_t FirstChar() const;
  int64_t LastChar() const;
  // The Widths array as doubles (non-numbers 0); empty when absent.
  std::vector<double> Widths() const;

  // Fills the widths on the first call; later calls do nothing. Never fails on bad widths.
  void loadMetrics();
  // The width of a code in thousandths of a text-space unit: its entry, else the default
  // width (0 for simple fonts, DW or 1000 for Type0 fonts).
  double Width(int64_t code);
  // The decoder, chosen by getEncoder on the first call and kept. A failure while choosing it
  // (a ToUnicode program that fails) is kept too and raised again at every call.
  const TextEncoding& Encoder();
  const std::shared_ptr<const TextEncoding>& EncoderPtr();
  // The choice of decoder from Encoding and ToUnicode; may raise while a CMap runs.
  std::shared_ptr<const TextEncoding> getEncoder() const;
  // ToUnicode when it is a stream with entries (bytes unchanged when it is rejected), the codes
  // it leaves out read as without it; the identity UCS-2 map when a Type0 font names
  // Identity-H as its ToUnicode; the embedded TrueType program's own Unicode cmap for an
  // Identity-H TrueType font without ToUnicode; else PDFDocEncoding.
  std::shared_ptr<const TextEncoding> charmapEncoding() const;
  // A named code table, read through the font's ToUnicode map for the codes the map covers.
  std::shared_ptr<const TextEncoding> namedTableWithMap(std::shared_ptr<const TextEncoding> table) const;
  // Null when the font is no Identity-mapped CIDFontType2 with a usable embedded cmap.
  std::shared_ptr<const TextEncoding> embeddedGlyphEncoding() const;

  Value V;
  std::shared_ptr<const TextEncoding> enc;
  std::unordered_map<int64_t, double> metrics;
  double defaultWidth = 0;
  bool composite = false;

 private:
  void fillMetrics();

  // W entries whose span is too large to list code by code, with their order among all entries
  // so that a later entry still wins.
  struct widthRange {
    int64_t lo, hi;
    double w;
    uint64_t seq;
  };
  std::vector<widthRange> ranges_;
  std::unordered_map<int64_t, uint64_t> seq_;  // order of each code's entry in `metrics`
  // Without ranges, the width of every code from 0 to its size - 1, as Width answers it: a
  // glyph's width is then one index, not a hash look-up. Made with the metrics, when their
  // codes lie close enough together (empty otherwise).
  std::vector<double> dense_;
  void fillDense();

  std::mutex mu_;                          // guards the first filling of enc and the metrics
  std::atomic<bool> encReady_{false};      // enc (or encFailure_) is final
  std::atomic<bool> metricsReady_{false};  // the metrics are final
  std::exception_ptr encFailure_;
};

// One Font record per key of the resources' Font dictionary. A font that is an indirect object
// gets the record of its document's FontStore, so that it is set up once per document however
// many pages and forms name it; a font dictionary written in place gets a fresh record.
FontMap fontsOf(const Value& resources);

// The font records of one document, by the object number and generation of their font
// dictionary. A font dictionary reads the same wherever it is named, so sharing its record
// changes nothing but the work done. Safe for concurrent use; holds at most kMaxStoredFonts
// records (past that it starts afresh, and records already handed out live on).
class FontStore {
 public:
  // The record of the font object `ref`; null when there is none yet.
  std::shared_ptr<Font> find(objptr ref);
  // The record of the font object `ref`, made over `font` when new.
  std::shared_ptr<Font> record(objptr ref, const Value& font);
  // The ToUnicode map of stream `toUnicode` as readCmap reads it, read once per document
  // however many font objects name it; a failure while reading it is kept and raised again at
  // every call. Each call gets a record of its own over the shared entries (its font sets the
  // fallback); null when the map is rejected.
  std::shared_ptr<cmap> toUnicode(const Value& toUnicode);

 private:
  struct sharedMap {
    std::once_flag once;
    std::shared_ptr<const cmap> m;
    std::exception_ptr failure;
  };
  std::mutex mu_;
  std::map<std::pair<uint32_t, uint16_t>, std::shared_ptr<Font>> fonts_;
  std::map<std::pair<uint32_t, uint16_t>, std::shared_ptr<sharedMap>> maps_;
};
inline constexpr size_t kMaxStoredFonts = 4096;

}  // namespace pdf
