/*
 * Checks the time formatters against one fixed instant in several zones, plus the month-length
 * helper. SetZone sets TZ for each case, and TearDown clears it so later tests see the default
 * zone.
 */
#include "internal/platform/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace platform {
namespace {

// 2024-03-05T14:07:09Z plus the given nanoseconds.
Clock::time_point At(long nanos) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1709647629) +
                                                                       std::chrono::nanoseconds(nanos)));
}

class TimeFmt : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
};

TEST_F(TimeFmt, FixedForms) {
  struct Case {
    const char* tz;
    long nanos;
    const char* date;
    const char* rfc3339;
    const char* nano;
  } cases[] = {
      {"UTC0", 0, "2024-03-05", "2024-03-05T14:07:09Z", "2024-03-05T14:07:09Z"},
      {"UTC0", 500000000, "2024-03-05", "2024-03-05T14:07:09Z", "2024-03-05T14:07:09.5Z"},
      {"CET-1", 123000, "2024-03-05", "2024-03-05T15:07:09+01:00", "2024-03-05T15:07:09.000123+01:00"},
      {"IST-5:30", 0, "2024-03-05", "2024-03-05T19:37:09+05:30", "2024-03-05T19:37:09+05:30"},
      {"XST+11", 1, "2024-03-05", "2024-03-05T03:07:09-11:00", "2024-03-05T03:07:09.000000001-11:00"},
      {"YST-10", 0, "2024-03-06", "2024-03-06T00:07:09+10:00", "2024-03-06T00:07:09+10:00"},
  };
  // POSIX TZ offsets carry the opposite sign. "XST+11" is eleven hours behind UTC, so 14:07:09
  // becomes 03:07:09-11:00. "YST-10" moves it to 00:07:09 on the next day, which changes the date
  // as well. The nano form drops trailing zeros: 500000000 ns gives ".5" and zero gives no
  // fraction.
  for (const auto& c : cases) {
    SetZone(c.tz);
    auto t = At(c.nanos);
    EXPECT_EQ(FormatDate(t), c.date) << c.tz;
    EXPECT_EQ(FormatRFC3339(t), c.rfc3339) << c.tz;
    EXPECT_EQ(FormatRFC3339Nano(t), c.nano) << c.tz;
  }
}

TEST_F(TimeFmt, Layout) {
  SetZone("UTC0");
  EXPECT_EQ(FormatLocal(At(0), "%Y-%m-%d %H%M"), "2024-03-05 1407");
  EXPECT_EQ(FormatLocal(At(0), ""), "");
}

TEST_F(TimeFmt, BeforeTheEpoch) {
  SetZone("UTC0");
  auto t = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(-1500)));
  // -1.5 s is two whole seconds before the epoch plus half a second, so the printed fraction stays
  // positive.
  EXPECT_EQ(FormatRFC3339Nano(t), "1969-12-31T23:59:58.5Z");
}

TEST(Calendar, DaysInMonth) {
  struct Case {
    int year, month, want;
  } cases[] = {
      {2024, 1, 31}, {2024, 2, 29},  {2023, 2, 28}, {1900, 2, 28}, {2000, 2, 29},
      {2024, 4, 30}, {2024, 12, 31}, {2024, 0, 0},  {2024, 13, 0},
  };
  // 1900 is not a leap year but 2000 is; months outside 1..12 give 0.
  for (const auto& c : cases) EXPECT_EQ(DaysInMonth(c.year, c.month), c.want) << c.year << "-" << c.month;
}

}  // namespace
}  // namespace platform
