// Runs a built program the way a sysop would: argument vector, environment
// and working directory in; exit status and the bytes of its output out.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct RunOptions {
  std::vector<std::string> args;  // after argv[0], which is the program
  // Changes to the inherited environment: a value sets the variable,
  // nullopt unsets it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string cwd;  // empty: the test's current directory
  std::string stdin_bytes;
  long long file_size_limit = -1;   // RLIMIT_FSIZE in bytes; -1 leaves it
  long long open_files_limit = -1;  // RLIMIT_NOFILE; -1 leaves it
  // Asked every 10 ms while the program runs; once it answers true, the
  // program gets SIGTERM (and the question is asked no more).
  std::function<bool()> sigterm_when;
  // Signals the program starts with ignored, as nohup(1) leaves SIGHUP;
  // every other one starts at its default action, and none blocked.
  std::vector<int> ignored_signals;
  int uid = -1;  // run as this user and group when >= 0
  int gid = -1;
  int timeout_seconds = 60;  // then the program is killed (SIGKILL)
};

struct RunResult {
  // Exit code, 128 + the signal number when a signal ended it, or -1 when
  // the program could not be started.
  int status = -1;
  std::string out;  // standard output, byte for byte
  std::string err;  // standard error
  // How long the program went on after the SIGTERM of sigterm_when, up to
  // the end of its output and its exit; -1 when none was sent.
  long long millis_after_sigterm = -1;
};

RunResult RunProgram(const std::string& program, const RunOptions& options);

// The user and group "nobody" (or the first unprivileged account found),
// for tests that need permissions to bite while the suite runs as root.
struct Unprivileged {
  int uid;
  int gid;
};
std::optional<Unprivileged> FindUnprivilegedUser();

// True when the tests run as root. CI does, and there a test that needs an
// unprivileged user must fail when it finds none, not skip: a skip would
// leave the permission faults untested while the run stays green.
bool RunningAsRoot();

}  // namespace testing_support
