// Standard output as a terminal or not, the locale's character set, and
// standard output taken for a log.
#include "platform/console.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace platform {

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool LocaleIsUtf8() {
  // A locale object of its own: setlocale would change how the whole
  // program classifies bytes.
  const locale_t user = newlocale(LC_CTYPE_MASK, "", locale_t{0});
  if (user == locale_t{0}) {
    return false;
  }
  const bool utf8 = std::strcmp(nl_langinfo_l(CODESET, user), "UTF-8") == 0;
  freelocale(user);
  return utf8;
}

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
