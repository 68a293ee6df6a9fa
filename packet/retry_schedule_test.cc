// The retry queue's durations and back-off, as tables.
#include "packet/retry_schedule.h"

#include <gtest/gtest.h>

namespace packet {
namespace {

TEST(ParseDuration, TakesAWholeNumberAndOneUnit) {
  struct Case {
    const char* text;
    int64_t seconds;  // -1: refused
  };
  // The 3650d and 3651d rows sit on either side of kMaxDuration, and 007m shows that leading zeros
  // are harmless.
  const Case kCases[] = {
      {"5m", 300},
      {"4h", 14400},
      {"2d", 172800},
      {"90s", 90},
      {"007m", 420},
      {"3650d", 3650 * kDay},
      {"3651d", -1},                  // beyond ten years
      {"99999999999999999999s", -1},  // would wrap
      {"0m", -1},
      {"5", -1},
      {"m", -1},
      {"", -1},
      {"5M", -1},
      {"5w", -1},
      {"-5m", -1},
      {"+5m", -1},
      {" 5m", -1},
      {"5m ", -1},
      {"5 m", -1},
      {"1h30m", -1},
  };
  for (const Case& c : kCases) {
    const std::optional<int64_t> got = ParseDuration(c.text);
    // A parsed duration is at least 1, so -1 can only mean a refusal.
    EXPECT_EQ(c.seconds, got.value_or(-1)) << c.text;
  }
}

TEST(FormatDuration, GivesWhatParseDurationReads) {
  // Only positive values make the round trip: FormatDuration writes 0 as "0s", which ParseDuration
  // refuses.
  for (const int64_t seconds : {int64_t{1}, int64_t{90}, int64_t{300},
                                4 * kHour, 2 * kDay, 36 * kHour}) {
    EXPECT_EQ(seconds, ParseDuration(FormatDuration(seconds)).value_or(-1))
        << seconds;
  }
  EXPECT_EQ("5m", FormatDuration(300));
  // A day and a half is not whole in days, so the hours are tried next and give 36.
  EXPECT_EQ("36h", FormatDuration(36 * kHour));
}

TEST(ParseRetry, FirstAndOptionalCeiling) {
  struct Case {
    const char* text;
    bool ok;
    int64_t first, max;
  };
  // In "5m:1h:2h" the split is at the first colon, and "1h:2h" then fails as a duration.
  const Case kCases[] = {
      {"5m", true, 300, 4 * kHour},
      {"5m:1h", true, 300, kHour},
      {"5h", true, 5 * kHour, 5 * kHour},  // no ceiling below the first wait
      {"5m:5m", true, 300, 300},
      {"1h:5m", false, 0, 0},  // a ceiling below the first wait
      {"5m:", false, 0, 0},
      {":1h", false, 0, 0},
      {"5m:1h:2h", false, 0, 0},
      {"5", false, 0, 0},
  };
  for (const Case& c : kCases) {
    RetrySchedule schedule;
    // Differs from the default of five days, so resetting the whole schedule would show.
    schedule.give_up = 123;
    // A wrong verdict ends the test here, since the checks below depend on it.
    ASSERT_EQ(c.ok, ParseRetry(c.text, &schedule)) << c.text;
    EXPECT_EQ(123, schedule.give_up) << c.text;
    if (c.ok) {
      EXPECT_EQ(c.first, schedule.first) << c.text;
      EXPECT_EQ(c.max, schedule.max) << c.text;
    } else {
      EXPECT_EQ(0, schedule.first) << c.text;  // unchanged
    }
  }
}

TEST(WaitAfter, DoublesUpToTheCeiling) {
  RetrySchedule schedule;
  schedule.first = 5 * kMinute;
  schedule.max = kHour;
  // The fifth wait would be 4800 and is cut to the ceiling, where the sixth stays.
  const int64_t kWant[] = {300, 600, 1200, 2400, 3600, 3600};
  for (uint32_t failures = 1; failures <= 6; ++failures) {
    EXPECT_EQ(kWant[failures - 1], WaitAfter(schedule, failures)) << failures;
  }
  // However many failures, the wait neither wraps nor takes long to find.
  EXPECT_EQ(kHour, WaitAfter(schedule, UINT32_MAX));
  schedule.max = kMaxDuration;
  // From 300, twenty doublings give 314,572,800, still below the ceiling; the next one passes it
  // and is cut back.
  EXPECT_EQ(kMaxDuration, WaitAfter(schedule, UINT32_MAX));
}

TEST(IsGivenUp, CountsFromTheFirstFailure) {
  RetrySchedule schedule;  // give up after 5d
  const int64_t first = 1'000'000;
  EXPECT_FALSE(IsGivenUp(schedule, first, first));
  // One second short of the limit is not enough; the next line shows that reaching it exactly is.
  EXPECT_FALSE(IsGivenUp(schedule, first, first + 5 * kDay - 1));
  EXPECT_TRUE(IsGivenUp(schedule, first, first + 5 * kDay));
  // Without the early return for a clock set back, the unsigned difference would be huge and count
  // as given up.
  EXPECT_FALSE(IsGivenUp(schedule, first, first - kDay));  // clock set back
  // The distance is 2^64 - 1, too large for int64_t but just within uint64_t.
  EXPECT_TRUE(IsGivenUp(schedule, INT64_MIN, INT64_MAX));  // no wrap
}

}  // namespace
}  // namespace packet
