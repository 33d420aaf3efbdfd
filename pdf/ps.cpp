#include "pdf/ps.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "internal/platform/stop.h"
#include "internal/platform/strfmt.h"
#include "pdf/docbudget.h"

namespace pdf {
namespace {

// Raises the failure remembered for stream `strm` (by reference, or by content for a copy of a
// stream that failed), unless it was met on `page` itself.
void failIfRemembered(const Value& strm, objptr page) {
  if (strm.Kind() != KindStream || strm.reader() == nullptr) return;
  docBudget& doc = strm.reader()->budget();
  if (!strm.ptr().isZero()) {
    if (auto f = doc.failureOf(strm.ptr(), page)) throw *f;
  }
  if (doc.mayHaveFailedCopy(strm.Key("Length").Int64())) {
    if (auto f = doc.failureOfContent(streamContentKey(strm), page)) throw *f;
  }
}

// Remembers the failure of stream `strm`, by reference and by content.
void rememberFailure(const Value& strm, objptr page, const Failure& f) {
  if (strm.Kind() != KindStream || strm.reader() == nullptr) return;
  docBudget& doc = strm.reader()->budget();
  if (!strm.ptr().isZero()) doc.remember(strm.ptr(), page, f);
  if (uint64_t key = streamContentKey(strm)) doc.rememberContent(strm.Key("Length").Int64(), key, page, f);
}

// The cap failure remembered for stream `strm`, whichever page met it. Only a cap is looked up:
// a stream whose data fails to decode is decoded again by every page, which so keeps the same
// bytes of it whichever page met it first.
std::optional<Failure> rememberedCap(const Value& strm) {
  if (strm.Kind() != KindStream || strm.reader() == nullptr) return std::nullopt;
  docBudget& doc = strm.reader()->budget();
  std::optional<Failure> f;
  if (!strm.ptr().isZero()) f = doc.failureOf(strm.ptr(), objptr{});
  if (!f && doc.mayHaveFailedCopy(strm.Key("Length").Int64()))
    f = doc.failureOfContent(streamContentKey(strm), objptr{});
  if (f && !platform::Is(f->error(), platform::ErrorKind::kTooLarge)) return std::nullopt;
  return f;
}

// The reader of stream `strm` for a run that collects trouble, or null (with a note) when the
// stream is left out: it is no stream, it was found over its cap, or its filters cannot be set
// up.
std::unique_ptr<ByteReader> openTolerant(const Value& strm, ContentTrouble& trouble,
                                         const std::string& name) {
  try {
    if (strm.Kind() != KindStream) {
      trouble.note(name + " is not a stream; it was left out");
      return nullptr;
    }
    if (auto f = rememberedCap(strm)) {
      trouble.note(f->error().message() + "; it was left out");
      trouble.cut = true;
      return nullptr;
    }
    if (std::string how = strm.LengthRepair(); !how.empty()) {
      if (strm.LengthEndGuessed()) trouble.guessedEnds.push_back(name + " " + how);
      trouble.repaired(name + " " + how);
    }
    return strm.Reader();
  } catch (const Failure& f) {
    trouble.note(fmt::format("{} could not be read ({}); it was left out", name, f.error().message()));
    if (platform::Is(f.error(), platform::ErrorKind::kTooLarge)) trouble.cut = true;
    return nullptr;
  }
}

// A stream's data for a run that collects trouble: a read error ends the data there, with a
// note, so the bytes that decoded before it stand.
class keepReader : public ByteReader {
 public:
  keepReader(std::unique_ptr<ByteReader> r, ContentTrouble& trouble, std::string name)
      : r_(std::move(r)), trouble_(trouble), name_(std::move(name)) {}

  size_t Read(char* p, size_t n, platform::Status* st) override {
    if (!r_) {
      *st = errEOF();
      return 0;
    }
    platform::Status s;
    size_t k = r_->Read(p, n, &s);
    if (!s.ok() && !isEOFError(s)) {
      trouble_.note(
          fmt::format("{} ends badly ({}); the text before it is kept", name_, s.error().message()));
      r_.reset();
      s = errEOF();
    }
    if (!s.ok() && k == 0) *st = s;
    return k;
  }

