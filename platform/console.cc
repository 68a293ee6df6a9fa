// Standard output as a terminal or not, and a clock for pacing output.
#include "platform/console.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace platform {

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

int64_t MonotonicMillis() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    return 0;
  }
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

void IgnoreFileSizeSignal() { (void)signal(SIGXFSZ, SIG_IGN); }

}  // namespace platform
