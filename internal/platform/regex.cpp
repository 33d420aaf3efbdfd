#include "internal/platform/regex.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "internal/platform/unicode.h"

namespace platform {

namespace {

// A non-null pointer for empty views, so RE2's submatch pointers can be turned into offsets.
std::string_view Anchor(std::string_view text) {
  static const char kEmpty[1] = {0};
  return text.data() == nullptr ? std::string_view(kEmpty, 0) : text;
}

RE2::Options QuietOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// The text as RE2 sees it. RE2 skips bytes that are not UTF-8, while we match each as U+FFFD
// (so "." and [^x] still see them); so an invalid text is matched in a repaired copy (one U+FFFD
// per bad byte) and every offset is mapped back to the caller's text.
class Subject {
 public:
  explicit Subject(std::string_view text) : orig_(Anchor(text)), view_(orig_) {
    if (unicode::ValidUTF8(orig_)) return;
    fixed_.reserve(orig_.size() + 32);
    map_.reserve(orig_.size() + 32);
    for (size_t i = 0; i < orig_.size();) {
      size_t n;
      char32_t r = unicode::DecodeRune(orig_, i, &n);
      if (r == 0xFFFD && n == 1) {
        fixed_ += "\xEF\xBF\xBD";
        map_.insert(map_.end(), 3, static_cast<long>(i));
      } else {
        fixed_.append(orig_.substr(i, n));
        for (size_t k = 0; k < n; ++k) map_.push_back(static_cast<long>(i + k));
      }
      i += n;
    }
    map_.push_back(static_cast<long>(orig_.size()));
    view_ = fixed_;
  }
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  std::string_view view() const { return view_; }
  std::string_view orig() const { return orig_; }
  long Orig(long p) const { return map_.empty() || p < 0 ? p : map_[static_cast<size_t>(p)]; }

  // The match with its offsets moved to the caller's text.
  Match ToOrig(Match m) const {
    m.text = orig_;
    if (!map_.empty()) {
      for (auto& sp : m.spans) sp = {Orig(sp.first), Orig(sp.second)};
    }
    return m;
  }

 private:
  std::string_view orig_;
  std::string_view view_;
  std::string fixed_;
  std::vector<long> map_;
};

// Runs the regex from `pos` over the whole text; the spans of every group, or false.
bool MatchAt(const RE2& re, std::string_view text, size_t pos, Match* m) {
  int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(static_cast<size_t>(ngroups));
  re2::StringPiece subject(text.data(), text.size());
  if (!re.Match(subject, pos, text.size(), RE2::UNANCHORED, sub.data(), ngroups)) return false;
  m->text = text;
  m->spans.assign(static_cast<size_t>(ngroups), {-1, -1});
  for (int i = 0; i < ngroups; ++i) {
    if (sub[i].data() == nullptr) continue;
    long s = static_cast<long>(sub[i].data() - text.data());
    m->spans[i] = {s, s + static_cast<long>(sub[i].size())};
  }
  return true;
}

// The width of the character at pos (1 for an invalid byte), 0 at the end.
size_t StepWidth(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  size_t n;
  unicode::DecodeRune(text, pos, &n);
  return n;
}

}  // namespace

std::string Match::group(size_t i) const { return std::string(view(i)); }

std::string_view Match::view(size_t i) const {
  if (!has(i)) return {};
  return text.substr(static_cast<size_t>(spans[i].first),
                     static_cast<size_t>(spans[i].second - spans[i].first));
}

Regex::Regex(std::string_view pattern) : pattern_(pattern) {
  re_ = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), QuietOptions());
  if (!re_->ok()) {
    std::fprintf(stderr, "regexp: Compile(%s): %s\n", pattern_.c_str(), re_->error().c_str());
    std::abort();
  }
}

Regex::Regex(std::string pattern, std::unique_ptr<RE2> re)
    : pattern_(std::move(pattern)), re_(std::move(re)) {}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::unique_ptr<Regex> Regex::Compile(std::string_view pattern, std::string* error) {
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), QuietOptions());
  if (!re->ok()) {
    if (error) *error = "error parsing regexp: " + re->error();
    return nullptr;
  }
  return std::unique_ptr<Regex>(new Regex(std::string(pattern), std::move(re)));
}