 private:
  std::unique_ptr<ByteReader> r_;
  ContentTrouble& trouble_;
  std::string name_;
};

// The streams of a content array read as one byte sequence, with a line feed between two
// streams so that a token at the end of one never runs on into the next. Each element's
// reader is opened only when the previous one has ended, so a long array never holds more than
// one decoder at a time; opening can raise (an unknown filter), which unwinds out of Interpret,
// unless the run collects trouble: then the element is left out and the next one read.
class joinedReader : public ByteReader {
 public:
  joinedReader(Value arr, objptr page, ContentTrouble* trouble)
      : arr_(std::move(arr)), n_(arr_.Len()), page_(page), trouble_(trouble) {}

  size_t Read(char* p, size_t n, platform::Status* st) override {
    while (true) {
      if (pendingSeam_) {
        if (n == 0) return 0;
        pendingSeam_ = false;
        p[0] = '\n';
        return 1;
      }
      if (!cur_) {
        if (next_ >= n_) {
          *st = errEOF();
          return 0;
        }
        currentBytes_ = 0;
        if (trouble_ != nullptr) {
          // An element that cannot be read is left out, and the next one read.
          std::string name = fmt::format("element {} of the contents", next_ + 1);
          try {
            current_ = arr_.Index(next_++);
            if (current_.Kind() == KindStream) name = contentStreamName(current_);
            cur_ = openTolerant(current_, *trouble_, name);
          } catch (const Failure& f) {
            trouble_->note(
                fmt::format("{} could not be read ({}); it was left out", name, f.error().message()));
          }
          if (!cur_) {
            pendingSeam_ = next_ < n_;
            continue;
          }
          cur_ = std::make_unique<keepReader>(std::move(cur_), *trouble_, name);
          continue;
        }
        current_ = arr_.Index(next_++);
        // A stream of the array that an earlier run found too large or broken fails at once,
        // as it does when a page names it alone.
        failIfRemembered(current_, page_);
        cur_ = current_.Reader();
        if (!cur_) {
          *st = platform::Error("stream not present");
          return 0;
        }
      }
      platform::Status s;
      size_t k = cur_->Read(p, n, &s);
      currentBytes_ += static_cast<int64_t>(k);
      if (!s.ok()) {
        if (!isEOFError(s)) {
          *st = s;
          return k;
        }
        cur_.reset();
        pendingSeam_ = next_ < n_;
      }
      if (k > 0) return k;
    }
  }

  // The element being read (or read last), its number from 1, and the bytes it gave.
  const Value& current() const { return current_; }
  int index() const { return next_; }
  int64_t currentBytes() const { return currentBytes_; }

