// platform::RealTimeNow for the fuzz builds: the real calendar clock, ahead
// by what the fuzz target set.
#include "fuzz/fake_clock.h"

#include <chrono>

#include "platform/file_stamp.h"

namespace fake_clock {
namespace {

int64_t ahead_seconds = 0;

}  // namespace

void SetAhead(int64_t seconds) { ahead_seconds = seconds; }

}  // namespace fake_clock

namespace platform {

RealTime RealTimeNow() {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const int64_t nanos = since_epoch.count();
  return RealTime{nanos / 1000000000 + fake_clock::ahead_seconds,
                  nanos % 1000000000};
}

}  // namespace platform