bool Regex::Matches(std::string_view input) const {
  Subject subject(input);
  std::string_view text = subject.view();
  return re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

bool Regex::FindFirst(std::string_view input, Match* m) const {
  Subject subject(input);
  Match tmp;
  if (!MatchAt(*re_, subject.view(), 0, &tmp)) return false;
  if (m) *m = subject.ToOrig(std::move(tmp));
  return true;
}

namespace {

// Successive non-overlapping matches of `re` in `input`, at most `limit` (negative: all), each
// handed to `take`; an empty match right after the previous match is skipped.
template <class Take>
void eachMatch(const re2::RE2& re, std::string_view input, long limit, Take take) {
  Subject subject(input);
  std::string_view text = subject.view();
  if (limit == 0) return;
  size_t n = limit < 0 ? text.size() + 1 : static_cast<size_t>(limit);
  size_t taken = 0;
  long prevMatchEnd = -1;
  size_t pos = 0;
  while (taken < n && pos <= text.size()) {
    Match m;
    if (!MatchAt(re, text, pos, &m)) break;
    bool accept = true;
    if (m.end() == static_cast<long>(pos)) {
      // An empty match right after the previous match is not reported.
      if (m.start() == prevMatchEnd) accept = false;
      size_t w = StepWidth(text, pos);
      pos = w > 0 ? pos + w : text.size() + 1;
    } else {
      pos = static_cast<size_t>(m.end());
    }
    prevMatchEnd = m.end();
    if (accept) {
      take(subject.ToOrig(std::move(m)));
      taken++;
    }
  }
}

}  // namespace

std::vector<Match> Regex::FindAll(std::string_view input, long limit) const {
  std::vector<Match> all;
  eachMatch(*re_, input, limit, [&](Match&& m) { all.push_back(std::move(m)); });
  return all;
}

void Regex::ForEachMatch(std::string_view input, const std::function<void(const Match&)>& fn) const {
  eachMatch(*re_, input, -1, [&](Match&& m) { fn(m); });
}

namespace {

// A group name in a template: ${name}, or after a bare $ the longest run of letters, digits and
// '_' (so "$1x" names the group "1x", which is empty, not group 1 followed by "x").
bool ExtractName(std::string_view s, std::string_view* name, long* num, size_t* used) {
  if (s.empty()) return false;
  bool brace = false;
  size_t i = 0;
  if (s[0] == '{') {
    brace = true;
    i = 1;
  }
  size_t begin = i;
  while (i < s.size()) {
    size_t n;
    char32_t r = unicode::DecodeRune(s, i, &n);
    if (!unicode::IsLetter(r) && !unicode::IsDigit(r) && r != '_') break;
    i += n;
  }
  if (i == begin) return false;
  *name = s.substr(begin, i - begin);
  if (brace) {
    if (i >= s.size() || s[i] != '}') return false;
    ++i;
  }
  long v = 0;
  for (char c : *name) {
    if (c < '0' || c > '9' || v >= 100000000) {
      v = -1;
      break;
    }
    v = v * 10 + (c - '0');
  }
  if ((*name)[0] == '0' && name->size() > 1) v = -1;
  *num = v;
  *used = i;
  return true;
}

}  // namespace

std::string Regex::Expand(std::string_view tmpl, const Match& m) const {
  std::string dst;
  while (!tmpl.empty()) {
    size_t d = tmpl.find('$');
    if (d == std::string_view::npos) break;
    dst.append(tmpl.substr(0, d));
    tmpl.remove_prefix(d + 1);
    if (!tmpl.empty() && tmpl[0] == '$') {
      dst.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    std::string_view name;
    long num;
    size_t used;
    if (!ExtractName(tmpl, &name, &num, &used)) {
      dst.push_back('$');  // malformed: the dollar stays as text
      continue;
    }
    tmpl.remove_prefix(used);
    if (num >= 0) {
      if (m.has(static_cast<size_t>(num))) dst.append(m.view(static_cast<size_t>(num)));
    } else {
      const auto& names = re_->CapturingGroupNames();
      for (const auto& [idx, gname] : names) {
        if (gname == name && m.has(static_cast<size_t>(idx))) {
          dst.append(m.view(static_cast<size_t>(idx)));
          break;
        }
      }
    }
  }
  dst.append(tmpl);
  return dst;
}

std::string Regex::ReplaceAllFunc(std::string_view input,
                                  const std::function<std::string(const Match&)>& fn) const {
  Subject subject(input);
  std::string_view text = subject.view();
  std::string_view orig = subject.orig();
  auto copyOrig = [&](std::string& out, size_t from, size_t to) {
    long a = subject.Orig(static_cast<long>(from)), b = subject.Orig(static_cast<long>(to));
    out.append(orig.substr(static_cast<size_t>(a), static_cast<size_t>(b - a)));
  };
  std::string buf;
  size_t lastMatchEnd = 0;
  size_t searchPos = 0;
  while (searchPos <= text.size()) {
    Match m;
    if (!MatchAt(*re_, text, searchPos, &m)) break;
    size_t a0 = static_cast<size_t>(m.start()), a1 = static_cast<size_t>(m.end());
    copyOrig(buf, lastMatchEnd, a0);
    // No replacement for an empty match right after another match.
    if (a1 > lastMatchEnd || a0 == 0) buf += fn(subject.ToOrig(m));
    lastMatchEnd = a1;
    size_t width = StepWidth(text, searchPos);
    if (searchPos + width > a1) {
      searchPos += width;
    } else if (searchPos + 1 > a1) {
      ++searchPos;
    } else {
      searchPos = a1;
    }
  }
  copyOrig(buf, lastMatchEnd, text.size());
  return buf;
}

std::string Regex::ReplaceAll(std::string_view text, std::string_view tmpl) const {
  return ReplaceAllFunc(text, [&](const Match& m) { return Expand(tmpl, m); });
}

std::string Regex::ReplaceAllLiteral(std::string_view text, std::string_view repl) const {
  std::string r(repl);
  return ReplaceAllFunc(text, [&](const Match&) { return r; });
}

std::vector<std::string> Regex::Split(std::string_view text, long limit) const {
  text = Anchor(text);
  std::vector<std::string> out;
  if (limit == 0) return out;
  if (!pattern_.empty() && text.empty()) return {""};
  std::vector<Match> matches = FindAll(text, limit);
  size_t beg = 0, end = 0;
  for (const auto& m : matches) {
    if (limit > 0 && static_cast<long>(out.size()) == limit - 1) break;
    end = static_cast<size_t>(m.start());
    if (m.end() != 0) out.emplace_back(text.substr(beg, end - beg));
    beg = static_cast<size_t>(m.end());
  }
  if (end != text.size()) out.emplace_back(text.substr(beg));
  return out;
}

int Regex::SubexpIndex(std::string_view name) const {
  for (const auto& [idx, gname] : re_->CapturingGroupNames()) {
    if (gname == name) return idx;
  }
  return -1;
}

std::string Regex::QuoteMeta(std::string_view text) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace platform
