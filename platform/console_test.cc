// The console queries: terminal or not, and a clock that never goes back.
#include "platform/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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

TEST(MonotonicMillis, CountsMilliseconds) {
  const int64_t start = MonotonicMillis();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const int64_t elapsed = MonotonicMillis() - start;
  EXPECT_GE(elapsed, 30);
  EXPECT_LT(elapsed, 5000);
}

}  // namespace
}  // namespace platform
