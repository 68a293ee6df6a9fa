// The program runner starts a program as a sysop's shell would, whatever
// the test process itself was started with.
#include "tests/run_program.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {
namespace {

// The mask `name` ("SigIgn", "SigBlk") of /proc/PID/status `lines`.
uint64_t MaskOf(const std::string& lines, const std::string& name) {
  const size_t at = lines.find("\n" + name + ":");
  if (at == std::string::npos) {
    ADD_FAILURE() << name << " missing in " << lines;
    return 0;
  }
  return std::stoull(lines.substr(at + name.size() + 2), nullptr, 16);
}

uint64_t Bit(int signal_number) { return uint64_t{1} << (signal_number - 1); }

// The test process as nohup(1) in a background job would leave it, with
// SIGTERM blocked besides; all put back when it goes.
class InheritedSignals {
 public:
  InheritedSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (size_t i = 0; i < kIgnored.size(); ++i) {
      (void)sigaction(kIgnored[i], &ignore, &old_[i]);
    }
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    (void)sigprocmask(SIG_BLOCK, &term, &old_mask_);
  }
  ~InheritedSignals() {
    (void)sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    for (size_t i = 0; i < kIgnored.size(); ++i) {
      (void)sigaction(kIgnored[i], &old_[i], nullptr);
    }
  }
  InheritedSignals(const InheritedSignals&) = delete;
  InheritedSignals& operator=(const InheritedSignals&) = delete;

 private:
  static constexpr std::array<int, 3> kIgnored = {SIGHUP, SIGINT, SIGQUIT};
  struct sigaction old_[kIgnored.size()]{};
  sigset_t old_mask_;
};

// An ignored or blocked signal survives exec: left to the test process's
// own start, a stop signal would never reach the program under test.
TEST(RunProgram, StartsWithTheSignalsAtTheirDefaultsButThoseAskedIgnored) {
  const InheritedSignals inherited;
  struct Case {
    const char* name;
    std::vector<int> ignored;
    uint64_t expected;
  };
  const Case kCases[] = {
      {"none asked", {}, 0},
      {"SIGHUP asked", {SIGHUP}, Bit(SIGHUP)},
  };
  for (const Case& c : kCases) {
    RunOptions options;
    options.args = {"/proc/self/status"};
    options.ignored_signals = c.ignored;
    const RunResult run = RunProgram("/bin/cat", options);
    ASSERT_EQ(0, run.status) << c.name << run.err;
    EXPECT_EQ(c.expected, MaskOf(run.out, "SigIgn")) << c.name;
    EXPECT_EQ(0u, MaskOf(run.out, "SigBlk")) << c.name;
  }
}

}  // namespace
}  // namespace testing_support
