// Opening with repair, the startxref repair, the byte-search diagnosis, the literal-string
// salvage and the pdf_diagnose tool.
#include "internal/tools/extract/pdfrepair.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <unordered_set>

#include "internal/platform/strings.h"
#include "internal/platform/unicode.h"

namespace tools::extract {

namespace {

// RE2's \s: the white space of `startxref\s+(\d+)`.
bool isRegexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
// The digit run of a `startxref\s+(\d+)` match whose keyword starts at `at`, or false. A keyword
// cannot overlap another, so the matches of the pattern are exactly the keywords that pass this.
bool startXRefDigitsAt(std::string_view data, size_t at, std::string_view* digits) {
  size_t i = at + 9;
  size_t spaces = i;
  while (i < data.size() && isRegexSpace(data[i])) i++;
  if (i == spaces) return false;
  size_t start = i;
  while (i < data.size() && platform::IsASCIIDigit(data[i])) i++;
  if (i == start) return false;
  *digits = data.substr(start, i - start);
  return true;
}

// The first (or last) match of `startxref\s+(\d+)`: its digit run, or false when none.
bool findStartXRef(std::string_view data, bool last, std::string_view* digits) {
  if (last) {
    for (size_t at = data.rfind("startxref"); at != std::string_view::npos;) {
      if (startXRefDigitsAt(data, at, digits)) return true;
      if (at == 0) break;
      at = data.rfind("startxref", at - 1);
    }
    return false;
  }
  for (size_t at = data.find("startxref"); at != std::string_view::npos;
       at = data.find("startxref", at + 9)) {
    if (startXRefDigitsAt(data, at, digits)) return true;
  }
  return false;
}

// A digit run as a signed 64-bit number; false when it does not fit.
bool parseInt64(std::string_view digits, int64_t* out) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
  *out = v;
  return true;
}

bool isPDFWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\0'; }

// The start of the "N G obj" header that ends just before `objKeyword` (the position of "obj"),
// or npos when the bytes before it are not such a header.
size_t objectHeaderStart(std::string_view data, size_t objKeyword) {
  size_t i = objKeyword;
  auto skipWhite = [&](bool required) {
    size_t before = i;
    while (i > 0 && isPDFWhite(data[i - 1])) i--;
    return !required || i < before;
  };
  auto skipDigits = [&]() {
    size_t before = i;
    while (i > 0 && platform::IsASCIIDigit(data[i - 1])) i--;
    return i < before;
  };
  if (!skipWhite(false) || !skipDigits() || !skipWhite(true) || !skipDigits()) return std::string_view::npos;
  return i;
}

// The cross-reference sections of a file, each list in file order: every "xref" keyword that is
// not the tail of "startxref", and the object header of every cross-reference stream (an object
// whose dictionary names /Type /XRef before its "stream" keyword).
struct xrefSections {
  std::vector<int64_t> keywords;
  std::vector<int64_t> streams;
};

xrefSections findXRefSections(std::string_view data) {
  xrefSections out;
  for (size_t at = data.find("xref"); at != std::string_view::npos; at = data.find("xref", at + 4)) {
    if (at >= 5 && data.substr(at - 5, 5) == "start") continue;
    out.keywords.push_back(static_cast<int64_t>(at));
  }
  // "/Type /XRef" followed by a delimiter, found by plain byte search.
  size_t previousType = 0;
  for (size_t at = data.find("/XRef"); at != std::string_view::npos; at = data.find("/XRef", at + 5)) {
    size_t after = at + 5;
    if (after < data.size() && !isRegexSpace(data[after]) &&
        std::string_view("/<>[]()%").find(data[after]) == std::string_view::npos) {
      continue;
    }
    size_t i = at;
    while (i > 0 && isRegexSpace(data[i - 1])) i--;
    if (i < 5 || data.substr(i - 5, 5) != "/Type") continue;
    size_t typeAt = i - 5;
    // The object that holds this dictionary: the nearest "obj" keyword before it, with no
    // "endobj" or "stream" between them. The search never reaches back past the previous
    // match, so the scan stays linear in the size of the data.
    size_t back = std::max(typeAt > 4096 ? typeAt - 4096 : size_t{0}, previousType);
    previousType = typeAt;
    std::string_view window = data.substr(back, typeAt - back);
    size_t obj = std::string_view::npos;
    for (std::string_view k : {" obj", "\nobj", "\robj"}) {
      size_t o = window.rfind(k);
      if (o != std::string_view::npos && (obj == std::string_view::npos || o > obj)) obj = o;
    }
    if (obj == std::string_view::npos) continue;
    size_t objAt = back + obj + 1;
    std::string_view between = data.substr(objAt, typeAt - objAt);
    if (between.find("endobj") != std::string_view::npos || between.find("stream") != std::string_view::npos)
      continue;
    size_t head = objectHeaderStart(data, objAt);
    if (head == std::string_view::npos) continue;
    if (out.streams.empty() || out.streams.back() != static_cast<int64_t>(head)) {
      out.streams.push_back(static_cast<int64_t>(head));
    }
  }
  return out;
}

std::string yesNo(bool v) { return v ? "yes" : "no"; }

}  // namespace

