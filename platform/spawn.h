// Starting handler programs and waiting for them, within a time limit if
// asked. A handler runs in a process group of its own, so that it can be
// stopped together with everything it started.
#pragma once

#include <cstdint>
#include <span>

namespace platform {

class StopSignals;

struct SpawnOptions {
  // "NAME=value" entries added to the inherited environment; each replaces
  // the inherited entry of the same name (and an earlier one of its own).
  std::span<const char* const> extra_env;
  // Host path (translated with NativePath) opened read-only as the
  // program's standard input; nullptr: standard input is inherited.
  const char* stdin_path = nullptr;
  // 0: wait as long as the program runs. Otherwise, once it has run this
  // long, its process group gets SIGTERM, and SIGKILL `kill_grace_seconds`
  // later if anything of the group still runs.
  int timeout_seconds = 0;
  int kill_grace_seconds = 5;
  // The caller's StopSignals object, when it holds one for the run. See
  // SpawnHandler for what changes with it.
  const StopSignals* stop_signals = nullptr;
};

struct SpawnResult {
  // The exit code, 128 + the signal number when a signal ended the
  // program, or -1 when it could not be started (not found, not
  // executable, standard input not opened; errno tells why).
  int status = -1;
  // The time limit ran out and the group was stopped; `status` is then
  // 128 + SIGTERM or 128 + SIGKILL, whichever signal ended the program
  // (also when it caught SIGTERM and exited with a code of its own).
  bool timed_out = false;
  // From the start until the program ended; 0 when it did not start.
  int64_t wall_millis = 0;
};

// Starts `program` with the argument vector `args` (args[0] included; no
// terminating null needed; empty: `program` alone), without a shell, in a
// new process group, inheriting the current directory, and waits for it.
// A bare name is found through this process's PATH as posix_spawnp does; a
// name with a '/' or '\' is a host path, translated with NativePath.
// Flushes stdout first so output stays in order.
//
// Signals while it waits. SIGCHLD has its default action, so the exit can
// be waited for even when this process was started with SIGCHLD ignored.
// The program gets SIGXFSZ, SIGINT and SIGQUIT with their default action,
// except SIGINT or SIGQUIT that this process ignored on entry (nohup, a
// background job), which it keeps ignoring. Ctrl-C and Ctrl-\ typed at
// the terminal reach this process's group, not the program's: they are
// passed on to the program's group and do not end this process. A SIGINT
// or SIGQUIT sent with kill(2) is not passed on. Which catcher sees them:
// - without `stop_signals`, both are caught for the time of the wait, and
//   those from kill(2) are dropped, as if ignored;
// - with `stop_signals`, a SIGINT or SIGQUIT that this process catches is
//   left to its catcher, which records it (a stop is the caller's to act
//   on once the program has ended); one at its default action is caught
//   for the time of the wait as without `stop_signals`.
// No signal that this process catches cuts the wait short: the wait goes
// on until the program ends or its time is up.
[[nodiscard]] SpawnResult SpawnHandler(const char* program,
                                       std::span<const char* const> args,
                                       const SpawnOptions& options);

// SpawnHandler(program, args, {}).status: no time limit, the environment
// and standard input inherited.
[[nodiscard]] int SpawnAndWait(const char* program,
                               std::span<const char* const> args);

}  // namespace platform
