// Date text: the fixed English shape, whatever the locale; and a monotonic
// clock that counts milliseconds.
#include "platform/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Compares date texts with times built field by field, and checks that the millisecond clock
// advances by at least the length of a sleep. Months count from 0 and weekdays from Sunday as 0,
// as in std::tm, while the year is given in full. The tests of local time set TZ, call tzset so
// that the C library takes it up, and afterwards put the old value back, because the whole process
// shares the environment.
std::tm Tm(int year, int mon, int mday, int wday, int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = mday;
  tm.tm_wday = wday;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return tm;
}

TEST(FormatDateText, WritesTheFixedShape) {
  struct Case {
    std::tm tm;
    const char* text;
  };
  const Case kCases[] = {
      {Tm(1993, 2, 2, 2, 9, 7, 5), "Tue Mar 02 09:07:05 1993"},
      {Tm(2026, 11, 31, 4, 23, 59, 60), "Thu Dec 31 23:59:60 2026"},
      {Tm(2000, 0, 1, 6, 0, 0, 0), "Sat Jan 01 00:00:00 2000"},
      {Tm(1985, 6, 14, 0, 12, 30, 1), "Sun Jul 14 12:30:01 1985"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.text, FormatDateText(c.tm));
  }
}

TEST(FormatDateText, OutOfRangeFieldsStayInBounds) {
  EXPECT_EQ("??? ??? 02 09:07:05 1993",
            FormatDateText(Tm(1993, 12, 2, 7, 9, 7, 5)));
  std::tm far = Tm(1993, 2, 2, 2, 9, 7, 5);
  far.tm_year = 2147483647;  // + 1900 overflows an int
  EXPECT_EQ("Tue Mar 02 09:07:05 2147485547", FormatDateText(far));
}

// The text is local time (the zone applied) with English names, even when
// the locale's names differ, where such a locale is installed.
TEST(LocalDateText, IsLocalTimeInTheFixedShape) {
  const char* old_tz = std::getenv("TZ");
  // Copied, because the setenv below may overwrite the text that getenv points to.
  const std::string saved_tz = old_tz != nullptr ? old_tz : "";
  const char* old_locale = std::setlocale(LC_TIME, nullptr);
  const std::string saved_locale = old_locale != nullptr ? old_locale : "C";
  setenv("TZ", "QRP-3", 1);  // three hours east of UTC
  tzset();
  (void)std::setlocale(LC_TIME, "de_DE.UTF-8");

  // The second may turn during the call, so a text for any second from before to after is
  // accepted.
  const time_t before = time(nullptr);
  const std::string text = LocalDateText();
  const time_t after = time(nullptr);

  (void)std::setlocale(LC_TIME, saved_locale.c_str());
  if (old_tz != nullptr) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  std::vector<std::string> expected;
  for (time_t t = before; t <= after; ++t) {
    // Adding 10,800 seconds and reading the sum as UTC gives the local fields without the zone
    // setting.
    const time_t shifted = t + 3 * 3600;
    std::tm tm{};
    ASSERT_NE(nullptr, gmtime_r(&shifted, &tm));
    expected.push_back(FormatDateText(tm));
  }
  EXPECT_NE(expected.end(), std::find(expected.begin(), expected.end(), text))
      << text << " is not " << expected.front();
}

TEST(MonotonicMillis, CountsMilliseconds) {
  const int64_t start = MonotonicMillis();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const int64_t elapsed = MonotonicMillis() - start;
  EXPECT_GE(elapsed, 30);
  // A count in microseconds would give about 30,000 and break this limit, which still leaves a
  // busy machine ample time.
  EXPECT_LT(elapsed, 5000);
}

TEST(LocalIsoTimeAt, GivesTheTimeInTheZoneOfTZ) {
  const char* old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  ASSERT_EQ(0, setenv("TZ", "UTC0", 1));
  tzset();
  EXPECT_EQ("2027-01-15T08:00:00+00:00", LocalIsoTimeAt(1'800'000'000));
  ASSERT_EQ(0, setenv("TZ", "XXX-1", 1));
  tzset();
  EXPECT_EQ("2027-01-15T09:00:00+01:00", LocalIsoTimeAt(1'800'000'000));
  // The year of this time does not fit the int in std::tm; the result is then the epoch at +00:00,
  // even with TZ an hour east.
  EXPECT_EQ("1970-01-01T00:00:00+00:00", LocalIsoTimeAt(INT64_MAX));
  if (old != nullptr) {
    (void)setenv("TZ", saved.c_str(), 1);
  } else {
    (void)unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace platform
