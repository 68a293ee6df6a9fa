// Deferred stop signals: recorded, not fatal; an ignored one stays ignored;
// the old actions come back.
#include "platform/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <csignal>

namespace platform {
namespace {

TEST(StopSignals, FirstSignalIsRecordedAndTheProcessLives) {
  {
    const StopSignals stop({SIGHUP, SIGTERM});
    EXPECT_EQ(0, StopSignals::Pending());
    ASSERT_EQ(0, raise(SIGTERM));
    ASSERT_EQ(0, raise(SIGHUP));
    EXPECT_EQ(SIGTERM, StopSignals::Pending());
    // raise() is kill(2) from within: no terminal sent it.
    EXPECT_EQ(0u, StopSignals::TerminalInterrupts());
  }
  struct sigaction now {};
  ASSERT_EQ(0, sigaction(SIGTERM, nullptr, &now));
  EXPECT_EQ(SIG_DFL, now.sa_handler);
}

TEST(StopSignals, IgnoredSignalStaysIgnored) {
  const auto old = std::signal(SIGHUP, SIG_IGN);
  {
    const StopSignals stop({SIGHUP});
    ASSERT_EQ(0, raise(SIGHUP));
    EXPECT_EQ(0, StopSignals::Pending());
  }
  struct sigaction now {};
  ASSERT_EQ(0, sigaction(SIGHUP, nullptr, &now));
  EXPECT_EQ(SIG_IGN, now.sa_handler);
  (void)std::signal(SIGHUP, old);
}

}  // namespace
}  // namespace platform
