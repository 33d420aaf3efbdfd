/*
 * Matches a date text against a layout of reference-date tokens by walking the layout and the text
 * together from the front. Each token reads its field through getNum or monthName, which move the
 * text view forward only on success; any other layout byte must match itself. Once the layout is
 * used up, the text must be empty, year, month and day must all have been read, and the day is
 * checked against the month's length.
 */
#include "internal/tools/ledger/date_layout.h"

#include <string>

#include "internal/platform/strings.h"
#include "internal/platform/timefmt.h"

namespace tools::ledger {
namespace {

// A number of one or two digits (exactly two when fixed).
bool getNum(std::string_view* s, bool fixed, int* out) {
  if (s->empty() || !platform::IsASCIIDigit((*s)[0])) return false;
  // With one digit, a fixed field fails ("7" under "01"), but a free one reads 7.
  if (s->size() < 2 || !platform::IsASCIIDigit((*s)[1])) {
    if (fixed) return false;
    *out = (*s)[0] - '0';
    s->remove_prefix(1);
    return true;
  }
  *out = ((*s)[0] - '0') * 10 + ((*s)[1] - '0');
  s->remove_prefix(2);
  return true;
}

constexpr std::string_view kMonths[] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};

bool monthName(std::string_view* s, bool shortForm, int* out) {
  for (int i = 0; i < 12; i++) {
    // The short form compares only the first three letters, in any case: "feb" gives 2.
    std::string_view name = shortForm ? kMonths[i].substr(0, 3) : kMonths[i];
    if (s->size() >= name.size() && platform::EqualFoldASCII(s->substr(0, name.size()), name)) {
      *out = i + 1;
      s->remove_prefix(name.size());
      return true;
    }
  }
  return false;
}

}  // namespace

bool parseDateLayout(std::string_view text, std::string_view layout, CivilDate* out) {
  CivilDate d;
  bool haveYear = false, haveMonth = false, haveDay = false;
  std::string_view s = text;
  std::string_view l = layout;
  while (!l.empty()) {
    if (l.starts_with("2006")) {
      if (s.size() < 4) return false;
      for (int i = 0; i < 4; i++) {
        if (!platform::IsASCIIDigit(s[i])) return false;
      }
      d.year = 0;
      for (int i = 0; i < 4; i++) d.year = d.year * 10 + (s[i] - '0');
      s.remove_prefix(4);
      l.remove_prefix(4);
      haveYear = true;
    } else if (l.starts_with("January")) {
      if (!monthName(&s, false, &d.month)) return false;
      l.remove_prefix(7);
      haveMonth = true;
    } else if (l.starts_with("Jan")) {
      if (!monthName(&s, true, &d.month)) return false;
      l.remove_prefix(3);
      haveMonth = true;
    } else if (l.starts_with("01") || l[0] == '1') {
      bool fixed = l.starts_with("01");
      if (!getNum(&s, fixed, &d.month)) return false;
      if (d.month < 1 || d.month > 12) return false;
      l.remove_prefix(fixed ? 2 : 1);
      haveMonth = true;
    } else if (l.starts_with("02") || l[0] == '2') {
      bool fixed = l.starts_with("02");
      if (!getNum(&s, fixed, &d.day)) return false;
      l.remove_prefix(fixed ? 2 : 1);
      // The day is range-checked only at the end, once year and month are known.
      haveDay = true;
    } else if (l[0] == ' ') {
      // A run of spaces in the layout takes a run of spaces in the text.
      if (!s.empty() && s[0] != ' ') return false;
      while (!l.empty() && l[0] == ' ') l.remove_prefix(1);
      while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    } else {
      if (s.empty() || s[0] != l[0]) return false;
      s.remove_prefix(1);
      l.remove_prefix(1);
    }
  }
  // Trailing text fails the match: "2024-01-02x" under "2006-01-02".
  if (!s.empty()) return false;
  // A layout with no day, such as "2006-01", never matches.
  if (!haveYear || !haveMonth || !haveDay) return false;
  // "Feb 30, 2024" fails here, since February 2024 has 29 days.
  if (d.day < 1 || d.day > platform::DaysInMonth(d.year, d.month)) return false;
  *out = d;
  return true;
}

}  // namespace tools::ledger
