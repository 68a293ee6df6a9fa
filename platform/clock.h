// Clocks: calendar time, as the host writes it into files and the kernel
// stamps file changes, and a monotonic clock for pacing and time limits.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace platform {

// A point on the calendar clock, as the kernel stamps file changes.
struct RealTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;  // 0 to 999,999,999
  auto operator<=>(const RealTime&) const = default;
};

// The calendar clock now, to the nanosecond.
RealTime RealTimeNow();

// `tm` as "Tue Mar 02 09:07:05 1993": 24 characters, English names whatever
// the locale, day of the month with a leading zero. Pure.
std::string FormatDateText(const std::tm& tm);

// The local date and time now, formatted as FormatDateText does.
std::string LocalDateText();

// The local date and time now in ISO 8601 with its offset from UTC, as
// "2026-12-24T07:09:16+01:00", for logs that other programs read.
std::string LocalIsoTime();

// The same for `seconds` of the calendar clock (Unix time); a time outside
// any calendar gives 1970-01-01T00:00:00+00:00.
std::string LocalIsoTimeAt(int64_t seconds);

// Milliseconds on a clock that only moves forward: for pacing flushes and
// for time limits, which a change of the calendar clock must not move.
int64_t MonotonicMillis();

// Waits `millis` milliseconds (0 to 1000), or less when a signal comes.
void PauseMillis(int millis);

}  // namespace platform
