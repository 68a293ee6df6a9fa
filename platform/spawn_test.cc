// Starting handler programs: statuses, programs that cannot start, names
// with spaces, the argument vector, environment and standard input, output
// order, waiting through signals, the time limit and terminal interrupts.
// Handlers are small shell scripts in the temporary host.
#include "platform/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/process_setup.h"
#include "platform/stop_signals.h"
#include "tests/scoped_env.h"
#include "tests/temp_host.h"

namespace platform {
namespace {

std::string Slurp(std::istream& in) {
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// When this test binary is itself started as a handler, it writes its raw
// argument vector to the file named by QUORP_SPAWN_ARGS_OUT, its signal
// masks (the SigBlk, SigIgn and SigCgt lines of /proc/self/status) to
// QUORP_SPAWN_SIGNALS_OUT, or its raw environment and then its standard
// input to QUORP_SPAWN_ENV_OUT, and ends before any test runs.
const bool kStartedAsHandler = [] {
  if (const char* out = std::getenv("QUORP_SPAWN_ARGS_OUT")) {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::ofstream(out, std::ios::binary) << Slurp(cmdline);
    _exit(0);
  }
  if (const char* out = std::getenv("QUORP_SPAWN_SIGNALS_OUT")) {
    std::ifstream status("/proc/self/status");
    std::string masks;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:") ||
          line.starts_with("SigCgt:")) {
        masks += line + "\n";
      }
    }
    std::ofstream(out) << masks;
    _exit(0);
  }
  if (const char* out = std::getenv("QUORP_SPAWN_ENV_OUT")) {
    std::ifstream environment("/proc/self/environ", std::ios::binary);
    std::ofstream(out, std::ios::binary)
        << Slurp(environment) << "|" << Slurp(std::cin);
    _exit(0);
  }
  return false;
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

// Opens `rel` read-only, as the dispatcher hands its extract over.
File OpenForHandler(const std::string& path) {
  return OpenFile(path, Access::kReadOnly, Create::kNo);
}

TEST_F(SpawnTest, ExtraEnvironmentAndStandardInput) {
  const ScopedEnv keep("QUORP_KEEP", "kept");
  const ScopedEnv swap("QUORP_SWAP", "old");
  const std::string out = "QUORP_SPAWN_ENV_OUT=" + Path("seen");
  const char* const kExtra[] = {out.c_str(), "QUORP_SWAP=new", "QUORP_NEW=a=b",
                                "QUORP_TWICE=1", "QUORP_TWICE=2"};
  const std::string message("BOB\0text\r\n\x1a", 12);
  WriteFile("net/quorp.net", message);
  const File extract = OpenForHandler("NET\\QUORP.NET");
  ASSERT_TRUE(extract.is_open());
  SpawnOptions options;
  options.extra_env = kExtra;
  options.stdin_file = &extract;
  const char* const kArgs[] = {"handler"};
  const SpawnResult result = SpawnHandler("/proc/self/exe", kArgs, options);
  ASSERT_EQ(0, result.status);
  EXPECT_FALSE(result.timed_out);

  const std::string seen = ReadFile("seen").value_or("");
  const size_t bar = seen.rfind('|');
  ASSERT_NE(std::string::npos, bar) << seen;
  EXPECT_EQ(message, seen.substr(bar + 1));
  std::vector<std::string> quorp_entries;
  std::istringstream entries(seen.substr(0, bar));
  for (std::string entry; std::getline(entries, entry, '\0');) {
    if (entry.starts_with("QUORP_") && !entry.starts_with("QUORP_SPAWN")) {
      quorp_entries.push_back(entry);
    }
  }
  std::sort(quorp_entries.begin(), quorp_entries.end());
  EXPECT_EQ((std::vector<std::string>{"QUORP_KEEP=kept", "QUORP_NEW=a=b",
                                      "QUORP_SWAP=new", "QUORP_TWICE=2"}),
            quorp_entries);
}

// The handler reads the file it was given, whatever stands at its name by
// the time it starts (a link to another file, a FIFO that would block), and
// also when that file is this process's descriptor 0.
TEST_F(SpawnTest, StandardInputIsTheFileGivenNotItsName) {
  WriteScript("bin/reader", "cat > got");
  WriteFile("secret", "not yours");
  const char* const kArgs[] = {"reader"};
  struct Case {
    const char* label;
    bool as_descriptor_0;
    void (*swap)(const std::string& name, const std::string& secret);
  };
  const Case kCases[] = {
      {"a link renamed in", false,
       [](const std::string& name, const std::string& secret) {
         ASSERT_EQ(0, symlink(secret.c_str(), (name + ".new").c_str()));
         ASSERT_EQ(0, rename((name + ".new").c_str(), name.c_str()));
       }},
      {"a FIFO renamed in", false,
       [](const std::string& name, const std::string&) {
         ASSERT_EQ(0, mkfifo((name + ".new").c_str(), 0600));
         ASSERT_EQ(0, rename((name + ".new").c_str(), name.c_str()));
       }},
      {"the name removed, descriptor 0", true,
       [](const std::string& name, const std::string&) {
         ASSERT_EQ(0, unlink(name.c_str()));
       }},
  };
  for (const Case& c : kCases) {
    std::filesystem::remove(Path("QUORP.NET"));
    std::filesystem::remove(Path("got"));
    WriteFile("QUORP.NET", std::string("BOB\0") + c.label);
    int saved_stdin = -1;
    if (c.as_descriptor_0) {
      saved_stdin = dup(STDIN_FILENO);
      ASSERT_GE(saved_stdin, 0);
      ASSERT_EQ(0, close(STDIN_FILENO));
    }
    std::optional<File> extract(OpenForHandler(Path("QUORP.NET")));
    if (c.as_descriptor_0) {
      ASSERT_EQ(FD_CLOEXEC, fcntl(STDIN_FILENO, F_GETFD)) << c.label;
    }
    c.swap(Path("QUORP.NET"), Path("secret"));
    SpawnOptions options;
    options.stdin_file = &*extract;
    const SpawnResult result = SpawnHandler("reader", kArgs, options);
    extract.reset();
    if (saved_stdin >= 0) {
      ASSERT_EQ(STDIN_FILENO, dup2(saved_stdin, STDIN_FILENO));
      close(saved_stdin);
    }
    EXPECT_EQ(0, result.status) << c.label;
    EXPECT_EQ(std::string("BOB\0") + c.label, ReadFile("got").value_or(""))
        << c.label;
  }
}

TEST_F(SpawnTest, StandardInputThatIsNotOpenMeansNotStarted) {
  WriteScript("bin/handler", "touch ran");
  const File none;
  SpawnOptions options;
  options.stdin_file = &none;
  const char* const kArgs[] = {"handler"};
  const SpawnResult result = SpawnHandler("handler", kArgs, options);
  EXPECT_EQ(-1, result.status);
  EXPECT_EQ(EBADF, errno);
  EXPECT_FALSE(Exists("ran"));
}

// The masks of a /proc/self/status line "Name:\t<hex>" as a number.
uint64_t MaskOf(const std::string& lines, const std::string& name) {
  const size_t at = lines.find(name + ":");
  if (at == std::string::npos) {
    ADD_FAILURE() << name << " missing in " << lines;
    return 0;
  }
  return std::stoull(lines.substr(at + name.size() + 1), nullptr, 16);
}

uint64_t Bit(int signal_number) { return uint64_t{1} << (signal_number - 1); }

// The handler starts as a program started from the shell would: nothing
// blocked, SIGXFSZ (which the dispatcher ignores for itself) and the stop
// signals it catches at their defaults, a signal ignored on entry (nohup)
// still ignored, and no catcher at all.
TEST_F(SpawnTest, HandlerStartsWithTheInheritedSignalActions) {
  const ScopedSignal hangup(SIGHUP, SIG_IGN);
  const ScopedSignal file_size(SIGXFSZ, SIG_DFL);
  IgnoreFileSizeSignal();
  const StopSignals stop({SIGHUP, SIGINT, SIGTERM});
  const ScopedEnv out("QUORP_SPAWN_SIGNALS_OUT", Path("signals"));
  const char* const kArgs[] = {"handler"};
  for (const bool with_stop : {true, false}) {
    SpawnOptions options;
    options.stop_signals = with_stop ? &stop : nullptr;
    ASSERT_EQ(0, SpawnHandler("/proc/self/exe", kArgs, options).status);
    const std::string masks = ReadFile("signals").value_or("");
    const uint64_t blocked = MaskOf(masks, "SigBlk");
    const uint64_t ignored = MaskOf(masks, "SigIgn");
    const uint64_t caught = MaskOf(masks, "SigCgt");
    EXPECT_EQ(0u, blocked) << masks;
    EXPECT_EQ(Bit(SIGHUP), ignored) << masks;
    // glibc's own catchers for its threads are all a program may start with.
    EXPECT_EQ(0u, caught & (Bit(SIGINT) | Bit(SIGQUIT) | Bit(SIGTERM) |
                            Bit(SIGHUP) | Bit(SIGXFSZ)))
        << masks;
  }
  // The dispatcher's own actions are as they were.
  struct sigaction now {};
  ASSERT_EQ(0, sigaction(SIGXFSZ, nullptr, &now));
  EXPECT_EQ(SIG_IGN, now.sa_handler);
  ASSERT_EQ(0, sigaction(SIGQUIT, nullptr, &now));
  EXPECT_EQ(SIG_DFL, now.sa_handler);
}

// The processes of group `pgid` that still run (zombies do not).
std::vector<pid_t> RunningInGroup(pid_t pgid) {
  std::vector<pid_t> running;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) {
      continue;
    }
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    char state = 0;
    long parent = 0;
    long group = 0;
    if (fields >> state >> parent >> group && group == pgid && state != 'Z' &&
        state != 'X') {
      running.push_back(static_cast<pid_t>(std::stol(entry.path().filename())));
    }
  }
  return running;
}

