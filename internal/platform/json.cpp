#include "internal/platform/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "internal/platform/strfmt.h"
#include "internal/platform/unicode.h"

namespace platform::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Appends a member whose key is known to be new, without the linear search of operator[].
void AppendMember(Value& obj, std::string key, Value v) {
  // The object is reached as its underlying container so emplace_back appends directly; nothing
  // checks the key, so a key already present would appear twice.
  auto& members = static_cast<Value::object_t::Container&>(obj.get_ref<Value::object_t&>());
  members.emplace_back(std::move(key), std::move(v));
}

// Bytes written as they are inside a string: printable ASCII but for the quote, the backslash
// and the three HTML-sensitive characters, plus DEL.
bool HTMLSafe(unsigned char c) {
  if (c < 0x20 || c >= 0x80) return false;
  return c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// The escaped characters of a string, without its quotes.
void WriteStringBody(std::string& out, std::string_view s) {
  // start marks the first byte not yet copied; bytes that need no escape are copied as one run
  // when an escape or the end is reached.
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (HTMLSafe(c)) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    size_t n;
    char32_t r = unicode::DecodeRune(s, i, &n);
    // A result of 0xFFFD with length 1 is taken as a byte DecodeRune could not read; a U+FFFD
    // really in the text is three bytes long and is copied as it is.
    if (r == 0xFFFD && n == 1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s, start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    // Any other character stays in the pending run and is copied raw.
    i += n;
  }
  out.append(s, start, std::string::npos);
}

void WriteString(std::string& out, std::string_view s) {
  out.push_back('"');
  WriteStringBody(out, s);
  out.push_back('"');
}

void WriteFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    // No JSON form exists; null keeps the document readable.
    out += "null";
    return;
  }
  double a = std::fabs(f);
  char form = 'f';
  // Zero and magnitudes from 1e-6 up to below 1e21 use fixed form; smaller or larger values use
  // exponent form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) form = 'e';
  std::string s = FormatFloat(f, form);
  if (form == 'e') {
    size_t n = s.size();
    // "1e-07" -> "1e-7"
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  out += s;
}

void WriteBase64(std::string& out, const std::vector<std::uint8_t>& b) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.push_back('"');
  size_t i = 0;
  // Each full group of three bytes fills 24 bits split into four 6-bit indexes: "Man" (0x4D 0x61
  // 0x6E) gives 19, 22, 5, 46, which is "TWFu".
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  // One byte left over gives two characters and "==", two give three characters and "="; an empty
  // vector gives "".
  if (i + 1 == b.size()) {
    uint32_t v = uint32_t(b[i]) << 16;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out += "==";
  } else if (i + 2 == b.size()) {
    uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8);
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back('=');
  }
  out.push_back('"');
}

void Newline(std::string& out, bool indent, int depth) {
  if (!indent) return;
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void WriteValue(std::string& out, const Value& v, bool indent, int depth) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<Value::number_integer_t>());
      return;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<Value::number_unsigned_t>());
      return;
    case Value::value_t::number_float:
      WriteFloat(out, v.get<double>());
      return;
    case Value::value_t::string:
      WriteString(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::binary:
      WriteBase64(out, v.get_binary());
      return;
    case Value::value_t::array: {
      // Empty containers are written as "[]" or "{}" on one line even when indenting.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        Newline(out, indent, depth + 1);
        WriteValue(out, e, indent, depth + 1);
      }
      Newline(out, indent, depth);
      out.push_back(']');
      return;
    }
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      // Members come out in the Value's own order; objects from Parse are already in key order.
      for (const auto& [key, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        Newline(out, indent, depth + 1);
        WriteString(out, key);
        out.push_back(':');
        if (indent) out.push_back(' ');
        WriteValue(out, e, indent, depth + 1);
      }
      Newline(out, indent, depth);
      out.push_back('}');
      return;
    }
  }
  out += "null";
}

// ---- reading ----

constexpr int kMaxDepth = 10000;