 private:
  Value arr_;
  int n_;
  objptr page_;
  ContentTrouble* trouble_;
  int next_ = 0;
  bool pendingSeam_ = false;
  Value current_;
  int64_t currentBytes_ = 0;
  std::unique_ptr<ByteReader> cur_;
};

// Declared inline image lengths above this are not trusted (the data is scanned instead).
constexpr int64_t kMaxInlineImage = int64_t{1} << 40;

// Ends a source after `limit` bytes, so that one content stream cannot keep a page busy for
// ever (a small compressed stream can inflate to many gigabytes). Bytes read are also taken off
// `shared` when it is set (the page's own bytes, shared by its streams and forms). What the page
// reads past kPageContentAllowance is taken off the document's budget, once for each stream
// content: a copy of a stream already charged takes from the document's repeat total instead.
// A page that a PageTurns reading reads takes from the document only in its turn: a run that
// collects trouble (and may start again) then starts the page again, so that all it reads is
// decided after the pages before it. It notes how the reading ended, so that the run can
// remember a stream that is too large or broken.
class limitReader : public ByteReader {
 public:
  limitReader(std::unique_ptr<ByteReader> r, int64_t limit, int64_t* shared, docBudget* doc,
              const Value* single, const joinedReader* joined, const ContentTrouble* trouble)
      : r_(std::move(r)),
        limit_(limit),
        shared_(shared),
        doc_(doc),
        single_(single),
        joined_(joined),
        trouble_(trouble) {}
  size_t Read(char* p, size_t n, platform::Status* st) override {
    if (!r_) {
      *st = platform::Error("stream not present");
      return 0;
    }
    // A stop is obeyed between reads: a stream that decodes to gigabytes is given up at once.
    if (platform::StopRequested()) {
      *st = platform::Error("stopped", platform::ErrorKind::kStopped);
      return 0;
    }
    int64_t left = limit_ - read_;
    if (left <= 0) ownLimitReached = true;
    if (shared_ != nullptr && *shared_ <= 0 && left > 0) sharedSpent = true;
    if (shared_ != nullptr) left = std::min(left, *shared_);
    if (left <= 0 || documentSpent) {
      *st = errEOF();
      return 0;
    }
    if (static_cast<int64_t>(n) > left) n = static_cast<size_t>(left);
    size_t k = r_->Read(p, n, st);
    if (!st->ok() && !isEOFError(*st)) sourceFailed = true;
    read_ += static_cast<int64_t>(k);
    if (shared_ != nullptr) *shared_ -= static_cast<int64_t>(k);
    if (doc_ != nullptr && k > 0) charge(static_cast<int64_t>(k));
    return k;
  }

  bool ownLimitReached = false;  // the stream alone was read to `limit`, and had more
  bool sourceFailed = false;     // the stream's data failed to decode
  bool documentSpent = false;    // the document's budget ran out here
  bool sharedSpent = false;      // the bytes shared with the page and its forms ran out here
  int64_t bytesRead() const { return read_; }
  docBudget* doc() const { return doc_; }

  // Gives the document back what the stream being read took off its budget, now that it is
  // left out for its cap.
  void leaveOutCurrent() {
    if (doc_ == nullptr || charged_ <= 0) return;
    if (keyIndex_ != (joined_ != nullptr ? joined_->index() : 0)) return;  // it took nothing
    if (doc_->leaveOut(charged_, repeat_)) charged_ = 0;
  }

 private:
  void charge(int64_t k) {
    int64_t pageRead = shared_ != nullptr ? budgetBytes(kMaxContentBytes) - *shared_ : read_;
    int64_t past = std::min(k, pageRead - budgetBytes(kPageContentAllowance));
    if (past <= 0) return;
    int index = joined_ != nullptr ? joined_->index() : 0;
    if (shared_ != nullptr) {
      const bool mayRestart = trouble_ != nullptr && trouble_->mayRestart;
      switch (doc_->beforeTaking(mayRestart)) {
        case docBudget::pastAllowance::restart:
          if (mayRestart) throw ContentRestart{};
          break;
        case docBudget::pastAllowance::ahead: {
          // Noted now, taken off the totals in the page's turn.
          const bool fresh = index != keyIndex_;
          if (fresh) {
            keyIndex_ = index;
            const Value* strm = joined_ != nullptr ? &joined_->current() : single_;
            aheadKey_ = strm != nullptr ? streamContentKey(*strm) : 0;
          }
          doc_->noteAhead(aheadKey_, past, fresh);
          return;
        }
        case docBudget::pastAllowance::live:
          break;
      }
    }
    if (index != keyIndex_) {
      // The stream now read goes past the allowance: a copy of one charged before is a repeat.
      keyIndex_ = index;
      const Value* strm = joined_ != nullptr ? &joined_->current() : single_;
      uint64_t key = strm != nullptr ? streamContentKey(*strm) : 0;
      repeat_ = key != 0 && !doc_->firstCharge(key);
      charged_ = 0;
    }
    charged_ += past;
    if (!(repeat_ ? doc_->takeRepeatBytes(past) : doc_->takeContentBytes(past))) documentSpent = true;
  }