// A handler past its time limit is stopped with all it started: SIGTERM
// first, SIGKILL a grace period later for what ignores it.
struct TimeLimitCase {
  const char* body;
  int status;
  bool timed_out;
  int64_t max_millis;  // limit 1 s, grace 1 s
};

class TimeLimitTest : public SpawnTest {
 protected:
  // Runs each handler, which first writes its pid (the number of its
  // group) to "pid", and checks the outcome and that nothing of it runs.
  void Check(std::span<const TimeLimitCase> cases) {
    for (const TimeLimitCase& c : cases) {
      WriteScript("bin/handler", std::string("echo $$ > pid\n") + c.body);
      std::filesystem::remove(Path("pid"));
      SpawnOptions options;
      options.timeout_seconds = 1;
      options.kill_grace_seconds = 1;
      const char* const kArgs[] = {"handler"};
      const int64_t start = MonotonicMillis();
      const SpawnResult result = SpawnHandler("handler", kArgs, options);
      const int64_t took = MonotonicMillis() - start;
      EXPECT_EQ(c.status, result.status) << c.body;
      EXPECT_EQ(c.timed_out, result.timed_out) << c.body;
      EXPECT_LT(took, c.max_millis) << c.body;
      EXPECT_LE(result.wall_millis, took) << c.body;
      if (c.timed_out) {
        EXPECT_GE(result.wall_millis, 1000) << c.body;
      }
      const pid_t group =
          static_cast<pid_t>(std::stol(ReadFile("pid").value_or("0")));
      ASSERT_GT(group, 0) << c.body;
      EXPECT_EQ(std::vector<pid_t>{}, RunningInGroup(group)) << c.body;
      (void)kill(-group, SIGKILL);  // a failure above must not leave it
    }
  }
};

