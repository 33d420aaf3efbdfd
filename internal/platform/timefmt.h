// Local wall-clock time in the fixed forms the system writes.
#pragma once

#include <chrono>
#include <string>

namespace platform {

using Clock = std::chrono::system_clock;

// "2024-03-05" in the local zone.
std::string FormatDate(Clock::time_point t);
// "2024-03-05T14:07:09+01:00" in the local zone (whole seconds; "Z" when the offset is zero).
std::string FormatRFC3339(Clock::time_point t);
// The same with fractional seconds (nanoseconds, trailing zeros dropped), as the watcher's
// events carry.
std::string FormatRFC3339Nano(Clock::time_point t);
// strftime-style layout in the local zone ("%Y-%m-%d %H%M").
std::string FormatLocal(Clock::time_point t, const char* layout);

// Days in the month of that year in the Gregorian calendar, leap years included (0 for a month
// outside 1-12).
int DaysInMonth(int year, int month);

}  // namespace platform
