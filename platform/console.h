// Standard output as the progress display sees it, and the process set-up
// that a long unattended run needs.
#pragma once

#include <cstdint>

namespace platform {

// True when standard output is a terminal.
bool StdoutIsTerminal();

// Milliseconds on a clock that only moves forward, for pacing flushes.
int64_t MonotonicMillis();

// Makes a write beyond the file-size limit (ulimit -f) fail with an error
// instead of killing the process, so that it can be reported and nothing is
// left half done. Programs started by SpawnAndWait get the default back.
void IgnoreFileSizeSignal();

}  // namespace platform