TEST_F(TimeLimitTest, SigtermEndsWhatHeedsIt) {
  const TimeLimitCase kCases[] = {
      {"exit 3", 3, false, 500},
      {"sleep 30", 128 + SIGTERM, true, 1500},
      // Caught SIGTERM: the signal still is what ended it.
      {"trap 'exit 0' TERM; sleep 30 & wait", 128 + SIGTERM, true, 1500},
  };
  Check(kCases);
}

TEST_F(TimeLimitTest, SigkillEndsAHandlerThatIgnoresSigterm) {
  const TimeLimitCase kCases[] = {
      {"trap '' TERM; sleep 30", 128 + SIGKILL, true, 2500},
  };
  Check(kCases);
}

// The handler ends at SIGTERM, what it started does not.
TEST_F(TimeLimitTest, SigkillEndsWhatTheHandlerStarted) {
  const TimeLimitCase kCases[] = {
      {"sh -c 'trap \"\" TERM; sleep 30' & sleep 30", 128 + SIGTERM, true,
       2500},
  };
  Check(kCases);
}

// What a handler leaves running in its group is stopped once it has ended,
// however it ended, with and without a time limit, and before SpawnHandler
// returns: SIGTERM, with SIGCONT for what is stopped, and SIGKILL a grace
// period later for what ignores it.
TEST_F(SpawnTest, WhatTheHandlerLeavesInItsGroupIsStopped) {
  struct Case {
    const char* body;
    int status;
    int64_t min_millis;
    int64_t max_millis;  // grace 1 s
  };
  const Case kCases[] = {
      {"sleep 30 & exit 0", 0, 0, 800},
      {"sleep 30 & exit 3", 3, 0, 800},
      {"sh -c 'kill -STOP $$; sleep 30' & sleep 0.2; exit 0", 0, 0, 800},
      {"sh -c 'trap \"\" TERM; sleep 30' & sleep 0.2; exit 0", 0, 1000, 2500},
  };
  const char* const kArgs[] = {"handler"};
  for (const Case& c : kCases) {
    for (const int timeout : {0, 10}) {
      WriteScript("bin/handler", std::string("echo $$ > pid\n") + c.body);
      std::filesystem::remove(Path("pid"));
      SpawnOptions options;
      options.timeout_seconds = timeout;
      options.kill_grace_seconds = 1;
      const int64_t start = MonotonicMillis();
      const SpawnResult result = SpawnHandler("handler", kArgs, options);
      const int64_t took = MonotonicMillis() - start;
      const std::string label =
          std::string(c.body) + (timeout > 0 ? ", time limit" : "");
      EXPECT_EQ(c.status, result.status) << label;
      EXPECT_FALSE(result.timed_out) << label;
      EXPECT_GE(took, c.min_millis) << label;
      EXPECT_LT(took, c.max_millis) << label;
      const pid_t group =
          static_cast<pid_t>(std::stol(ReadFile("pid").value_or("0")));
      ASSERT_GT(group, 0) << label;
      EXPECT_EQ(std::vector<pid_t>{}, RunningInGroup(group)) << label;
      (void)kill(-group, SIGKILL);  // a failure above must not leave it
    }
  }
}