// ---- Opening with repair -------------------------------------------------------------------

void openedPDF::Close() {
  reader.reset();
  copy.reset();
  path.clear();
}

platform::Result<openedPDF> openPDFWithRepair(const std::string& path) {
  auto first = pdf::Open(path);
  if (first) {
    openedPDF out;
    out.path = path;
    out.reader = std::move(*first);
    return out;
  }
  auto copy = repairPDFStartXRefOffset(path, first.error());
  if (!copy) return first.error();
  auto second = pdf::Open(copy->path());
  if (!second) return second.error();  // the copy goes with `copy`
  openedPDF out;
  out.path = copy->path();
  out.copy.emplace(std::move(*copy));
  out.reader = std::move(*second);
  return out;
}

platform::Result<platform::TempFile> repairPDFStartXRefOffset(const std::string& path,
                                                              const platform::Error& openError) {
  if (!pdf::IsXrefNotFound(openError)) return openError;
  auto data = platform::ReadFile(path);
  if (!data) return data.error();
  auto repaired = repairPDFStartXRefBytes(*data);
  if (!repaired) return openError;
  platform::TempFile tmp("pdf-repair", ".pdf");
  if (!tmp.ok())
    return platform::Error("create temporary copy: could not create a file in " + platform::TempDirPath());
  if (auto st = platform::WriteFile(tmp.path(), *repaired); !st.ok()) return st.error();
  return tmp;
}

std::optional<std::string> repairPDFStartXRefBytes(std::string_view data) {
  // The reader follows the last startxref, so that is the one to correct.
  std::string_view digits;
  if (!findStartXRef(data, true, &digits)) return std::nullopt;
  size_t digitsAt = static_cast<size_t>(digits.data() - data.data());
  int64_t claimed = 0;
  if (!parseInt64(digits, &claimed)) return std::nullopt;
  int64_t actual = findActualXRefOffset(data, claimed);
  if (actual < 0 || actual == claimed) return std::nullopt;
  std::string number = std::to_string(actual);
  if (number.size() < digits.size()) number.insert(0, digits.size() - number.size(), '0');
  std::string out;
  out.reserve(data.size() + number.size());
  out.append(data.substr(0, digitsAt));
  out.append(number);
  out.append(data.substr(digitsAt + digits.size()));
  return out;
}

int64_t findActualXRefOffset(std::string_view data, int64_t claimed) {
  xrefSections sections = findXRefSections(data);
  int64_t size = static_cast<int64_t>(data.size());
  int64_t lo = std::min(claimed > 256 ? claimed - 256 : 0, size);
  int64_t hi = claimed > size - 4096 ? size : claimed + 4096;
  // The first section that starts in the window: a keyword lying wholly inside it, or a stream's
  // object header.
  int64_t best = -1;
  for (int64_t k : sections.keywords) {
    if (k >= lo && k + 4 <= hi) {
      best = k;
      break;
    }
  }
  for (int64_t st : sections.streams) {
    if (st >= lo && st < hi) {
      if (best < 0 || st < best) best = st;
      break;
    }
  }
  if (best >= 0) return best;
  if (!sections.keywords.empty()) return sections.keywords.front();
  if (!sections.streams.empty()) return sections.streams.front();
  return -1;
}

// ---- Diagnosis -----------------------------------------------------------------------------

bool hasIssueContaining(const std::vector<std::string>& issues, std::string_view text) {
  for (const std::string& issue : issues) {
    if (issue.find(text) != std::string::npos) return true;
  }
  return false;
}

pdfDiagnosis diagnosePDFBytes(std::string_view data) { return internal::diagnosePDFParts(data, {}, 0); }

