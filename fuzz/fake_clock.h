// A stand-in for platform/real_time.cc in the fuzz builds: the calendar
// clock, set ahead by as much as the fuzz target asks.
#pragma once

#include <cstdint>

namespace fake_clock {

// Makes RealTimeNow run `seconds` ahead of the real clock from now on (0,
// the default: the real clock). A target uses it to have a file it has just
// written count as one that was written long enough ago to be trusted.
void SetAhead(int64_t seconds);

}  // namespace fake_clock