// Captured, standard output and error come through one pipe in the order
// written, the last bytes kept and all of them counted, with and without a
// time limit.
TEST_F(SpawnTest, CaptureKeepsTheLastBytesOfBothStreamsInOrder) {
  WriteScript("bin/handler",
              "printf out1; printf err1 >&2; printf out2\nexit 3");
  struct Case {
    size_t keep;
    const char* tail;
  };
  const Case kCases[] = {{4096, "out1err1out2"}, {5, "1out2"}, {0, ""}};
  const char* const kArgs[] = {"handler"};
  for (const Case& c : kCases) {
    for (const int timeout : {0, 10}) {
      OutputCapture capture;
      capture.keep_bytes = c.keep;
      capture.tail = "stale";
      SpawnOptions options;
      options.timeout_seconds = timeout;
      options.capture = &capture;
      const SpawnResult result = SpawnHandler("handler", kArgs, options);
      EXPECT_EQ(3, result.status) << c.keep << " " << timeout;
      EXPECT_EQ(c.tail, capture.tail) << c.keep << " " << timeout;
      EXPECT_EQ(12u, capture.total_bytes) << c.keep << " " << timeout;
      EXPECT_TRUE(capture.captured) << c.keep << " " << timeout;
    }
  }
  OutputCapture capture;
  capture.tail = "stale";
  SpawnOptions options;
  options.capture = &capture;
  const char* const kMissing[] = {"no-such-handler"};
  EXPECT_EQ(-1, SpawnHandler("no-such-handler", kMissing, options).status);
  EXPECT_EQ("", capture.tail);
  EXPECT_EQ(0u, capture.total_bytes);
}

