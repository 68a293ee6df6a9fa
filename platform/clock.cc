// The clocks from clock_gettime(2), and calendar time as text, with English
// names whatever the locale says.
#include "platform/clock.h"

#include <time.h>

#include <cstdio>

namespace platform {
namespace {

const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed",
                                 "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A field out of range must not index past a table.
template <size_t N>
const char* Name(const char* const (&table)[N], int index) {
  return (index >= 0 && static_cast<size_t>(index) < N)
             ? table[static_cast<size_t>(index)]
             : "???";
}

}  // namespace

std::string FormatDateText(const std::tm& tm) {
  char text[96];
  // The year is widened: tm_year + 1900 can overflow an int.
  const int n =
      std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %04lld",
                    Name(kWeekdays, tm.tm_wday), Name(kMonths, tm.tm_mon),
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    static_cast<long long>(tm.tm_year) + 1900);
  return n < 0 ? std::string() : std::string(text);
}

std::string LocalDateText() {
  const time_t now = time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) {
    // Only a clock far outside any calendar gets here: show the epoch.
    const time_t epoch = 0;
    (void)gmtime_r(&epoch, &local);
  }
  return FormatDateText(local);
}

std::string LocalIsoTime() { return LocalIsoTimeAt(time(nullptr)); }

std::string LocalIsoTimeAt(int64_t seconds) {
  const time_t at = static_cast<time_t>(seconds);
  std::tm local{};
  if (localtime_r(&at, &local) == nullptr) {
    return "1970-01-01T00:00:00+00:00";
  }
  const long offset_minutes = local.tm_gmtoff / 60;
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char text[64];
  const int n = std::snprintf(
      text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld",
      static_cast<long long>(local.tm_year) + 1900, local.tm_mon + 1,
      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
      offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return n < 0 ? std::string() : std::string(text);
}

RealTime RealTimeNow() {
  timespec now{};
  (void)clock_gettime(CLOCK_REALTIME, &now);
  return RealTime{static_cast<int64_t>(now.tv_sec),
                  static_cast<int64_t>(now.tv_nsec)};
}

int64_t MonotonicMillis() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    return 0;
  }
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

void PauseMillis(int millis) {
  const int bounded = millis < 0 ? 0 : millis > 1000 ? 1000 : millis;
  const timespec wait{bounded / 1000, (bounded % 1000) * 1000000L};
  (void)nanosleep(&wait, nullptr);  // a signal ends it early: so be it
}

}  // namespace platform