// Both quote characters get fixed spellings; any other byte is made into the character of that
// number, passed to Quote, and the first and last characters of Quote's result are swapped for
// single quotes.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s;
  unicode::AppendRune(s, c);  // the byte as the character of that number, so a stray byte shows
  std::string q = Quote(s);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Value> Run() {
    Value v;
    SkipSpace();
    // Syntax is checked first, then bytes after the value, and only then an out-of-range number,
    // so "[1e400" reports the missing end rather than the number.
    if (!ParseValue(&v, 0)) {
      // A text cut short is still not JSON; its cause says the input ended inside a value.
      if (endedEarly_) return Error(err_, ErrorKind::kJSONSyntax, Error(err_, ErrorKind::kUnexpectedEOF));
      return Error(err_, ErrorKind::kJSONSyntax);
    }
    SkipSpace();
    // Anything but whitespace after the value fails, so "1 2" is an error at the '2'.
    if (pos_ < s_.size()) {
      return Error("invalid character " + QuoteChar(Byte()) + " after top-level value",
                   ErrorKind::kJSONSyntax);
    }
    if (!numErr_.empty()) return Error(numErr_, ErrorKind::kJSONValue);
    return v;
  }

 private:
  unsigned char Byte() const { return static_cast<unsigned char>(s_[pos_]); }
  bool AtEnd() const { return pos_ >= s_.size(); }

  void SkipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      // Only the four JSON whitespace bytes are skipped; a form feed here is a syntax error.
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
      ++pos_;
    }
  }

  bool Fail(std::string_view context) {
    // Failing at the end of the text sets endedEarly_, which makes Run add the unexpected-EOF
    // cause.
    if (AtEnd()) {
      err_ = "unexpected end of JSON input";
      endedEarly_ = true;
    } else {
      err_ = "invalid character " + QuoteChar(Byte()) + " " + std::string(context);
    }
    return false;
  }

  bool ParseValue(Value* out, int depth) {
    // Only objects and arrays raise the depth, so a scalar never counts as a level.
    if (AtEnd()) return Fail("");
    unsigned char c = Byte();
    switch (c) {
      case '{':
        return ParseObject(out, depth + 1);
      case '[':
        return ParseArray(out, depth + 1);
      case '"': {
        std::string s;
        if (!ParseString(&s)) return false;
        *out = std::move(s);
        return true;
      }
      // The value is set before the word is checked; on failure only the false return matters and
      // the value is dropped.
      case 't':
        *out = true;
        return Literal("true");
      case 'f':
        *out = false;
        return Literal("false");
      case 'n':
        *out = nullptr;
        return Literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(out);
        return Fail("looking for beginning of value");
    }
  }

  // "tru" fails as unexpected end, and "trux" fails at the 'x' while expecting 'e'.
  bool Literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (AtEnd()) return Fail("");
      if (s_[pos_] != word[i]) {
        return Fail("in literal " + std::string(word) + " (expecting " + QuoteChar(word[i]) + ")");
      }
    }
    return true;
  }

  bool Digit() const { return !AtEnd() && Byte() >= '0' && Byte() <= '9'; }

  bool ParseNumber(Value* out) {
    size_t start = pos_;
    // ParseValue only calls this on '-' or a digit, so s_[pos_] exists here; after a '-' a digit
    // has just been checked.
    if (s_[pos_] == '-') {
      ++pos_;
      if (!Digit()) return Fail("in numeric literal");
    }
    // A leading 0 ends the integer part, so "01" reads as 0 and the '1' then fails as a stray
    // character.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (Digit()) ++pos_;
    }
    if (!AtEnd() && s_[pos_] == '.') {
      ++pos_;
      if (!Digit()) return Fail("after decimal point in numeric literal");
      while (Digit()) ++pos_;
    }
    if (!AtEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!AtEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!Digit()) return Fail("in exponent of numeric literal");
      while (Digit()) ++pos_;
    }
    std::string_view text = s_.substr(start, pos_ - start);
    double d = 0;
    // The text has already passed the JSON number grammar, so only a range error is checked.
    auto res = std::from_chars(text.data(), text.data() + text.size(), d);
    if (res.ec == std::errc::result_out_of_range) {
      // A value too large for a double is a type error, reported after the syntax check.
      if (numErr_.empty()) {
        // Only the first out-of-range number is reported; parsing goes on with 0 in its place.
        numErr_ = "json: number " + std::string(text) + " is out of range";
      }
      d = 0;
    }
    *out = d;
    return true;
  }

  static int HexVal(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; -1 with the error set when they are not there.
  long Hex4() {
    long v = 0;
    // pos_ moves with each digit, so on success it stands just after the fourth.
    for (int k = 0; k < 4; ++k, ++pos_) {
      if (AtEnd()) {
        Fail("");
        return -1;
      }
      int h = HexVal(Byte());
      if (h < 0) {
        Fail("in \\u hexadecimal character escape");
        return -1;
      }
      v = v * 16 + h;
    }
    return v;
  }

  bool ParseString(std::string* out) {
    // On success pos_ ends just past the closing quote, with escapes decoded into out.
    ++pos_;  // opening quote
    while (true) {
      if (AtEnd()) return Fail("");
      unsigned char c = Byte();
      if (c == '"') {
        ++pos_;
        return true;
      }
      // A raw control byte inside a string is an error; it must be written as an escape.
      if (c < 0x20) return Fail("in string literal");
      if (c == '\\') {
        ++pos_;
        if (AtEnd()) return Fail("");
        char e = s_[pos_];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            out->push_back(e);
            ++pos_;
            break;
          case 'b':
            out->push_back('\b');
            ++pos_;
            break;
          case 'f':
            out->push_back('\f');
            ++pos_;
            break;
          case 'n':
            out->push_back('\n');
            ++pos_;
            break;
          case 'r':
            out->push_back('\r');
            ++pos_;
            break;
          case 't':
            out->push_back('\t');
            ++pos_;
            break;
          case 'u': {
            ++pos_;
            long r = Hex4();
            if (r < 0) return false;
            if (r >= 0xD800 && r < 0xDC00) {
              // A high surrogate pairs with a directly following "\uDC00".."\uDFFF".
              if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                size_t save = pos_;
                pos_ += 2;
                long lo = Hex4();
                // A broken second escape fails the whole parse rather than falling back to U+FFFD.
                if (lo < 0) return false;
                if (lo >= 0xDC00 && lo < 0xE000) {
                  unicode::AppendRune(*out,
                                      static_cast<char32_t>(0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00)));
                  break;
                }
                // When the next escape is not a low surrogate, pos_ goes back so it is read on its
                // own, and the high surrogate alone becomes U+FFFD.
                pos_ = save;
              }
              unicode::AppendRune(*out, 0xFFFD);
              break;
            }
            unicode::AppendRune(*out, static_cast<char32_t>(r));  // lone low surrogates become U+FFFD
            break;
          }
          default:
            return Fail("in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        out->push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      size_t n;
      char32_t r = unicode::DecodeRune(s_, pos_, &n);
      // A byte DecodeRune cannot read is replaced by the fixed three-byte sequence below, one per
      // bad byte; valid characters are copied unchanged.
      if (r == 0xFFFD && n == 1) {
        *out += "\xEF\xBF\xBD";
      } else {
        out->append(s_.substr(pos_, n));
      }
      pos_ += n;
    }
  }

  bool ParseArray(Value* out, int depth) {
    // err_ is set directly, not through Fail, so endedEarly_ stays false; the top container is at
    // depth 1, so 10000 nested containers parse and the 10001st fails.
    if (depth > kMaxDepth) {
      err_ = "exceeded max depth";
      return false;
    }
    ++pos_;
    *out = Value::array();
    SkipSpace();
    if (!AtEnd() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      Value e;
      // A trailing comma fails here: in "[1,]" the ']' is not the start of a value.
      if (!ParseValue(&e, depth)) return false;
      out->push_back(std::move(e));
      SkipSpace();
      if (AtEnd()) return Fail("");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return Fail("after array element");
    }
  }

  bool ParseObject(Value* out, int depth) {
    if (depth > kMaxDepth) {
      err_ = "exceeded max depth";
      return false;
    }
    ++pos_;
    // Objects read into maps: the last of duplicate keys wins, and members are kept in key order.
    std::map<std::string, Value> members;
    SkipSpace();
    if (!AtEnd() && s_[pos_] == '}') {
      ++pos_;
      *out = Value::object();
      return true;
    }
    while (true) {
      SkipSpace();
      if (AtEnd()) return Fail("");
      // Keys must be strings; a bare word or number as a key fails here.
      if (s_[pos_] != '"') return Fail("looking for beginning of object key string");
      std::string key;
      if (!ParseString(&key)) return false;
      SkipSpace();
      if (AtEnd()) return Fail("");
      if (s_[pos_] != ':') return Fail("after object key");
      ++pos_;
      SkipSpace();
      Value e;
      if (!ParseValue(&e, depth)) return false;
      // A repeated key overwrites the earlier value, and std::map keeps keys in byte order.
      members[std::move(key)] = std::move(e);
      SkipSpace();
      if (AtEnd()) return Fail("");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        break;
      }
      return Fail("after object key:value pair");
    }
    *out = Value::object();
    // The map's keys are unique and sorted, so members are appended without a lookup; each key is
    // copied because map keys are const.
    for (auto& [k, e] : members) AppendMember(*out, k, std::move(e));
    return true;
  }

  // A view of the caller's text, which must stay alive while Run works; Parse builds and runs the
  // Parser in one expression.
  std::string_view s_;
  size_t pos_ = 0;
  std::string err_;
  bool endedEarly_ = false;  // the fault is the end of the text
  // The first out-of-range number's message, reported only when the text is otherwise valid JSON.
  std::string numErr_;
};

}  // namespace