// A handler that writes far more than a pipe holds is read as it writes:
// it ends well within its time limit instead of blocking on a full pipe.
// What it leaves running with the pipe open does not hold the wait up.
TEST_F(SpawnTest, CaptureNeverBlocksATalkativeHandler) {
  struct Case {
    const char* body;
    uint64_t total;
    const char* ends;
  };
  const Case kCases[] = {
      {"head -c 5000000 /dev/zero | tr '\\0' x; echo end", 5000004, "xxend\n"},
      {"sleep 30 & echo early", 6, "early\n"},
  };
  const char* const kArgs[] = {"handler"};
  for (const Case& c : kCases) {
    WriteScript("bin/handler", c.body);
    OutputCapture capture;
    SpawnOptions options;
    options.timeout_seconds = 20;
    options.kill_grace_seconds = 1;
    options.capture = &capture;
    const int64_t start = MonotonicMillis();
    const SpawnResult result = SpawnHandler("handler", kArgs, options);
    EXPECT_LT(MonotonicMillis() - start, 10000) << c.body;
    EXPECT_EQ(0, result.status) << c.body;
    EXPECT_FALSE(result.timed_out) << c.body;
    EXPECT_EQ(c.total, capture.total_bytes) << c.body;
    EXPECT_EQ(std::min<size_t>(c.total, 4096), capture.tail.size()) << c.body;
    EXPECT_TRUE(capture.tail.ends_with(c.ends)) << c.body;
  }
}

// A process that the handler puts into a group of its own is its own
// affair and outlives the dispatch.
TEST_F(SpawnTest, WhatTheHandlerPutsIntoAGroupOfItsOwnIsLeftAlone) {
  if (std::system("command -v setsid >/dev/null") != 0) {
    GTEST_SKIP() << "no setsid program";
  }
  // The handler ends once the process stands in its new group.
  WriteScript("bin/handler",
              "setsid sh -c 'echo $$ > kept.new; mv kept.new kept; "
              "exec sleep 30' &\n"
              "while ! test -e kept; do sleep 0.01; done; exit 0");
  EXPECT_EQ(0, Run("handler"));
  const pid_t kept =
      static_cast<pid_t>(std::stol(ReadFile("kept").value_or("0")));
  ASSERT_GT(kept, 0);
  EXPECT_EQ(std::vector<pid_t>{kept}, RunningInGroup(getpgid(kept)));
  (void)kill(kept, SIGKILL);
}

// A SIGTERM, SIGHUP, SIGINT or SIGQUIT sent with kill(2) while a handler
// runs is recorded or dropped, never passed on, and the wait goes on until
// the handler ends. SIGQUIT is left at its default action by the stop
// signals, so the wait catches it itself.
TEST_F(SpawnTest, StopSignalFromKillDoesNotEndTheWait) {
  WriteScript("bin/handler",
              "for s in TERM HUP INT QUIT; do kill -$s $PPID; done\n"
              "sleep 0.2; exit 6");
  const ScopedSignal quit(SIGQUIT, SIG_DFL);
  const StopSignals stop({SIGHUP, SIGINT, SIGTERM});
  SpawnOptions options;
  options.timeout_seconds = 5;
  options.stop_signals = &stop;
  const char* const kArgs[] = {"handler"};
  const SpawnResult result = SpawnHandler("handler", kArgs, options);
  EXPECT_EQ(6, result.status);
  EXPECT_FALSE(result.timed_out);
  EXPECT_GE(result.wall_millis, 200);
  EXPECT_EQ(SIGTERM, StopSignals::Pending());
  EXPECT_EQ(0u, StopSignals::TerminalInterrupts());
}

