/*
 * Cleans the resolved field values before they are shown. PostProcessFields first trims every
 * value, so the date readers and blank checks see trimmed text. It then rewrites each date field
 * listed in kDatePairs through normalizeDateString and keeps the written form under a twin key.
 * Last, it decides whether the vendor field stays. Dates are read by hand-written scanners for ISO
 * and month-name forms and by one anchored pattern for numeric forms, and each reading must name a
 * real calendar day.
 */
#include "internal/docpipeline/fields_postprocess.h"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "internal/platform/regex.h"
#include "internal/platform/strfmt.h"
#include "internal/platform/strings.h"
#include "internal/platform/timefmt.h"
#include "internal/platform/unicode.h"

namespace docpipeline {

namespace {

namespace uni = platform::unicode;

struct DatePair {
  const char* field;
  const char* documentKey;
};

// Each date field and the key its written form is kept under; this order is the order of the
// returned notes.
constexpr DatePair kDatePairs[] = {
    {"date", "date_on_document"},         {"due_date", "due_date_on_document"},
    {"dob", "dob_on_document"},           {"dos", "dos_on_document"},
    {"admitted", "admitted_on_document"}, {"discharged", "discharged_on_document"},
};

constexpr const char* kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const platform::Regex& documentTitleWords() {
  static const platform::Regex re(
      R"((?i)(report|summary|discharge|imaging|diagnostic|prescription|statement|invoice|receipt))");
  return re;
}

const platform::Regex& numericDate() {
  // The separators the date patterns accept: the same day-first rule holds for each.
  static const platform::Regex re(R"(^(\d{1,2})[/-](\d{1,2})[/-](\d{2,4})$)");
  return re;
}

// The month is range-checked before DaysInMonth is called, so that call only gets 1 to 12; day 0
// fails as well.
bool realDay(int year, int month, int day) {
  return month >= 1 && month <= 12 && day >= 1 && day <= platform::DaysInMonth(year, month);
}

std::string ymd(int year, int month, int day) {
  return fmt::format("{:04d}-{:02d}-{:02d}", year, month, day);
}

// A space in the month-name forms matches a run of one or more spaces.
bool skipSpaces(std::string_view& s) {
  // At least one space is required, so "Mar5, 2024" fails, and a tab does not count as a space.
  if (s.empty() || s[0] != ' ') return false;
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return true;
}

bool skipLiteral(std::string_view& s, std::string_view lit) {
  if (s.substr(0, lit.size()) != lit) return false;
  s.remove_prefix(lit.size());
  return true;
}

// YYYY-MM-DD exactly, naming a real calendar day.
bool readISO(std::string_view s, int* y, int* m, int* d) {
  // Only the shape and the digits are checked here: "2024-02-30" has the right shape, but realDay
  // rejects it.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!platform::IsASCIIDigit(s[i])) return false;
  }
  *y = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  *m = (s[5] - '0') * 10 + (s[6] - '0');
  *d = (s[8] - '0') * 10 + (s[9] - '0');
  return realDay(*y, *m, *d);
}

// "<Month> D, YYYY" with the month read from `names` (any letter case), then an optional
// literal period after the month name when `period` is set. The day takes one or two digits.
bool readMonthName(std::string_view s, const char* const (&names)[12], bool period, int* y, int* m, int* d) {
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    std::string_view n = names[i];
    // Names compare without regard to case, so "MAR 5, 2024" gets month 3 from the short list
    // after the long list fails.
    if (s.size() >= n.size() && platform::EqualFoldASCII(s.substr(0, n.size()), n)) {
      month = i + 1;
      s.remove_prefix(n.size());
      break;
    }
  }
  if (month == 0) return false;
  if (period && !skipLiteral(s, ".")) return false;
  if (!skipSpaces(s)) return false;
  if (s.empty() || !platform::IsASCIIDigit(s[0])) return false;
  int day = s[0] - '0';
  s.remove_prefix(1);
  if (!s.empty() && platform::IsASCIIDigit(s[0])) {
    day = day * 10 + (s[0] - '0');
    s.remove_prefix(1);
  }
  if (!skipLiteral(s, ",")) return false;
  if (!skipSpaces(s)) return false;
  // The year must end the text exactly, so "Mar 5, 2024 x" is not read.
  if (s.size() != 4 || !platform::IsASCIIDigit(s[0]) || !platform::IsASCIIDigit(s[1]) ||
      !platform::IsASCIIDigit(s[2]) || !platform::IsASCIIDigit(s[3]))
    return false;
  int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  if (!realDay(year, month, day)) return false;
  *y = year;
  *m = month;
  *d = day;
  return true;
}