pdfDiagnosis internal::diagnosePDFParts(std::string_view data, std::string_view tail, int64_t fileSize) {
  pdfDiagnosis d;
  auto has = [&](std::string_view word) {
    return data.find(word) != std::string_view::npos || tail.find(word) != std::string_view::npos;
  };
  d.hasHeader = data.find("%PDF-") != std::string_view::npos;
  d.hasEOF = has("%%EOF");
  // A cross-reference stream's dictionary stands in for the trailer.
  xrefSections sections = findXRefSections(data);
  d.hasTrailer = has("trailer") || !sections.streams.empty();
  d.utf8ExpandedMarker = data.find("\xC3\xA2\xC3\xA3\xC3\x8F\xC3\x93") != std::string_view::npos;
  std::string_view digits;
  if (findStartXRef(tail, true, &digits) || findStartXRef(data, true, &digits)) {
    d.hasStartXRef = true;
    int64_t v = 0;
    d.declaredXRefOffset = parseInt64(digits, &v) ? v : 0;
  }
  // The first table keyword; a file made of cross-reference streams only has its section where
  // startxref points when a stream is there, else at its first stream.
  if (!sections.keywords.empty()) {
    d.xrefOffset = sections.keywords.front();
  } else if (!sections.streams.empty()) {
    bool declared = d.hasStartXRef && std::find(sections.streams.begin(), sections.streams.end(),
                                                d.declaredXRefOffset) != sections.streams.end();
    d.xrefOffset = declared ? d.declaredXRefOffset : sections.streams.front();
  }
  if (!d.hasHeader) d.issues.push_back("missing %PDF- header");
  if (!d.hasEOF) d.issues.push_back("missing %%EOF marker");
  if (!d.hasTrailer) d.issues.push_back("missing trailer block");
  if (!d.hasStartXRef) d.issues.push_back("missing startxref pointer");
  if (d.xrefOffset == -1) d.issues.push_back("missing xref table");
  // The last startxref (the one a reader follows) is sound when it names any cross-reference
  // section: an incremental update points at its newest section, a linearized file at its
  // first-page section, and neither is damage.
  auto names = [&](const std::vector<int64_t>& offsets) {
    return std::find(offsets.begin(), offsets.end(), d.declaredXRefOffset) != offsets.end();
  };
  bool declaredSound = names(sections.keywords) || names(sections.streams);
  // A section in the part of a large file that was not read cannot be told wrong.
  if (!tail.empty() && d.declaredXRefOffset >= static_cast<int64_t>(data.size()) &&
      d.declaredXRefOffset < fileSize)
    declaredSound = true;
  if (d.hasStartXRef && d.xrefOffset != -1 && !declaredSound) {
    d.issues.push_back("startxref points to " + std::to_string(d.declaredXRefOffset) +
                       " but xref starts at " + std::to_string(d.xrefOffset));
  }
  if (d.utf8ExpandedMarker) {
    d.issues.push_back(
        "binary marker looks UTF-8 expanded, which usually means byte offsets were calculated incorrectly");
  }
  d.recoverableFragments = countSalvagedPDFStrings(data);
  return d;
}

platform::Result<diagnosedPDF> diagnosePDFFile(const std::string& path) {
  bool truncated = false;
  auto data = platform::ReadFilePrefix(path, kMaxDiagnosedBytes, &truncated);
  if (!data) return data.error();
  diagnosedPDF out;
  out.bytes = std::move(*data);
  if (!truncated) {
    out.diagnosis = diagnosePDFBytes(out.bytes);
    return out;
  }
  // The end of a larger file holds its trailer, startxref and %%EOF.
  auto size = platform::FileSize(path);
  if (!size) return size.error();
  uint64_t from = *size > kDiagnosedTailBytes ? *size - kDiagnosedTailBytes : 0;
  auto tail = platform::ReadFileRange(path, from, kDiagnosedTailBytes);
  if (!tail) return tail.error();
  out.diagnosis = internal::diagnosePDFParts(out.bytes, *tail, static_cast<int64_t>(*size));
  return out;
}

std::string pdfDiagnosis::recommendedAction() const {
  if (recoverableFragments > 0 && hasIssueContaining(issues, "startxref points")) {
    return "Corvalen can usually repair this kind of broken xref pointer automatically; if extraction still "
           "looks "
           "incomplete, re-export the PDF from the source app.";
  }
  if (recoverableFragments > 0) {
    return "Corvalen can still salvage text from this file; if the result is incomplete, re-export the PDF "
           "from the "
           "source app so the structure is valid.";
  }
  if (hasHeader && hasTrailer && hasEOF) {
    return "This file appears to have no usable text layer. If it is visually readable, run OCR or export it "
           "again "
           "with text preserved.";
  }
  return "This PDF is structurally incomplete. Re-export it as a standard PDF from the source app, or print "
         "it to PDF "
         "again.";
}

std::string pdfDiagnosis::failureMessage() const {
  if (issues.empty()) return recommendedAction();
  std::string joined;
  for (size_t i = 0; i < issues.size(); i++) {
    if (i > 0) joined += "; ";
    joined += issues[i];
  }
  return "Detected issues: " + joined + ". Recommended action: " + recommendedAction();
}

std::string pdfDiagnosis::noTextMessage() const {
  if (recoverableFragments > 0) {
    return "the normal parser found no text, but raw text fragments still exist in the file. Corvalen should "
           "salvage "
           "those first";
  }
  return recommendedAction();
}

