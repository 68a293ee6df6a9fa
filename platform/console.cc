// Standard output as a terminal or not, and taken for a log.
#include "platform/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace platform {

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

File TakeStandardOutput(Divert divert) {
  (void)std::fflush(stdout);
  const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    return File();
  }
  if (divert == Divert::kToStderr && dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    (void)close(fd);
    return File();
  }
  return File(fd);
}

}  // namespace platform