// Compact form with no spaces and no trailing newline; Encode adds the newline.
std::string Marshal(const Value& v) {
  std::string out;
  WriteValue(out, v, false, 0);
  return out;
}

std::string MarshalIndent(const Value& v) {
  std::string out;
  WriteValue(out, v, true, 0);
  return out;
}

// Nested lines are indented as if the value sat at depth; the first line gets no indent, so the
// caller writes what comes before it.
void AppendIndented(std::string& out, const Value& v, int depth) { WriteValue(out, v, true, depth); }

void AppendString(std::string& out, std::string_view s) { WriteString(out, s); }

void AppendStringInPieces(std::string& out, std::string_view s, size_t piece,
                          const std::function<void(std::string&)>& flush) {
  out.push_back('"');
  // A piece of at least four bytes always holds a whole UTF-8 character, so backing up to a
  // character's first byte stays above zero for valid text.
  piece = std::max<size_t>(piece, 4);
  // Each full piece is escaped and handed to flush; with piece 4 and "ab€c" the cut backs up from
  // 4 to 2, writing "ab", and the last four bytes go out below without flush.
  while (s.size() > piece) {
    // Cut before a byte that starts a character: a character's bytes are never split, so
    // every piece is escaped as the whole string would be.
    size_t cut = piece;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    if (cut == 0) cut = piece;  // only continuation bytes: each is escaped alone anyway
    WriteStringBody(out, s.substr(0, cut));
    flush(out);
    s.remove_prefix(cut);
  }
  WriteStringBody(out, s);
  out.push_back('"');
}