// Ctrl-C and Ctrl-\ typed at a terminal go to its foreground group, where
// the handler, in a group of its own, is not: the wait passes them on, with
// and without stop signals, and the waiting process lives on. A child
// process gets a pseudo-terminal as its controlling terminal and waits for
// a handler that announces itself through a FIFO; the test types the key.
TEST_F(SpawnTest, TerminalInterruptIsPassedOnToTheHandler) {
  struct Case {
    char key;
    bool stop_signals;
    int timeout;
    int status;
  };
  const Case kCases[] = {
      {'\x03', false, 10, 128 + SIGINT}, {'\x1c', false, 10, 128 + SIGQUIT},
      {'\x03', true, 10, 128 + SIGINT},  {'\x1c', true, 10, 128 + SIGQUIT},
      {'\x03', false, 0, 128 + SIGINT},  {'\x1c', false, 0, 128 + SIGQUIT},
      {'\x03', true, 0, 128 + SIGINT},   {'\x1c', true, 0, 128 + SIGQUIT},
  };
  WriteScript("bin/handler", "echo $$ > ready; exec sleep 30");
  for (const Case& c : kCases) {
    const std::string label =
        std::string(c.key == '\x03' ? "Ctrl-C" : "Ctrl-\\") +
        (c.stop_signals ? " with stop signals" : "") +
        (c.timeout > 0 ? ", time limit" : "");
    std::filesystem::remove(Path("ready"));
    ASSERT_EQ(0, mkfifo(Path("ready").c_str(), 0600));
    const int ready = open(Path("ready").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(ready, 0);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(0, grantpt(master));
    ASSERT_EQ(0, unlockpt(master));
    const std::string slave = ptsname(master);
    (void)std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)setsid();
      const int tty = open(slave.c_str(), O_RDWR);
      if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) {
        _exit(101);
      }
      std::optional<StopSignals> stop;
      if (c.stop_signals) {
        stop.emplace(std::initializer_list<int>{SIGHUP, SIGINT, SIGTERM});
      }
      SpawnOptions options;
      options.timeout_seconds = c.timeout;
      options.stop_signals = stop ? &*stop : nullptr;
      const char* const kArgs[] = {"handler"};
      const SpawnResult result = SpawnHandler("handler", kArgs, options);
      // SIGQUIT is none of the stop signals: the wait catches it itself,
      // into the same count.
      if (c.stop_signals && StopSignals::TerminalInterrupts() != 1) {
        _exit(102);
      }
      _exit(result.status & 0xff);
    }
    const int child_fd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(child_fd, 0);
    // The handler's pid, once it runs; the FIFO reads empty until then.
    pollfd fds{ready, POLLIN, 0};
    std::string handler_pid;
    const int64_t deadline = MonotonicMillis() + 5000;
    while (handler_pid.find('\n') == std::string::npos &&
           MonotonicMillis() < deadline) {
      if (poll(&fds, 1, 100) > 0) {
        char buffer[32];
        const ssize_t n = read(ready, buffer, sizeof buffer);
        if (n > 0) {
          handler_pid.append(buffer, static_cast<size_t>(n));
        }
      }
    }
    EXPECT_NE(std::string::npos, handler_pid.find('\n')) << label;
    EXPECT_EQ(1, write(master, &c.key, 1)) << label;
    pollfd ended{child_fd, POLLIN, 0};
    EXPECT_EQ(1, poll(&ended, 1, 5000)) << label;
    if (!handler_pid.empty()) {
      (void)kill(-static_cast<pid_t>(std::stol(handler_pid)), SIGKILL);
    }
    (void)kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << label << ": signal " << WTERMSIG(status);
    EXPECT_EQ(c.status, WEXITSTATUS(status)) << label;
    close(child_fd);
    close(master);
    close(ready);
  }
}

