/*
 * Formats system_clock times as local wall-clock text. Every formatter goes through ToLocal, which
 * yields a std::tm from localtime_r and a non-negative nanosecond remainder; DateTime and Offset
 * build the RFC 3339 pieces from that tm. DaysInMonth stands apart.
 */
#include "internal/platform/timefmt.h"

#include <fmt/format.h>

#include <ctime>

namespace platform {

namespace {

struct Local {
  std::tm tm{};
  long nanos = 0;
};

Local ToLocal(Clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long long rem = ns % 1000000000;
  // Example: -1.5 s gives secs -1 and rem -500000000 by truncation, then secs -2 and rem
  // 500000000.
  if (rem < 0) {  // floor for times before 1970
    rem += 1000000000;
    --secs;
  }
  Local l;
  std::time_t tt = static_cast<std::time_t>(secs);
  localtime_r(&tt, &l.tm);
  l.nanos = static_cast<long>(rem);
  return l;
}

std::string Offset(const std::tm& tm) {
  long off = tm.tm_gmtoff;
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // tm_gmtoff counts seconds east of UTC: -19800 gives "-05:30".
  return fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
}

std::string DateTime(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string FormatDate(Clock::time_point t) {
  Local l = ToLocal(t);
  return fmt::format("{:04}-{:02}-{:02}", l.tm.tm_year + 1900, l.tm.tm_mon + 1, l.tm.tm_mday);
}

std::string FormatRFC3339(Clock::time_point t) {
  Local l = ToLocal(t);
  return DateTime(l.tm) + Offset(l.tm);
}

std::string FormatRFC3339Nano(Clock::time_point t) {
  Local l = ToLocal(t);
  std::string frac;
  if (l.nanos != 0) {
    // A remainder of 120000000 gives ".120000000", trimmed to ".12"; the nonzero check keeps the
    // trimming from reaching the dot.
    frac = fmt::format(".{:09}", l.nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  return DateTime(l.tm) + frac + Offset(l.tm);
}

std::string FormatLocal(Clock::time_point t, const char* layout) {
  Local l = ToLocal(t);
  char buf[512];
  // strftime returns 0 when the result does not fit in 512 bytes, so the result is then empty.
  size_t n = std::strftime(buf, sizeof buf, layout, &l.tm);
  return std::string(buf, n);
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  // Example: 1900 is not a leap year, but 2000 is.
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

}  // namespace platform