std::string pdfDiagnosis::summary(std::string_view path) const {
  std::vector<std::string> lines;
  lines.push_back("PDF diagnostics for " + std::string(path));
  lines.push_back("- header: " + yesNo(hasHeader));
  lines.push_back("- trailer: " + yesNo(hasTrailer));
  lines.push_back("- %EOF: " + yesNo(hasEOF));
  lines.push_back("- startxref: " + yesNo(hasStartXRef));
  if (hasStartXRef) lines.push_back("- declared startxref offset: " + std::to_string(declaredXRefOffset));
  lines.push_back("- xref table found: " + yesNo(xrefOffset != -1));
  if (xrefOffset != -1) lines.push_back("- actual xref offset: " + std::to_string(xrefOffset));
  lines.push_back("- recoverable text fragments: " + std::to_string(recoverableFragments));
  if (!issues.empty()) {
    lines.push_back("- issues:");
    for (const std::string& issue : issues) lines.push_back("  - " + issue);
  }
  lines.push_back("- recommended action: " + recommendedAction());
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// ---- Literal-string salvage ----------------------------------------------------------------

namespace {

// Where a literal that starts before it must have closed: the first "endstream" or "endobj"
// after `from`, else the end of the data. A "(" inside compressed stream data would otherwise
// start a "literal" that runs across the end of its stream and object and passes binary bytes
// (and whatever follows) off as text.
size_t literalBarrier(std::string_view data, size_t from) {
  for (size_t at = data.find("end", from); at != std::string_view::npos; at = data.find("end", at + 1)) {
    std::string_view rest = data.substr(at);
    if (rest.substr(0, 9) == "endstream" || rest.substr(0, 6) == "endobj") return at;
  }
  return data.size();
}

// readPDFLiteralString with the barrier already known: bytes from `limit` on are never read.
bool readLiteralBefore(std::string_view data, size_t pos, size_t limit, std::string* raw, size_t* next) {
  if (pos >= limit || data[pos] != '(') return false;
  std::string out;
  int64_t depth = 1;
  for (size_t i = pos + 1; i < limit; i++) {
    char c = data[i];
    if (c == '\\') {
      out.push_back(c);
      if (i + 1 < limit) out.push_back(data[++i]);
      continue;
    }
    if (c == '(') {
      depth++;
    } else if (c == ')') {
      if (depth == 1) {
        if (raw != nullptr) *raw = std::move(out);
        if (next != nullptr) *next = i + 1;
        return true;
      }
      depth--;
    }
    out.push_back(c);
  }
  return false;
}

// What one failed literal tells about every later "(" before its barrier, kept in a few
// numbers per 64 KiB block instead of a note per "(" (a file of nothing but "(" would otherwise
// need gigabytes of notes). The failed scan from `start` reached `limit` at a nesting level of
// at least 1 throughout. A later "(" at q begins a literal that closes exactly when the level of
// that same scan later drops to its own base: the level before q (q unescaped) or one less (q
// escaped by a backslash, so the scan did not count it). Both scans read the bytes after q the
// same way, so one pass over the bytes before the barrier answers for all of them.
class failedLiteralSpan {
 public:
  failedLiteralSpan(std::string_view data, size_t start, size_t limit)
      : data_(data), first_(start + 1), limit_(limit) {
    size_t blocks = (limit_ - first_ + kBlock - 1) / kBlock;
    startLevel_.resize(blocks);
    startEscaped_.resize(blocks);
    suffixMin_.assign(blocks + 1, INT64_MAX);
    std::vector<int64_t> blockMin(blocks, INT64_MAX);
    int64_t level = 1;
    bool escaped = false;
    for (size_t b = 0; b < blocks; b++) {
      startLevel_[b] = level;
      startEscaped_[b] = escaped;
      size_t end = std::min(limit_, first_ + (b + 1) * kBlock);
      for (size_t i = first_ + b * kBlock; i < end; i++) {
        step(data_[i], level, escaped);
        blockMin[b] = std::min(blockMin[b], level);
      }
    }
    for (size_t b = blocks; b-- > 0;) suffixMin_[b] = std::min(blockMin[b], suffixMin_[b + 1]);
  }

  size_t limit() const { return limit_; }

  // Whether the "(" at q (start < q < limit) closes before the barrier.
  bool closes(size_t q) {
    size_t b = (q - first_) / kBlock;
    expand(b);
    size_t j = q - blockFirst_;
    int64_t base = escaped_[j] ? before_[j] - 1 : before_[j];
    int64_t after = j + 1 < later_.size() ? later_[j + 1] : suffixMin_[b + 1];
    return after <= base;
  }

 private:
  static constexpr size_t kBlock = size_t{1} << 16;

  static void step(char c, int64_t& level, bool& escaped) {
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '(') {
      level++;
    } else if (c == ')') {
      level--;
    }
  }

  // The level before each byte of block b, whether the byte is escaped, and the lowest level
  // after each byte up to the barrier.
  void expand(size_t b) {
    if (expanded_ == b) return;
    expanded_ = b;
    blockFirst_ = first_ + b * kBlock;
    size_t end = std::min(limit_, blockFirst_ + kBlock);
    size_t n = end - blockFirst_;
    before_.resize(n);
    escaped_.resize(n);
    later_.resize(n);
    int64_t level = startLevel_[b];
    bool escaped = startEscaped_[b];
    for (size_t j = 0; j < n; j++) {
      before_[j] = level;
      escaped_[j] = escaped;
      step(data_[blockFirst_ + j], level, escaped);
      later_[j] = level;
    }
    int64_t low = suffixMin_[b + 1];
    for (size_t j = n; j-- > 0;) {
      low = std::min(low, later_[j]);
      later_[j] = low;
    }
  }

  std::string_view data_;
  size_t first_;
  size_t limit_;
  std::vector<int64_t> startLevel_;
  std::vector<bool> startEscaped_;
  std::vector<int64_t> suffixMin_;  // lowest level from block b to the barrier
  size_t expanded_ = SIZE_MAX;
  size_t blockFirst_ = 0;
  std::vector<int64_t> before_;
  std::vector<bool> escaped_;
  std::vector<int64_t> later_;
};

// The bodies of the streams whose dictionary names a filter, in file order: from behind the
// "stream" keyword to the next "endstream" (or the end of the data). Their bytes are compressed
// or encoded, and a "(" among them is no literal string.
std::vector<std::pair<size_t, size_t>> filteredStreamBodies(std::string_view data) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t lastEnd = 0;
  for (size_t at = data.find("stream"); at != std::string_view::npos; at = data.find("stream", at + 6)) {
    if (at >= 3 && data.substr(at - 3, 3) == "end") continue;
    size_t i = at;
    while (i > lastEnd && isPDFWhite(data[i - 1])) i--;
    if (i < lastEnd + 2 || data.substr(i - 2, 2) != ">>") continue;
    // The dictionary: back to its object's "obj", within a few KiB and never into the body before.
    size_t back = std::max(i > 4096 ? i - 4096 : size_t{0}, lastEnd);
    std::string_view dict = data.substr(back, i - back);
    if (size_t obj = dict.rfind("obj"); obj != std::string_view::npos) dict.remove_prefix(obj);
    if (dict.find("/Filter") == std::string_view::npos) continue;
    size_t end = data.find("endstream", at + 6);
    if (end == std::string_view::npos) end = data.size();
    out.emplace_back(at + 6, end);
    lastEnd = end;
    at = end;
    if (end == data.size()) break;
  }
  return out;
}