void AppendIndentedWith(std::string& out, const Value& obj, int depth,
                        const std::function<bool(std::string&, std::string_view, int)>& member) {
  // Anything but a non-empty object is written as WriteValue would.
  if (!obj.is_object() || obj.empty()) {
    WriteValue(out, obj, true, depth);
    return;
  }
  // WriteValue's framing of an object, each member offered to the caller first.
  out.push_back('{');
  bool first = true;
  for (const auto& [k, e] : obj.items()) {
    if (!first) out.push_back(',');
    first = false;
    Newline(out, true, depth + 1);
    WriteString(out, k);
    out += ": ";
    // The key and ": " are already in out; the callback writes the value itself and returns true,
    // or returns false to have the stored value written.
    if (!member(out, k, depth + 1)) WriteValue(out, e, true, depth + 1);
  }
  Newline(out, true, depth);
  out.push_back('}');
}

void AppendIndentedList(std::string& out, size_t n, int depth,
                        const std::function<void(std::string&, size_t, int)>& element) {
  if (n == 0) {
    out += "[]";
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(',');
    Newline(out, true, depth + 1);
    // The callback writes element i at the given depth; this function adds only brackets, commas
    // and line breaks.
    element(out, i, depth + 1);
  }
  Newline(out, true, depth);
  out.push_back(']');
}

