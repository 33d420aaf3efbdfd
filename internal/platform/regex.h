// Regular expressions through RE2 (RE2 syntax; of the alternatives that match at a position the
// first written wins, not the longest). Matching always runs over the whole text, so ^, $, \b and
// \A see the real context of every match. Each byte that is not valid UTF-8 matches as U+FFFD
// (so "." matches it and broken text is never skipped over); offsets always refer to the
// caller's text.
//
//   static const platform::Regex re(R"((?i)total\s*:?\s*\$?([\d,]+\.\d{2}))");
//   for (const auto& m : re.FindAll(text)) use(m.group(1), m.start(1));
//   std::string s = re.ReplaceAll(text, "$1");   // $1, ${1}, ${name}, $$ as templates
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace platform {

// One match: group 0 is the whole match; a group that did not take part has start -1.
struct Match {
  std::string_view text;                     // the subject the match was taken from
  std::vector<std::pair<long, long>> spans;  // [start, end) byte offsets per group, -1 if unset

  bool has(size_t i) const { return i < spans.size() && spans[i].first >= 0; }
  std::string group(size_t i) const;      // empty when unset
  std::string_view view(size_t i) const;  // empty when unset
  long start(size_t i = 0) const { return i < spans.size() ? spans[i].first : -1; }
  long end(size_t i = 0) const { return i < spans.size() ? spans[i].second : -1; }
};

class Regex {
 public:
  // Compiles the pattern; an invalid pattern aborts the program with its error (patterns are
  // fixed literals, so this is a programming error caught by any test). Use Compile for
  // patterns that come from outside.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // nullptr and the error text when the pattern does not compile.
  static std::unique_ptr<Regex> Compile(std::string_view pattern, std::string* error = nullptr);

  bool Matches(std::string_view text) const;              // anywhere in the text
  bool FindFirst(std::string_view text, Match* m) const;  // leftmost match
  // Successive non-overlapping matches, at most `limit` (negative: all); an empty match right
  // after the previous match is skipped, so a pattern that can match nothing does not report a
  // second, empty match where the previous one ended.
  std::vector<Match> FindAll(std::string_view text, long limit = -1) const;
  // The matches FindAll gives, handed to `fn` one at a time as they are found, so that a text of
  // a million matches never holds them all at once.
  void ForEachMatch(std::string_view text, const std::function<void(const Match&)>& fn) const;

  // Every match replaced by the template: $1 / ${1} / ${name} expand to groups (a missing group
  // is empty, and $name takes the longest run of letters, digits and '_'), $$ is a dollar.
  std::string ReplaceAll(std::string_view text, std::string_view tmpl) const;
  // Every match replaced by the text exactly.
  std::string ReplaceAllLiteral(std::string_view text, std::string_view repl) const;
  // Every match replaced by what the function returns for it.
  std::string ReplaceAllFunc(std::string_view text, const std::function<std::string(const Match&)>& fn) const;
  // The text cut at each match, at most `limit` pieces (negative: all; 0: none), the last piece
  // holding the rest of the text; an empty match at the very start adds no empty first piece, and
  // an empty text gives one empty piece.
  std::vector<std::string> Split(std::string_view text, long limit = -1) const;

  // The index of the group with this name, (?P<name>...), -1 when there is none.
  int SubexpIndex(std::string_view name) const;
  // The text with every regular-expression metacharacter (\.+*?()|[]{}^$) escaped, so it
  // matches literally.
  static std::string QuoteMeta(std::string_view text);

  // The template expanded for one match, by the rules of ReplaceAll.
  std::string Expand(std::string_view tmpl, const Match& m) const;

  const std::string& pattern() const { return pattern_; }
  const re2::RE2& re() const { return *re_; }

 private:
  Regex(std::string pattern, std::unique_ptr<re2::RE2> re);

  std::string pattern_;
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace platform
