// Starting handler programs: statuses, programs that cannot start, names
// with spaces, the argument vector, output order and waiting through
// signals. Handlers are small shell scripts in the temporary host.
#include "platform/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/scoped_env.h"
#include "tests/temp_host.h"

namespace platform {
namespace {

// When this test binary is itself started as a handler (ArgumentsPass
// Unchanged), it writes its raw argument vector to the file named by
// QUORP_SPAWN_ARGS_OUT and ends before any test runs.
const bool kStartedAsHandler = [] {
  const char* out = std::getenv("QUORP_SPAWN_ARGS_OUT");
  if (out == nullptr) {
    return false;
  }
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::ostringstream bytes;
  bytes << cmdline.rdbuf();
  std::ofstream(out, std::ios::binary) << bytes.str();
  _exit(0);
}();

using testing_support::ScopedEnv;

class SpawnTest : public testing_support::TempHost {
 protected:
  void SetUp() override {
    TempHost::SetUp();
    const char* path = std::getenv("PATH");
    path_.emplace(
        "PATH", Path("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  }
  void TearDown() override {
    path_.reset();
    TempHost::TearDown();
  }

  int Run(const char* program, std::vector<const char*> args = {}) {
    if (args.empty()) {
      args.push_back(program);
    }
    return SpawnAndWait(program, args);
  }

 private:
  std::optional<ScopedEnv> path_;
};

TEST_F(SpawnTest, StatusIsTheExitCodeOr128PlusTheSignal) {
  struct Case {
    const char* body;
    int status;
  };
  const Case kCases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const Case& c : kCases) {
    WriteScript("bin/handler", c.body);
    EXPECT_EQ(c.status, Run("handler")) << c.body << ", through PATH";
    EXPECT_EQ(c.status, Run("BIN\\HANDLER")) << c.body << ", by host path";
  }
}

TEST_F(SpawnTest, ProgramThatCannotStartGivesMinusOne) {
  WriteFile("bin/plain", "#!/bin/sh\nexit 0\n");  // no execute permission
  WriteFile("bin/garbage", "\x7f\x45garbage");
  ASSERT_EQ(0, chmod(Path("bin/garbage").c_str(), 0755));
  const char* const kPrograms[] = {
      "no-such-handler",
      "./no-such-handler",
      "plain",
      "bin/plain",
      "bin/garbage",
      "bin",
      "",
  };
  for (const char* program : kPrograms) {
    EXPECT_EQ(-1, Run(program)) << "\"" << program << "\"";
  }
}

// A handler value is one program name, spaces included, never split.
TEST_F(SpawnTest, NameWithSpaceIsOneName) {
  WriteScript("bin/mail handler", "exit 7");
  WriteScript("bin/mail", "exit 1");
  EXPECT_EQ(7, Run("mail handler"));
  EXPECT_EQ(7, Run("bin/mail handler"));
}

TEST_F(SpawnTest, ArgumentsPassUnchanged) {
  ScopedEnv out("QUORP_SPAWN_ARGS_OUT", Path("args"));
  EXPECT_EQ(0, Run("/proc/self/exe", {"My Handler", "QUORP.NET", ".2", ""}));
  EXPECT_EQ(std::string("My Handler\0QUORP.NET\0.2\0\0", 25), ReadFile("args"));
}

TEST_F(SpawnTest, InheritsDirectoryAndEnvironment) {
  WriteScript("bin/where", "pwd > \"$QUORP_OUT\"");
  MakeDir("net");
  ASSERT_EQ(0, chdir("net"));
  ScopedEnv out("QUORP_OUT", Path("where.txt"));
  EXPECT_EQ(0, Run("where"));
  EXPECT_EQ(Path("net") + "\n", ReadFile("where.txt"));
}

// Output printed before the start must come before the handler's.
TEST_F(SpawnTest, FlushesStdoutFirst) {
  WriteScript("bin/say", "printf B");
  (void)std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int file =
      open(Path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0);
  dup2(file, STDOUT_FILENO);
  close(file);
  std::printf("A");
  const int status = Run("say");
  std::printf("C");
  (void)std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  EXPECT_EQ(0, status);
  EXPECT_EQ("ABC", ReadFile("out"));
}

// Sets the action for `signal` for one scope and puts the old one back.
class ScopedSignal {
 public:
  ScopedSignal(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    (void)sigaction(signal_, &action, &old_);
  }
  ~ScopedSignal() { (void)sigaction(signal_, &old_, nullptr); }
  ScopedSignal(const ScopedSignal&) = delete;
  ScopedSignal& operator=(const ScopedSignal&) = delete;

 private:
  int signal_;
  struct sigaction old_ {};
};

// Started with SIGCHLD ignored, the exit would be reaped by the kernel and
// the wait fail: a handler that succeeded must not pass for one that could
// not start.
TEST_F(SpawnTest, IgnoredSigchldStillGivesTheStatus) {
  const ScopedSignal chld(SIGCHLD, SIG_IGN);
  WriteScript("bin/handler", "exit 4");
  EXPECT_EQ(4, Run("handler"));
}

// Ctrl-C at the terminal reaches the whole process group: it must end the
// handler, which then counts as not handled, but not the dispatcher, which
// still has to record the outcome. The handler gets the default action.
TEST_F(SpawnTest, InterruptEndsTheHandlerOnly) {
  const ScopedSignal interrupt(SIGINT, SIG_DFL);
  const ScopedSignal quit(SIGQUIT, SIG_DFL);
  WriteScript("bin/ctrl-c", "kill -INT $PPID; kill -QUIT $PPID; kill -INT $$");
  EXPECT_EQ(128 + SIGINT, Run("ctrl-c"));
}

// A signal caught while waiting must not pass for a failed start.
TEST_F(SpawnTest, WaitingSurvivesASignal) {
  WriteScript("bin/slow", "sleep 1; exit 5");
  struct sigaction action {};
  action.sa_handler = [](int) {};
  struct sigaction old_action {};
  ASSERT_EQ(0, sigaction(SIGALRM, &action, &old_action));  // no SA_RESTART
  itimerval timer{};
  timer.it_value.tv_usec = 100000;
  ASSERT_EQ(0, setitimer(ITIMER_REAL, &timer, nullptr));
  const int status = Run("slow");
  sigaction(SIGALRM, &old_action, nullptr);
  EXPECT_EQ(5, status);
}

}  // namespace
}  // namespace platform
