// Standard output as the progress display sees it.
#pragma once

#include <cstdint>

namespace platform {

// True when standard output is a terminal.
bool StdoutIsTerminal();

// Milliseconds on a clock that only moves forward, for pacing flushes.
int64_t MonotonicMillis();

}  // namespace platform
