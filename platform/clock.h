// Clocks: calendar time, as the host writes it into files, and a monotonic
// clock for pacing output.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace platform {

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

// Milliseconds on a clock that only moves forward, for pacing flushes.
int64_t MonotonicMillis();

}  // namespace platform