bool blank(const FieldMap& fields, const char* key) {
  auto it = fields.find(key);
  return it == fields.end() || uni::TrimSpace(it->second).empty();
}

std::string normalizeDateField(FieldMap& fields, const char* field, const char* documentKey) {
  auto it = fields.find(field);
  if (it == fields.end()) return {};
  std::string value(uni::TrimSpace(it->second));
  if (value.empty()) return {};
  auto [normal, note] = normalizeDateString(value);
  // The twin key is written only when the form changed. "March 5, 2024" stores date "2024-03-05"
  // and date_on_document "March 5, 2024", while an ISO or unreadable date adds no twin key.
  if (normal != value) fields[documentKey] = value;
  fields[field] = normal;
  return note;
}

}  // namespace

std::pair<std::string, std::string> normalizeDateString(std::string_view raw) {
  std::string value(uni::TrimSpace(raw));
  int y = 0, m = 0, d = 0;
  if (readISO(value, &y, &m, &d)) return {value, {}};
  if (readMonthName(value, kLongMonths, false, &y, &m, &d) ||
      readMonthName(value, kShortMonths, false, &y, &m, &d) ||
      readMonthName(value, kShortMonths, true, &y, &m, &d)) {
    return {ymd(y, m, d), {}};
  }
  platform::Match match;
  // Anything that is not wholly three numbers joined by / or - comes back as written. Each group
  // holds at most four digits, so stoi cannot overflow.
  if (!numericDate().FindFirst(value, &match)) return {value, {}};
  int month = std::stoi(match.group(1));
  int day = std::stoi(match.group(2));
  int year = std::stoi(match.group(3));
  // Example: for "25/12/24", the year becomes 2024, and 25 cannot be a month, so the two numbers
  // swap. The result is 2024-12-25 with no note.
  if (year < 100) year += 2000;
  // A first number above 12 cannot be a month: the date is written day first (13/05/2024).
  if (month > 12 && day <= 12) std::swap(month, day);
  // A written date that names no real day is kept as written rather than rolled into another
  // date: the reader sees what the document says, not a guess.
  if (!realDay(year, month, day)) return {value, {}};
  std::string note;
  // When both numbers are 12 or under, either order is possible: "03/04/2024" gives 2024-03-04
  // with a note. "05/05/2024" reads the same both ways and gets no note.
  if (month <= 12 && day <= 12 && month != day) {
    note = fmt::format(
        "date {} was read as month/day/year (US order); change it on the document if that is wrong",
        platform::Quote(value));
  }
  return {ymd(year, month, day), note};
}

std::string trimFieldValue(std::string_view value) {
  std::string_view v = uni::TrimSpace(value);
  // Each round drops only the period and then re-trims: "ACME CORP . ." becomes "ACME CORP ." and
  // then "ACME CORP".
  while (v.ends_with(" .")) {
    v.remove_suffix(1);
    v = uni::TrimSpace(v);
  }
  return std::string(v);
}

bool documentLooksLikeBill(const FieldMap& fields) {
  return !blank(fields, "invoice_number") || !blank(fields, "total");
}

bool isDocumentTitleVendor(std::string_view value) {
  std::string up = uni::ToUpper(uni::TrimSpace(value));
  if (up.empty()) return false;
  // Company markers are checked before title words, so "REPORT SUPPLY" is kept. Title words match
  // anywhere in the value, so "STATEMENTS" counts as one.
  for (const char* marker : {"SUPPLY", "ELECTRIC", "INC.", " LLC"}) {
    if (up.find(marker) != std::string::npos) return false;
  }
  if (documentTitleWords().Matches(up)) return true;
  return up.ends_with(" .");
}

std::vector<std::string> PostProcessFields(FieldMap& fields) {
  for (auto& [key, value] : fields) value = trimFieldValue(value);
  std::vector<std::string> notes;
  for (const auto& pair : kDatePairs) {
    std::string note = normalizeDateField(fields, pair.field, pair.documentKey);
    if (!note.empty()) notes.push_back(std::move(note));
  }
  auto vendor = fields.find("vendor");
  // The vendor is removed when the fields do not look like a bill at all, or when the vendor
  // itself reads like a title.
  if (vendor != fields.end() && (!documentLooksLikeBill(fields) || isDocumentTitleVendor(vendor->second))) {
    fields.erase(vendor);
  }
  return notes;
}

}  // namespace docpipeline
