// The retry queue's durations and back-off. Every value is bounded by
// kMaxDuration before it is multiplied, so no sum or product wraps.
#include "packet/retry_schedule.h"

#include <algorithm>

namespace packet {
namespace {

// The match is case-sensitive, and a digit in the unit's place ends here as nullopt, so "55" is
// refused.
std::optional<int64_t> UnitSeconds(char unit) {
  switch (unit) {
    case 's':
      return 1;
    case 'm':
      return kMinute;
    case 'h':
      return kHour;
    case 'd':
      return kDay;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<int64_t> ParseDuration(std::string_view text) {
  // Also keeps back() off an empty view, where it is undefined.
  if (text.size() < 2) {
    return std::nullopt;
  }
  const std::optional<int64_t> unit = UnitSeconds(text.back());
  if (!unit) {
    return std::nullopt;
  }
  int64_t value = 0;
  for (const char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
    // Checked after each digit, so the next step multiplies at most 315,360,000 by ten.
    if (value > kMaxDuration) {
      return std::nullopt;
    }
  }
  // Dividing the limit avoids an oversized product: for days it is 3650, so 3651d is refused.
  if (value == 0 || value > kMaxDuration / *unit) {
    return std::nullopt;
  }
  return value * *unit;
}

std::string FormatDuration(int64_t seconds) {
  const struct {
    int64_t size;
    char unit;
  } kUnits[] = {{kDay, 'd'}, {kHour, 'h'}, {kMinute, 'm'}};
  for (const auto& u : kUnits) {
    // Every unit divides zero, so without the first test 0 would come out as "0d".
    if (seconds > 0 && seconds % u.size == 0) {
      return std::to_string(seconds / u.size) + u.unit;
    }
  }
  return std::to_string(seconds) + 's';
}

bool ParseRetry(std::string_view text, RetrySchedule* schedule) {
  const size_t colon = text.find(':');
  const std::optional<int64_t> first = ParseDuration(text.substr(0, colon));
  if (!first) {
    return false;
  }
  // The default comes from a fresh RetrySchedule, so a max already in `schedule` has no influence.
  int64_t max = std::max(RetrySchedule().max, *first);
  if (colon != std::string_view::npos) {
    const std::optional<int64_t> given = ParseDuration(text.substr(colon + 1));
    if (!given || *given < *first) {
      return false;
    }
    max = *given;
  }
  // Written only once both parts have passed, which leaves `schedule` untouched on failure.
  schedule->first = *first;
  schedule->max = max;
  return true;
}

int64_t WaitAfter(const RetrySchedule& schedule, uint32_t failures) {
  int64_t wait = std::clamp<int64_t>(schedule.first, 0, kMaxDuration);
  // With `wait` as lower bound, a max below first is raised to first, and clamp's bounds stay in
  // order.
  const int64_t max = std::clamp<int64_t>(schedule.max, wait, kMaxDuration);
  // A positive wait reaches any ceiling within 29 doublings; a zero wait would otherwise loop
  // `failures` times.
  for (uint32_t i = 1; i < failures && wait > 0 && wait < max; ++i) {
    wait *= 2;  // at most 2 * kMaxDuration: no overflow
  }
  // The last doubling may overshoot: 2400 becomes 4800 and is cut to a max of 3600.
  return std::min(wait, max);
}

bool IsGivenUp(const RetrySchedule& schedule, int64_t first_failure,
               int64_t now) {
  // A clock set back counts as no time passed, never as a wrap.
  if (now < first_failure) {
    return false;
  }
  const uint64_t elapsed =
      static_cast<uint64_t>(now) - static_cast<uint64_t>(first_failure);
  // Tested before the cast, which would turn a negative give_up into a huge limit.
  return schedule.give_up <= 0 ||
         elapsed >= static_cast<uint64_t>(schedule.give_up);
}

}  // namespace packet