  std::unique_ptr<ByteReader> r_;
  int64_t limit_;
  int64_t read_ = 0;
  int64_t* shared_;
  docBudget* doc_;
  const Value* single_;
  const joinedReader* joined_;
  const ContentTrouble* trouble_;
  int keyIndex_ = -1;
  uint64_t aheadKey_ = 0;  // the content of stream keyIndex_, read ahead of the page's turn
  bool repeat_ = false;
  int64_t charged_ = 0;  // what the stream of keyIndex_ took off the document
};

// Raised by readComposite when an operand is too deep or too large; `open` is the number of
// its brackets still open.
struct operandTooLarge {
  int open;
};

// The rest of an array ("[" already read) or dictionary ("<<" already read) operand, read as
// the object reader reads one, but stopping past kMaxOperandDepth levels or kMaxOperandObjects
// objects, so one operand cannot fill memory with empty arrays.
object readComposite(buffer& b, bool isArray, int depth, size_t& objects);

// The object that token `t` starts inside an array or dictionary, as the object reader makes
// it: a nested array or dictionary, null for "null", "]" and ">>", a failure for any other
// keyword, else the token itself (a string, number, name, boolean, or the end of the data).
object element(buffer& b, token t, int depth, size_t& objects) {
  if (++objects > kMaxOperandObjects) throw operandTooLarge{depth};
  if (const std::string* kw = keywordText(t)) {
    if (*kw == "[") return readComposite(b, true, depth + 1, objects);
    if (*kw == "<<") return readComposite(b, false, depth + 1, objects);
    if (*kw == "null" || *kw == "]" || *kw == ">>") return std::monostate{};
    errorf(fmt::format("unexpected keyword {} parsing object", platform::Quote(*kw)));
  }
  return t;
}

// The rest of an array ("[" already read) or dictionary ("<<" already read) operand, read as
// the object reader reads one, but stopping past kMaxOperandDepth levels or kMaxOperandObjects
// objects, so one operand cannot fill memory with empty arrays.
object readComposite(buffer& b, bool isArray, int depth, size_t& objects) {
  if (depth > kMaxOperandDepth) throw operandTooLarge{depth};
  if (isArray) {
    auto a = std::make_shared<array>();
    for (;;) {
      token t = b.readToken();
      if (isKeyword(t, "]") || isEOF(t)) break;
      if (keywordText(t) == nullptr) {
        // A string, number, name or boolean goes in as it was read (as element() would give it).
        if (++objects > kMaxOperandObjects) throw operandTooLarge{depth};
        a->v.push_back(std::move(t));
        continue;
      }
      a->v.push_back(element(b, std::move(t), depth, objects));
    }
    return arrayPtr(std::move(a));
  }
  auto d = std::make_shared<dict>();
  for (;;) {
    token t = b.readToken();
    if (isKeyword(t, ">>") || isEOF(t)) break;
    auto* n = std::get_if<name>(&t);
    if (n == nullptr) {
      errorf(fmt::format("unexpected non-name key {}({}) parsing dictionary", typeName(t), plainText(t)));
    }
    std::string k = std::move(n->s);
    d->m.insert_or_assign(std::move(k), element(b, b.readToken(), depth, objects));
  }
  return dictPtr(std::move(d));
}

// Skips tokens until `open` brackets have closed (or the data ends).
void skipOpen(buffer& b, int open) {
  while (open > 0) {
    token t = b.readToken();
    if (isEOF(t)) return;
    const std::string* kw = keywordText(t);
    if (kw == nullptr) continue;
    if (*kw == "[" || *kw == "<<") open++;
    if (*kw == "]" || *kw == ">>") open--;
  }
}

size_t countObjects(const object& o, int depth) {
  if (depth > 2 * kMaxOperandDepth) return 1;
  size_t n = 1;
  if (const auto* a = std::get_if<arrayPtr>(&o)) {
    if (*a) {
      for (const object& e : (*a)->v) n += countObjects(e, depth + 1);
    }
  } else if (const auto* d = std::get_if<dictPtr>(&o)) {
    if (*d) {
      for (const auto& [k, v] : (*d)->m) n += countObjects(v, depth + 1);
    }
  }
  return n;
}

bool isOperandKeyword(std::string_view kw) {
  return kw == "[" || kw == "]" || kw == "<<" || kw == ">>" || kw == "null";
}

// The declared byte length of an inline image: /L or /Length among the operands between BI
// and ID, when it is a non-negative integer; -1 otherwise.
int64_t inlineImageLength(const Stack& stk) {
  for (size_t i = 0; i + 1 < stk.stack.size(); i++) {
    const std::string n = stk.stack[i].Name();
    if ((n == "L" || n == "Length") && stk.stack[i + 1].Kind() == KindInteger) {
      int64_t len = stk.stack[i + 1].Int64();
      return len >= 0 && len <= kMaxInlineImage ? len : -1;
    }
  }
  return -1;
}

// Inline image data held in memory at most, to be scanned again from its start when its
// declared length proves wrong; a longer declared length is skipped by count.
constexpr int64_t kMaxHeldInlineImage = int64_t{16} << 20;

// Finds the end of inline image data: white space, "E", "I", then white space or a delimiter.
struct eiScanner {
  int state = 1;  // 0: in data; 1: after white space; 2: after "E"; 3: after "EI"
  // Takes byte c; true when c ends the marker (c itself is not part of it).
  bool step(int c) {
    switch (state) {
      case 0:
        state = isSpace(c) ? 1 : 0;
        break;
      case 1:
        state = c == 'E' ? 2 : (isSpace(c) ? 1 : 0);
        break;
      case 2:
        state = c == 'I' ? 3 : (isSpace(c) ? 1 : 0);
        break;
      case 3:
        if (isSpace(c) || isDelim(c)) return true;
        state = 0;
        break;
    }
    return false;
  }
};

// The index just past "EI" when white space and "EI" follow at `at` of `held` (then white space,
// a delimiter or, with `ended`, the end of the data); npos otherwise.
size_t eiAt(std::string_view held, size_t at, bool ended) {
  size_t i = at;
  for (int guard = 0; i < held.size() && isSpace(static_cast<unsigned char>(held[i])) && guard < 64; guard++)
    i++;
  if (i + 2 > held.size() || held[i] != 'E' || held[i + 1] != 'I') return std::string::npos;
  i += 2;
  if (i == held.size()) return ended ? i : std::string::npos;
  int c = static_cast<unsigned char>(held[i]);
  return isSpace(c) || isDelim(c) ? i : std::string::npos;
}

// After "ID": skip the image data. With a declared length the data is skipped by count and
// accepted when "EI" follows after white space; otherwise (or when that check fails) the data is
// scanned from its start for white space, "EI" and a white-space or delimiter byte (or the end).
// A declared length that may be held is checked on bytes the buffer keeps and reads again, so
// every byte of a stream is read and scanned once however many images lie about their length.
void skipInlineImage(buffer& b, int64_t declared) {
  int c = b.readByte();  // the single white-space byte that ends "ID"
  if (b.eof) return;
  if (!isSpace(c)) b.unreadByte();
  if (declared > kMaxHeldInlineImage) {
    // Too long to hold: skipped by count, and accepted when "EI" follows. A count past what is
    // held is trusted only where the held bytes show no end marker (an image that long is rare,
    // a count that runs past the stream's end and takes the page's text with it is not); each
    // byte is scanned once. Data that ends before the held part does is scanned from its start.
    std::string_view held = b.peek(static_cast<size_t>(kMaxHeldInlineImage) + 72);
    if (held.size() > static_cast<size_t>(kMaxHeldInlineImage)) {
      eiScanner scan;
      for (size_t i = 0; i < held.size(); i++) {
        if (scan.step(static_cast<unsigned char>(held[i]))) {
          b.skip(i);
          return;
        }
      }
      b.seekForward(b.readOffset() + declared);
      std::string_view after = b.peek(72);
      if (after.empty()) return;
      size_t end = eiAt(after, 0, after.size() < 72);
      if (end != std::string::npos) {
        b.skip(end);
        return;
      }
      // The length was wrong, and the data before it is gone: the scan goes on from here.
    }
  } else if (declared >= 0) {
    const size_t want = static_cast<size_t>(declared) + 72;
    std::string_view held = b.peek(want);
    size_t end = eiAt(held, static_cast<size_t>(declared), held.size() < want);
    if (end != std::string::npos) {
      b.skip(end);
      return;
    }
    // The length was wrong: the data is scanned from its start.
  }
  eiScanner scan;
  while (true) {
    std::string_view ahead = b.peek(4096);
    if (ahead.empty()) return;  // the data ends: the image takes the rest
    for (size_t i = 0; i < ahead.size(); i++) {
      if (scan.step(static_cast<unsigned char>(ahead[i]))) {
        b.skip(i);
        return;
      }
    }
    b.skip(ahead.size());
  }
}

using dictMut = std::shared_ptr<dict>;

}  // namespace

size_t objectCount(const object& o) { return countObjects(o, 0); }

void Stack::Push(Value v) {
  objects_ += objectCount(v.data());
  stack.push_back(std::move(v));
}

Value Stack::Pop() {
  if (stack.empty()) {
    objects_ = 0;
    return Value();
  }
  Value v = std::move(stack.back());
  stack.pop_back();
  objects_ -= std::min(objects_, objectCount(v.data()));
  return v;
}

void Stack::Clear() {
  stack.clear();
  objects_ = 0;
}

void popArgs(Stack& stk, std::vector<Value>& out) {
  out.clear();
  out.swap(stk.stack);
  stk.Clear();
}

std::vector<Value> popArgs(Stack& stk) {
  std::vector<Value> out;
  popArgs(stk, out);
  return out;
}

namespace {
// The operators of the data in `b`, run to its end.
void runOperators(buffer& b, const OperatorHandler& handler);
}  // namespace

namespace {

// Says where a run that collects trouble stopped at a cap or a budget. A stream first found over
// its own cap is remembered and the page read again without it (ContentRestart), so the pages
// that name it read alike; what it took off the document's budget is given back.
void noteCut(limitReader& lim, const Value* culprit, const Value* spentOn, objptr page,
             ContentTrouble& trouble) {
  // A page that read ahead of its turn and was cut reads again in its turn: what it leaves out,
  // and what it learns of the stream, are decided after the pages before it.
  const bool cut = culprit != nullptr || lim.documentSpent || lim.ownLimitReached || lim.sharedSpent;
  if (cut && trouble.mayRestart && lim.doc() != nullptr && lim.doc()->awaitTurn()) throw ContentRestart{};
  if (culprit != nullptr) {
    rememberFailure(
        *culprit, page,
        Failure(platform::Error(fmt::format("{} is over the {}-byte limit", contentStreamName(*culprit),
                                            budgetBytes(kMaxContentBytes)),
                                platform::ErrorKind::kTooLarge),
                false));
    if (trouble.mayRestart && rememberedCap(*culprit)) {
      lim.leaveOutCurrent();
      throw ContentRestart{};
    }
  }
  // The stream being read when the document's budget ran out is left out the same way, for
  // every page and for good: the page reads again without it, so its other streams (its own
  // small text among them) are read within its allowance, and no page decodes that stream again.
  if (culprit == nullptr && spentOn != nullptr && lim.documentSpent && trouble.mayRestart) {
    rememberFailure(*spentOn, page,
                    Failure(platform::Error(fmt::format("{} is past the document's {}-byte content budget",
                                                        contentStreamName(*spentOn),
                                                        budgetBytes(kMaxDocumentContentBytes)),
                                            platform::ErrorKind::kTooLarge),
                            false));
    if (rememberedCap(*spentOn)) {
      lim.leaveOutCurrent();
      throw ContentRestart{};
    }
  }
  if (lim.documentSpent) {
    trouble.note(
        fmt::format("the document's content is over its {}-byte budget; the rest of the page was left out",
                    budgetBytes(kMaxDocumentContentBytes)));
    trouble.cut = true;
  } else if (lim.ownLimitReached || lim.sharedSpent) {
    trouble.note(fmt::format("the page's content is over the {}-byte limit; the rest of it was left out",
                             budgetBytes(kMaxContentBytes)));
    trouble.cut = true;
  }
}

}  // namespace

void Interpret(const Value& content, const OperatorHandler& handler) { Interpret(content, handler, nullptr); }

void Interpret(const Value& content, const OperatorHandler& handler, int64_t* bytesLeft, objptr page) {
  Interpret(content, handler, bytesLeft, page, nullptr);
}

namespace {
void addOnce(std::vector<std::string>& lines, std::string line) {
  if (lines.size() >= kMaxTroubleNotes || std::find(lines.begin(), lines.end(), line) != lines.end()) return;
  lines.push_back(std::move(line));
}
}  // namespace

void ContentTrouble::note(std::string line) { addOnce(notes, std::move(line)); }

void ContentTrouble::repaired(std::string line) { addOnce(repairs, std::move(line)); }

std::string contentStreamName(const Value& strm) {
  if (strm.ptr().isZero()) return "a content stream";
  return fmt::format("content stream {} {} R", strm.ptr().id, strm.ptr().gen);
}

void Interpret(const Value& content, const OperatorHandler& handler, int64_t* bytesLeft, objptr page,
               ContentTrouble* trouble) {
  // A stream of the document that an earlier run found too large or broken fails at once.
  docBudget* doc = content.reader() != nullptr ? &content.reader()->budget() : nullptr;
  const bool single = doc != nullptr && content.Kind() == KindStream;
  if (single && trouble == nullptr) failIfRemembered(content, page);
  std::unique_ptr<ByteReader> src;
  joinedReader* joined = nullptr;
  if (content.Kind() == KindArray) {
    auto j = std::make_unique<joinedReader>(content, page, trouble);
    joined = j.get();
    src = std::move(j);
  } else if (trouble != nullptr) {
    std::string name = contentStreamName(content);
    src = openTolerant(content, *trouble, name);
    if (!src) return;
    src = std::make_unique<keepReader>(std::move(src), *trouble, std::move(name));
  } else {
    src = content.Reader();
  }
  auto limited = std::make_unique<limitReader>(std::move(src), budgetBytes(kMaxContentBytes), bytesLeft, doc,
                                               single ? &content : nullptr, joined, trouble);
  limitReader* lim = limited.get();
  buffer b(std::move(limited), 0);
  b.allowEOF = true;
  b.allowObjptr = false;
  b.allowStream = false;

  // The stream a failure or the cap belongs to: the one being read when it came (an element
  // of an array, when it gave most of what was read).
  auto culprit = [&](bool capped) -> const Value* {
    if (single) return &content;
    if (joined == nullptr || joined->current().Kind() != KindStream) return nullptr;
    if (capped && joined->currentBytes() < budgetBytes(kMaxContentBytes) / 2) return nullptr;
    return &joined->current();
  };
  try {
    runOperators(b, handler);
  } catch (const Failure& f) {
    if (lim->sourceFailed && trouble == nullptr) {
      if (const Value* s = culprit(false)) rememberFailure(*s, page, f);
    }
    throw;
  }
  if (trouble != nullptr) {
    // The stream that read most of the page's bytes when they ran out is the one over its cap
    // (a form's own stream meets the bytes the page shares with it before its own limit).
    const Value* over = nullptr;
    if (lim->ownLimitReached || lim->sharedSpent) {
      if (single && lim->bytesRead() >= budgetBytes(kMaxContentBytes) / 2) {
        over = &content;
      } else if (joined != nullptr && joined->current().Kind() == KindStream &&
                 joined->currentBytes() >= budgetBytes(kMaxContentBytes) / 2) {
        over = &joined->current();
      }
    }
    const Value* spentOn = nullptr;  // the stream being read when the document's budget ran out
    if (lim->documentSpent) {
      if (single) {
        spentOn = &content;
      } else if (joined != nullptr && joined->current().Kind() == KindStream) {
        spentOn = &joined->current();
      }
    }
    noteCut(*lim, over, spentOn, page, *trouble);
    return;
  }
  if (lim->documentSpent) {
    errorf(fmt::format("the document's content is over its {}-byte budget",
                       budgetBytes(kMaxDocumentContentBytes)),
           platform::ErrorKind::kTooLarge);
  }
  if (lim->ownLimitReached) {
    if (const Value* s = culprit(true)) {
      rememberFailure(
          *s, page,
          Failure(platform::Error(fmt::format("content stream {} {} R is over the {}-byte limit", s->ptr().id,
                                              s->ptr().gen, budgetBytes(kMaxContentBytes)),
                                  platform::ErrorKind::kTooLarge),
                  false));
    }
  }
}

namespace {

void runOperators(buffer& b, const OperatorHandler& handler) {
  Stack stk;
  std::vector<dictMut> dicts;
  auto push = [&](object o) {
    if (stk.Len() >= kMaxOperands) stk.Clear();
    stk.Push(Value(nullptr, objptr{}, std::move(o)));
    if (stk.Objects() > kMaxOperandObjects && stk.Len() > 1) {
      // Only the newest operand stays, as when the count of operands overflows.
      Value top = stk.Pop();
      stk.Clear();
      stk.Push(std::move(top));
    }
  };

  while (true) {
    token t = b.readToken();
    if (isEOF(t)) return;
    const std::string* kwText = keywordText(t);
    // Compared as a view: its length first, so that most comparisons end there.
    const std::string_view kw = kwText != nullptr ? std::string_view(*kwText) : std::string_view();
    if (kwText != nullptr && (kw == "[" || kw == "<<")) {
      try {
        size_t objects = 0;
        object o;
        try {
          o = readComposite(b, kw == "[", 1, objects);
        } catch (const operandTooLarge& e) {
          // An operand too large to hold reads as null, as a whole: its remaining tokens are
          // skipped so that its pieces do not become operands of their own.
          skipOpen(b, e.open);
        }
        push(std::move(o));
      } catch (const Failure&) {
        // A malformed operand is dropped; reading goes on where it stopped.
      }
      continue;
    }
    if (kwText == nullptr) {
      // A string, number, name or boolean is an operand as it stands.
      push(std::move(t));
      continue;
    }
    if (isOperandKeyword(kw)) {
      // "null", and a stray "]" or ">>", read as null.
      push(std::monostate{});
      continue;
    }
    const std::string_view op = kw;
    if (op == "def") {
      Value val = stk.Pop();
      if (dicts.empty()) continue;
      Value key = stk.Pop();
      if (key.Kind() == KindName) dicts.back()->m[key.Name()] = val.data();
    } else if (op == "end") {
      if (dicts.empty()) raisePlain("mismatched begin/end");
      dicts.pop_back();
    } else if (op == "pop") {
      stk.Pop();
    } else if (op == "dict") {
      stk.Pop();
      push(dictPtr(std::make_shared<dict>()));
    } else if (op == "begin") {
      Value v = stk.Pop();
      const dictPtr* d = std::get_if<dictPtr>(&v.data());
      if (v.Kind() != KindDict || d == nullptr || *d == nullptr) raisePlain("cannot begin non-dict");
      if (static_cast<int>(dicts.size()) >= kMaxDictDepth) raisePlain("dictionary stack overflow");
      // Operands are parsed afresh from this stream and shared with nothing outside this run,
      // so the dictionary may be filled in place, as PostScript's begin/def do.
      dicts.push_back(std::const_pointer_cast<dict>(*d));
    } else if (op == "currentdict") {
      if (dicts.empty()) raisePlain("no current dictionary");
      push(dictPtr(dicts.back()));
    } else if (op == "ID") {
      int64_t declared = inlineImageLength(stk);
      stk.Clear();
      skipInlineImage(b, declared);
    } else {
      bool found = false;
      for (auto it = dicts.rbegin(); it != dicts.rend(); ++it) {
        auto e = (*it)->m.find(op);
        if (e != (*it)->m.end()) {
          push(e->second);
          found = true;
          break;
        }
      }
      if (!found) handler(stk, op);
    }
  }
}

}  // namespace

}  // namespace pdf