// The objects an incremental update replaced, in file order: from the header of each object
// that a later revision of the same document defines again (by its number) to the next object
// header or "%%EOF". A revision ends at its "%%EOF"; a "%PDF-" header at the start of a line
// begins another document, whose objects replace none of the one before. Their text is no
// longer the document's.
std::vector<std::pair<size_t, size_t>> replacedObjects(std::string_view data) {
  struct header {
    size_t at;
    uint64_t num;
    int64_t doc, rev;
  };
  std::vector<header> headers;
  std::vector<size_t> ends;  // every "%%EOF"
  int64_t doc = 0, rev = 0;
  size_t nextEOF = data.find("%%EOF");
  size_t nextDoc = data.find("%PDF-", 1);
  for (size_t at = data.find("obj"); at != std::string_view::npos; at = data.find("obj", at + 3)) {
    while (nextEOF != std::string_view::npos && nextEOF < at) {
      ends.push_back(nextEOF);
      rev++;
      nextEOF = data.find("%%EOF", nextEOF + 5);
    }
    while (nextDoc != std::string_view::npos && nextDoc < at) {
      if (data[nextDoc - 1] == '\n' || data[nextDoc - 1] == '\r') doc++, rev = 0;
      nextDoc = data.find("%PDF-", nextDoc + 5);
    }
    size_t head = objectHeaderStart(data, at);
    if (head == std::string_view::npos) continue;
    size_t digits = head;
    while (platform::IsASCIIDigit(data[digits])) digits++;
    uint64_t num = 0;
    if (std::from_chars(data.data() + head, data.data() + digits, num).ec != std::errc()) continue;
    headers.push_back({head, num, doc, rev});
  }
  for (; nextEOF != std::string_view::npos; nextEOF = data.find("%%EOF", nextEOF + 5))
    ends.push_back(nextEOF);
  std::map<std::pair<int64_t, uint64_t>, int64_t> lastRev;
  for (const header& h : headers) {
    int64_t& r = lastRev.try_emplace({h.doc, h.num}, h.rev).first->second;
    r = std::max(r, h.rev);
  }
  std::vector<std::pair<size_t, size_t>> out;
  size_t endAt = 0;
  for (size_t i = 0; i < headers.size(); i++) {
    const header& h = headers[i];
    if (lastRev[{h.doc, h.num}] == h.rev) continue;
    size_t end = i + 1 < headers.size() ? headers[i + 1].at : data.size();
    while (endAt < ends.size() && ends[endAt] < h.at) endAt++;
    if (endAt < ends.size()) end = std::min(end, ends[endAt]);
    out.emplace_back(h.at, end);
  }
  return out;
}