// Runs the pool until every handler has ended, and returns their results
// by number, in the order they ended.
std::vector<HandlerPool::Ended> WaitForAll(HandlerPool& pool) {
  std::vector<HandlerPool::Ended> ended;
  while (std::optional<HandlerPool::Ended> one = pool.WaitForOne()) {
    ended.push_back(*one);
  }
  return ended;
}

// The reader waits for what the writer sends it through a FIFO: one at a
// time, the reader would be stopped at its time limit.
TEST_F(SpawnTest, PoolRunsHandlersSideBySide) {
  ASSERT_EQ(0, mkfifo(Path("fifo").c_str(), 0600));
  WriteScript("bin/reader", "read line < fifo && [ \"$line\" = hello ]");
  WriteScript("bin/writer", "echo hello > fifo");
  HandlerPool pool(nullptr);
  SpawnOptions options;
  options.timeout_seconds = 20;
  const char* const kReader[] = {"reader"};
  const char* const kWriter[] = {"writer"};
  const uint64_t reader = pool.Start("reader", kReader, options);
  const uint64_t writer = pool.Start("writer", kWriter, options);
  ASSERT_NE(0u, reader);
  ASSERT_NE(0u, writer);
  EXPECT_EQ(2u, pool.running());
  const std::vector<HandlerPool::Ended> ended = WaitForAll(pool);
  ASSERT_EQ(2u, ended.size());
  for (const HandlerPool::Ended& e : ended) {
    EXPECT_EQ(0, e.result.status) << e.handler;
    EXPECT_FALSE(e.result.timed_out) << e.handler;
  }
  EXPECT_EQ(0u, pool.running());
}

// A handler that hangs is stopped at its own limit, with what it started;
// the others end meanwhile and are reported as they end, each with its
// own output.
TEST_F(SpawnTest, PoolStopsAHangingHandlerAloneAtItsLimit) {
  WriteScript("bin/hangs", "echo $$ > pid\necho stuck\nsleep 30 & wait");
  WriteScript("bin/quick", "echo \"quick $1\"\nexit $1");
  HandlerPool pool(nullptr);
  OutputCapture captures[3];
  SpawnOptions options;
  options.kill_grace_seconds = 1;
  options.timeout_seconds = 1;
  options.capture = &captures[0];
  const char* const kHangs[] = {"hangs"};
  const uint64_t hangs = pool.Start("hangs", kHangs, options);
  options.timeout_seconds = 20;
  std::map<uint64_t, int> quick;
  for (int i = 1; i <= 2; ++i) {
    options.capture = &captures[i];
    const std::string code = std::to_string(i + 2);
    const char* const kQuick[] = {"quick", code.c_str()};
    quick[pool.Start("quick", kQuick, options)] = i;
  }
  const std::vector<HandlerPool::Ended> ended = WaitForAll(pool);
  ASSERT_EQ(3u, ended.size());
  EXPECT_EQ(hangs, ended.back().handler);
  EXPECT_TRUE(ended.back().result.timed_out);
  EXPECT_EQ(128 + SIGTERM, ended.back().result.status);
  EXPECT_GE(ended.back().result.wall_millis, 1000);
  for (size_t i = 0; i < 2; ++i) {
    const int which = quick[ended[i].handler];
    ASSERT_NE(0, which) << ended[i].handler;
    EXPECT_EQ(which + 2, ended[i].result.status);
    EXPECT_FALSE(ended[i].result.timed_out);
    EXPECT_EQ("quick " + std::to_string(which + 2) + "\n",
              captures[which].tail);
  }
  EXPECT_EQ("stuck\n", captures[0].tail);
  const pid_t group =
      static_cast<pid_t>(std::stol(ReadFile("pid").value_or("0")));
  ASSERT_GT(group, 0);
  EXPECT_EQ(std::vector<pid_t>{}, RunningInGroup(group));
  (void)kill(-group, SIGKILL);  // a failure above must not leave it
}

