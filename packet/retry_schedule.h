// The retry queue's rules as pure functions: durations as sysops write them
// ("5m", "4h", "2d"), the wait that doubles after each failure up to a
// ceiling, and when a message is given up. Times are seconds of the
// calendar clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace packet {

inline constexpr int64_t kMinute = 60;
inline constexpr int64_t kHour = 60 * kMinute;
inline constexpr int64_t kDay = 24 * kHour;
// The longest duration taken: ten years, far within every sum made of it.
inline constexpr int64_t kMaxDuration = 3650 * kDay;

// How the queue treats a message whose dispatch did not end handled.
struct RetrySchedule {
  int64_t first = 0;           // the first wait
  int64_t max = 4 * kHour;     // the longest wait
  int64_t give_up = 5 * kDay;  // held this long after the first failure
};

// `text` as seconds: a whole number from 1 on followed by one unit, s
// (seconds), m (minutes), h (hours) or d (days), at most kMaxDuration in
// all. nullopt for anything else: no unit, another unit, a sign, blanks.
std::optional<int64_t> ParseDuration(std::string_view text);

// `seconds` in the largest unit that divides it whole, as ParseDuration
// reads it: 300 gives "5m", 90 "90s", 0 "0s".
std::string FormatDuration(int64_t seconds);

// Reads "FIRST" or "FIRST:MAX" into `schedule` (first and max; give_up
// stays). Without MAX the ceiling is 4h, or FIRST when that is longer.
// False, `schedule` unchanged, when a duration does not parse or MAX is
// shorter than FIRST.
bool ParseRetry(std::string_view text, RetrySchedule* schedule);

// The wait after the `failures`-th failure in a row (1 for the first):
// first, doubled for each failure after the first, at most max.
int64_t WaitAfter(const RetrySchedule& schedule, uint32_t failures);

// True when a message that first failed at `first_failure` has failed for
// give_up or longer at `now`, and is to be held.
bool IsGivenUp(const RetrySchedule& schedule, int64_t first_failure,
               int64_t now);

}  // namespace packet