// The spans the salvage skips: the filtered stream bodies and the replaced objects, merged
// into one list in file order.
std::vector<std::pair<size_t, size_t>> skippedSpans(std::string_view data) {
  std::vector<std::pair<size_t, size_t>> all = filteredStreamBodies(data);
  std::vector<std::pair<size_t, size_t>> replaced = replacedObjects(data);
  if (replaced.empty()) return all;
  all.insert(all.end(), replaced.begin(), replaced.end());
  std::sort(all.begin(), all.end());
  std::vector<std::pair<size_t, size_t>> out;
  for (const auto& span : all) {
    if (!out.empty() && span.first <= out.back().second) {
      out.back().second = std::max(out.back().second, span.second);
    } else {
      out.push_back(span);
    }
  }
  return out;
}

}  // namespace

bool readPDFLiteralString(std::string_view data, size_t pos, std::string* raw, size_t* next) {
  if (pos >= data.size() || data[pos] != '(') return false;
  return readLiteralBefore(data, pos, literalBarrier(data, pos + 1), raw, next);
}

std::string decodePDFLiteralString(std::string_view raw) {
  std::vector<uint32_t> values;
  values.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c != '\\') {
      values.push_back(c);
      continue;
    }
    if (i + 1 >= raw.size()) break;
    unsigned char e = static_cast<unsigned char>(raw[++i]);
    switch (e) {
      case 'n':
        values.push_back(10);
        break;
      case 'r':
        values.push_back(13);
        break;
      case 't':
        values.push_back(9);
        break;
      case 'b':
        values.push_back(8);
        break;
      case 'f':
        values.push_back(12);
        break;
      case '(':
      case ')':
      case '\\':
        values.push_back(e);
        break;
      case '\n':
        break;
      case '\r':
        if (i + 1 < raw.size() && raw[i + 1] == '\n') i++;
        break;
      default:
        if (e >= '0' && e <= '7') {
          uint32_t v = e - '0';
          for (int k = 0; k < 2 && i + 1 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '7'; k++) {
            v = v * 8 + static_cast<uint32_t>(raw[++i] - '0');
          }
          values.push_back(v);
        } else {
          values.push_back(e);
        }
    }
  }
  bool wide = false, high = false;
  for (uint32_t v : values) {
    if (v > 255) wide = true;
    if (v > 127) high = true;
  }
  std::string out;
  if (!wide) {
    std::string bytes(values.size(), '\0');
    for (size_t i = 0; i < values.size(); i++) bytes[i] = static_cast<char>(values[i]);
    if (!high || platform::unicode::ValidUTF8(bytes)) return bytes;
  }
  for (uint32_t v : values) platform::unicode::AppendRune(out, v);
  return out;
}

std::optional<std::string> decodePDFHexString(std::string_view hex) {
  std::string raw;
  int high = -1;
  for (char c : hex) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) {
      if (isPDFWhite(c)) continue;
      return std::nullopt;
    }
    if (high < 0) {
      high = v;
    } else {
      raw.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) raw.push_back(static_cast<char>(high * 16));  // an odd last digit is followed by 0
  // As a literal's bytes: escape the backslash so that the literal decoder keeps every byte.
  std::string escaped;
  for (char c : raw) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return decodePDFLiteralString(escaped);
}

