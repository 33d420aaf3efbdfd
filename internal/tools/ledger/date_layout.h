// Reading a whole date text against a fixed layout, the way the documents' dates are matched
// everywhere in the tax pack, budget and folder helpers. Layouts use the reference date's
// tokens: "2006" (four-digit year), "01"/"02" (two-digit month/day), "1"/"2" (one or two
// digits), "January"/"Jan" (English month names, any letter case); a space matches a run of
// spaces; every other byte matches itself.
//
//   tools::ledger::CivilDate d;
//   if (tools::ledger::parseDateLayout("Feb 9, 2024", "Jan 2, 2006", &d)) use(d.year, d.month, d.day);
#pragma once

#include <string_view>

namespace tools::ledger {

struct CivilDate {
  int year = 0;
  int month = 0;
  int day = 0;
};

// True when the whole text reads with the layout as a real calendar date (month 1-12, a day the
// month has, leap years included); nothing may follow the date.
bool parseDateLayout(std::string_view text, std::string_view layout, CivilDate* out);

}  // namespace tools::ledger