std::string Encode(const Value& v, bool indent) {
  std::string out;
  WriteValue(out, v, indent, 0);
  out.push_back('\n');
  return out;
}

// Rebuilds an nlohmann::json, whose std::map keeps keys sorted, as a Value, appending members in
// that order without lookups; any other type becomes null.
Value FromSorted(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      Value o = Value::object();
      for (const auto& [k, e] : v.items()) AppendMember(o, k, FromSorted(e));
      return o;
    }
    case nlohmann::json::value_t::array: {
      Value a = Value::array();
      for (const auto& e : v) a.push_back(FromSorted(e));
      return a;
    }
    case nlohmann::json::value_t::null:
      return nullptr;
    case nlohmann::json::value_t::boolean:
      return v.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return v.get<nlohmann::json::number_integer_t>();
    case nlohmann::json::value_t::number_unsigned:
      return v.get<nlohmann::json::number_unsigned_t>();
    case nlohmann::json::value_t::number_float:
      return v.get<double>();
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::binary:
      return Value::binary(v.get_binary());
    default:
      return nullptr;
  }
}

// Rebuilds each object with members sorted by key bytes, recursing into arrays and every member
// value; other values stay as they are.
void SortKeys(Value& v) {
  if (v.is_array()) {
    for (auto& e : v) SortKeys(e);
    return;
  }
  if (!v.is_object()) return;
  std::vector<std::pair<std::string, Value>> items;
  items.reserve(v.size());
  for (auto& [k, e] : v.items()) {
    items.emplace_back(k, std::move(e));
  }
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Value o = Value::object();
  for (auto& [k, e] : items) {
    SortKeys(e);
    AppendMember(o, std::move(k), std::move(e));
  }
  v = std::move(o);
}

// Null, false, zero, an empty string and an empty container or binary all count as empty.
bool IsEmpty(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return true;
    case Value::value_t::boolean:
      return !v.get<bool>();
    case Value::value_t::number_integer:
      return v.get<Value::number_integer_t>() == 0;
    case Value::value_t::number_unsigned:
      return v.get<Value::number_unsigned_t>() == 0;
    case Value::value_t::number_float:
      return v.get<double>() == 0;
    case Value::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object:
      return v.empty();
    case Value::value_t::binary:
      return v.get_binary().empty();
  }
  return false;
}

void PutOmitEmpty(Value& obj, const std::string& key, Value v) {
  // So PutOmitEmpty(obj, "n", 0) or with false adds nothing; such values cannot be stored through
  // it.
  if (IsEmpty(v)) return;
  obj[key] = std::move(v);
}

Result<Value> Parse(std::string_view text) { return Parser(text).Run(); }

// An exact key match wins over a case-insensitive one; among several case-insensitive matches the
// first in member order wins. Anything but an object gives null.
const Value* Field(const Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  for (const auto& [k, e] : obj.items()) {
    if (k == name) return &e;
  }
  for (const auto& [k, e] : obj.items()) {
    if (unicode::EqualFold(k, name)) return &e;
  }
  return nullptr;
}

std::string StringField(const Value& obj, std::string_view name) {
  const Value* f = Field(obj, name);
  // A missing field and a non-string one both give "", the same as a field holding "".
  if (f == nullptr || !f->is_string()) return {};
  return f->get<std::string>();
}

}  // namespace platform::json