namespace {

// The characters of a text: how many, how many print (not C0, C1 or DEL), and whether an ASCII
// letter or digit is among them.
struct charCounts {
  size_t chars = 0, printable = 0;
  bool letter = false, digit = false;
};

charCounts countChars(std::string_view t) {
  charCounts c;
  for (size_t i = 0; i < t.size();) {
    size_t len = 1;
    char32_t r = platform::unicode::DecodeRune(t, i, &len);
    i += len;
    c.chars++;
    if ((r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z')) c.letter = true;
    if (r >= '0' && r <= '9') c.digit = true;
    if (r >= 0x20 && r != 0x7f && !(r >= 0x80 && r <= 0x9f)) c.printable++;
  }
  return c;
}

}  // namespace

bool looksLikeHumanText(std::string_view text) {
  std::string_view t = platform::unicode::TrimSpace(text);
  if (t.size() < 4) return false;
  charCounts c = countChars(t);
  return c.letter && c.printable >= c.chars * 3 / 4;
}

namespace {

// Walks the literal strings of the raw bytes in order, past the bodies of filtered streams:
// `found(at, raw, next)` gets each string's "(" position, its raw bytes and the position behind
// its ")", and answers where the walk goes on (next, or further when it read more itself).
template <typename Found>
void walkPDFLiterals(std::string_view data, Found found) {
  // The first barrier after the walk's position; the walk only moves forward.
  size_t barrier = 0;
  bool barrierKnown = false;
  std::optional<failedLiteralSpan> failed;
  std::vector<std::pair<size_t, size_t>> skipped = skippedSpans(data);
  size_t nextSkip = 0;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t at = data.find('(', pos);
    if (at == std::string_view::npos) break;
    while (nextSkip < skipped.size() && skipped[nextSkip].second <= at) nextSkip++;
    if (nextSkip < skipped.size() && skipped[nextSkip].first <= at) {
      pos = skipped[nextSkip].second;
      continue;
    }
    if (!barrierKnown || at >= barrier) {
      barrier = literalBarrier(data, at + 1);
      barrierKnown = true;
    }
    if (failed && at >= failed->limit()) failed.reset();
    if (failed && !failed->closes(at)) {
      pos = at + 1;
      continue;
    }
    std::string raw;
    size_t next = 0;
    if (!readLiteralBefore(data, at, barrier, &raw, &next)) {
      if (!failed) failed.emplace(data, at, barrier);
      pos = at + 1;
      continue;
    }
    pos = std::max(next, found(at, raw, next, barrier));
  }
}

bool isRegularByte(char c) {
  return !isPDFWhite(c) && std::string_view("()<>[]{}/%").find(c) == std::string_view::npos;
}

size_t skipPDFWhite(std::string_view data, size_t at) {
  while (at < data.size() && isPDFWhite(data[at])) at++;
  return at;
}

// Whether the operator `op` stands at `at` as a whole token.
bool operatorAt(std::string_view data, size_t at, std::string_view op) {
  if (data.substr(at, op.size()) != op) return false;
  return at + op.size() >= data.size() || !isRegularByte(data[at + op.size()]);
}

// True when a string a page shows is text: mostly printable, with a letter or a digit. What a
// page shows is text however short, a page number or an amount of digits alone included (the
// document's other strings need looksLikeHumanText).
bool looksLikeShownText(std::string_view text) {
  if (text.empty()) return false;
  charCounts c = countChars(text);
  return (c.letter || c.digit) && c.printable >= c.chars * 3 / 4;
}

// Elements of one TJ array read at most, and the offset (in thousandths of an em) to the left
// of which the next piece starts a new word.
constexpr size_t kMaxShownArrayElements = 100000;
constexpr double kShownWordGap = -200;

// The text of the TJ array whose literal at `at` (ending before `next`) is an element, when the
// elements from there on are strings and numbers up to "] TJ"; its pieces joined, a space where
// an offset moves on by a word gap. `end` is set behind "TJ", or where the scan gave up.
std::optional<std::string> shownArrayText(std::string_view data, size_t next, size_t barrier,
                                          std::string_view first, size_t* end) {
  std::string text(first);
  size_t p = next;
  // Where the scan gave up: every string between here and there would give up at the same place.
  auto stopped = [&](size_t at) -> std::optional<std::string> {
    *end = at;
    return std::nullopt;
  };
  for (size_t n = 0; n < kMaxShownArrayElements; n++) {
    p = skipPDFWhite(data, p);
    if (p >= barrier) return stopped(p);
    char c = data[p];
    if (c == ']') {
      p = skipPDFWhite(data, p + 1);
      if (!operatorAt(data, p, "TJ")) return stopped(p);
      *end = p + 2;
      return text;
    }
    if (c == '(') {
      std::string raw;
      size_t after = 0;
      if (!readLiteralBefore(data, p, barrier, &raw, &after)) return stopped(p);
      text += decodePDFLiteralString(raw);
      p = after;
    } else if (c == '<') {
      size_t close = data.find('>', p + 1);
      if (close == std::string_view::npos || close >= barrier) return stopped(p);
      auto hex = decodePDFHexString(data.substr(p + 1, close - p - 1));
      if (!hex) return stopped(p);
      // Codes of a font without a byte-wise encoding read as control bytes: no text of theirs.
      if (looksLikeShownText(*hex)) text += *hex;
      p = close + 1;
    } else if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
      size_t q = p + 1;
      while (q < barrier && isRegularByte(data[q])) q++;
      double v = 0;
      std::string_view number = data.substr(p, q - p);
      if (!number.empty() && number.front() == '+') number.remove_prefix(1);
      if (std::from_chars(number.data(), number.data() + number.size(), v).ec != std::errc())
        return stopped(p);
      if (v < kShownWordGap && !text.empty() && text.back() != ' ') text.push_back(' ');
      p = q;
    } else {
      return stopped(p);
    }
  }
  return stopped(p);
}

// Keeps a fragment when it passes the filter and was not kept before.
void keepFragment(std::string text, std::vector<std::string>& out, std::unordered_set<std::string>& seen) {
  std::string trimmed(platform::unicode::TrimSpace(text));
  if (looksLikeHumanText(trimmed) && seen.insert(trimmed).second) out.push_back(std::move(trimmed));
}

void keepShown(std::string text, std::vector<std::string>& out, std::unordered_set<std::string>& seen) {
  std::string trimmed(platform::unicode::TrimSpace(text));
  if (looksLikeShownText(trimmed) && seen.insert(trimmed).second) out.push_back(std::move(trimmed));
}

// The hex strings a page shows ("<48656C6C6F> Tj"), with the position of each "<", past the
// bodies of filtered streams; decoded as literal strings are.
std::vector<std::pair<size_t, std::string>> shownHexStrings(std::string_view data) {
  std::vector<std::pair<size_t, std::string>> out;
  std::vector<std::pair<size_t, size_t>> skipped = skippedSpans(data);
  size_t nextSkip = 0;
  for (size_t pos = 0; pos < data.size();) {
    size_t at = data.find('<', pos);
    if (at == std::string_view::npos) break;
    while (nextSkip < skipped.size() && skipped[nextSkip].second <= at) nextSkip++;
    if (nextSkip < skipped.size() && skipped[nextSkip].first <= at) {
      pos = skipped[nextSkip].second;
      continue;
    }
    if (at + 1 < data.size() && data[at + 1] == '<') {
      pos = at + 2;  // a dictionary
      continue;
    }
    size_t close = data.find('>', at + 1);
    if (close == std::string_view::npos) break;
    auto text = decodePDFHexString(data.substr(at + 1, close - at - 1));
    pos = close + 1;
    if (!text) continue;
    size_t p = skipPDFWhite(data, close + 1);
    if (operatorAt(data, p, "Tj") || operatorAt(data, p, "'") || operatorAt(data, p, "\""))
      out.emplace_back(at, std::move(*text));
  }
  return out;
}

}  // namespace

