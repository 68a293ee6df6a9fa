// The console query: standard output a terminal or not.
#include "platform/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace platform {
namespace {

TEST(StdoutIsTerminal, FalseForAFile) {
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  dup2(null, STDOUT_FILENO);
  const bool terminal = StdoutIsTerminal();
  dup2(saved, STDOUT_FILENO);
  close(null);
  close(saved);
  EXPECT_FALSE(terminal);
}

}  // namespace
}  // namespace platform