// A stop signal ends every running handler and its group at once, not at
// their limits; one that ignores SIGTERM gets SIGKILL after the grace.
TEST_F(SpawnTest, PoolEndsEveryHandlerAtAStopSignal) {
  WriteScript("bin/waits",
              "echo $$ > \"pid$1\"\n[ \"$1\" = 3 ] && trap '' TERM\n"
              "sleep 30 & wait; sleep 30");
  WriteScript("bin/stopper", "kill -TERM $PPID");
  const StopSignals stop({SIGHUP, SIGINT, SIGTERM});
  HandlerPool pool(&stop);
  SpawnOptions options;
  options.timeout_seconds = 60;
  options.kill_grace_seconds = 1;
  std::vector<uint64_t> waits;
  for (const char* n : {"1", "2", "3"}) {
    const char* const kWaits[] = {"waits", n};
    waits.push_back(pool.Start("waits", kWaits, options));
    ASSERT_NE(0u, waits.back());
  }
  // Each has written its number before the stop comes.
  for (const char* n : {"pid1", "pid2", "pid3"}) {
    const int64_t deadline = MonotonicMillis() + 10000;
    while (!ReadFile(n).value_or("").ends_with("\n") &&
           MonotonicMillis() < deadline) {
      (void)poll(nullptr, 0, 10);
    }
  }
  const char* const kStopper[] = {"stopper"};
  ASSERT_NE(0u, pool.Start("stopper", kStopper, options));
  const int64_t start = MonotonicMillis();
  const std::vector<HandlerPool::Ended> ended = WaitForAll(pool);
  EXPECT_LT(MonotonicMillis() - start, 8000);
  EXPECT_EQ(SIGTERM, StopSignals::Pending());
  ASSERT_EQ(4u, ended.size());
  // The stopper may be ended too, before it exits by itself.
  std::vector<int> statuses;
  for (const HandlerPool::Ended& e : ended) {
    if (std::find(waits.begin(), waits.end(), e.handler) != waits.end()) {
      statuses.push_back(e.result.status);
    }
    EXPECT_FALSE(e.result.timed_out);
  }
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ((std::vector<int>{128 + SIGKILL, 128 + SIGTERM, 128 + SIGTERM}),
            statuses);
  for (const char* n : {"pid1", "pid2", "pid3"}) {
    const pid_t group =
        static_cast<pid_t>(std::stol(ReadFile(n).value_or("0")));
    ASSERT_GT(group, 0) << n;
    EXPECT_EQ(std::vector<pid_t>{}, RunningInGroup(group)) << n;
    (void)kill(-group, SIGKILL);
  }
}

// A pool that goes while handlers run leaves none of them running.
TEST_F(SpawnTest, PoolThatGoesEndsWhatRuns) {
  WriteScript("bin/waits", "echo $$ > pid\nsleep 30");
  {
    HandlerPool pool(nullptr);
    SpawnOptions options;
    const char* const kWaits[] = {"waits"};
    ASSERT_NE(0u, pool.Start("waits", kWaits, options));
    const int64_t deadline = MonotonicMillis() + 10000;
    while (!ReadFile("pid").value_or("").ends_with("\n") &&
           MonotonicMillis() < deadline) {
      (void)poll(nullptr, 0, 10);
    }
    const char* const kMissing[] = {"no-such-handler"};
    EXPECT_EQ(0u, pool.Start("no-such-handler", kMissing, options));
    EXPECT_EQ(1u, pool.running());
  }
  const pid_t group =
      static_cast<pid_t>(std::stol(ReadFile("pid").value_or("0")));
  ASSERT_GT(group, 0);
  EXPECT_EQ(std::vector<pid_t>{}, RunningInGroup(group));
  (void)kill(-group, SIGKILL);
}

}  // namespace
}  // namespace platform