std::vector<std::string> findPDFLiteralStrings(std::string_view data) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  walkPDFLiterals(data, [&](size_t, const std::string& raw, size_t next, size_t) {
    keepFragment(decodePDFLiteralString(raw), out, seen);
    return next;
  });
  return out;
}

std::vector<std::string> findShownPDFStrings(std::string_view data) {
  // The shown literal strings and arrays, and the shown hex strings, each with where it starts,
  // then put in the order of the bytes.
  std::vector<std::pair<size_t, std::string>> found;
  // The strings before this position are in no TJ array: a scan from an earlier one gave up
  // there, and a scan from them would read the same elements to the same place.
  size_t noArrayBefore = 0;
  walkPDFLiterals(data, [&](size_t at, const std::string& raw, size_t next, size_t barrier) {
    std::string text = decodePDFLiteralString(raw);
    size_t p = skipPDFWhite(data, next);
    if (operatorAt(data, p, "Tj") || operatorAt(data, p, "'") || operatorAt(data, p, "\"")) {
      found.emplace_back(at, std::move(text));
      return next;
    }
    if (at < noArrayBefore) return next;
    size_t end = 0;
    if (auto shown = shownArrayText(data, next, barrier, text, &end)) {
      found.emplace_back(at, std::move(*shown));
      return end;
    }
    noArrayBefore = std::max(noArrayBefore, end);
    return next;
  });
  std::vector<std::pair<size_t, std::string>> hex = shownHexStrings(data);
  found.insert(found.end(), std::make_move_iterator(hex.begin()), std::make_move_iterator(hex.end()));
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& [at, text] : found) keepShown(std::move(text), out, seen);
  return out;
}

std::string salvagePDFTextFromBytes(std::string_view data) {
  std::vector<std::string> parts = findShownPDFStrings(data);
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out.push_back('\n');
    out += parts[i];
  }
  return out;
}

int countSalvagedPDFStrings(std::string_view data) {
  return static_cast<int>(findShownPDFStrings(data).size());
}

bool salvageLooksReadable(std::string_view text) {
  size_t fields = 0, words = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t r = platform::unicode::DecodeRune(text, i, &len);
    if (platform::unicode::IsSpace(r)) {
      i += len;
      continue;
    }
    size_t letters = 0, chars = 0;
    while (i < text.size()) {
      r = platform::unicode::DecodeRune(text, i, &len);
      if (platform::unicode::IsSpace(r)) break;
      chars++;
      if ((r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z')) letters++;
      i += len;
    }
    fields++;
    if (letters >= 3 && 10 * letters >= 7 * chars) words++;
  }
  return words >= 1 && 10 * words >= 3 * fields;
}

// ---- The pdf_diagnose tool -----------------------------------------------------------------

base::ToolResult toolPDFDiagnose(const base::ToolArgs& args) {
  base::ToolResult r;
  r.tool_name = "pdf_diagnose";
  const std::string path = base::firstStringArg(args, {"path"});
  if (path.empty()) {
    r.error = "path is required";
    return r;
  }
  std::string abs = platform::AbsPath(path);
  if (!platform::FileExists(abs)) {
    r.error = "file not found at " + abs;
    return r;
  }
  auto diag = diagnosePDFFile(abs);
  if (!diag) {
    r.error = "cannot inspect PDF: " + diag.error().message();
    return r;
  }
  r.success = true;
  r.output = diag->diagnosis.summary(abs);
  return r;
}

}  // namespace tools::extract
