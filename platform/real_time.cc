// The calendar clock of file_stamp.h, from clock_gettime(2). It has a file
// of its own so that the fuzz builds can put a clock of their own in its
// place (fuzz/fake_clock.cc), as they do with spawn.cc.
#include <time.h>

#include "platform/file_stamp.h"

namespace platform {

RealTime RealTimeNow() {
  timespec ts{};
  (void)clock_gettime(CLOCK_REALTIME, &ts);
  return RealTime{static_cast<int64_t>(ts.tv_sec),
                  static_cast<int64_t>(ts.tv_nsec)};
}

}  // namespace platform
