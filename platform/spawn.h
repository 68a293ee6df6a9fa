// Starting handler programs and waiting for them, within a time limit if
// asked. A handler runs in a process group of its own, so that it can be
// stopped together with everything it started, and whatever of that group
// outlives it is stopped once it has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

class File;
class StopSignals;

// What a program wrote to its standard output and error, captured through
// one pipe for both, so the two stay in the order written.
struct OutputCapture {
  // How many of the last bytes are kept: the rest are counted only.
  size_t keep_bytes = 4096;
  std::string tail;          // the last bytes written, at most keep_bytes
  uint64_t total_bytes = 0;  // all the bytes written
  // False when no pipe could be had: the output went where this
  // process's goes.
  bool captured = false;
};

struct SpawnOptions {
  // "NAME=value" entries added to the inherited environment; each replaces
  // the inherited entry of the same name (and an earlier one of its own).
  std::span<const char* const> extra_env;
  // An open file that becomes the program's standard input, the very
  // descriptor and not a name, so nothing put in place meanwhile can stand
  // in for it. The program shares its file position: open it for the
  // program alone. A File that is not open starts nothing (EBADF).
  // nullptr: standard input is inherited.
  const File* stdin_file = nullptr;
  // 0: wait as long as the program runs. Otherwise the program may take
  // this long from the moment its start begins; then its process group
  // gets SIGTERM, and SIGKILL `kill_grace_seconds` later if anything of
  // the group still runs.
  int timeout_seconds = 0;
  // Also how long what is left of the group after the program has ended
  // gets between SIGTERM and SIGKILL.
  int kill_grace_seconds = 5;
  // The caller's StopSignals object, when it holds one for the run. See
  // SpawnHandler for what changes with it.
  const StopSignals* stop_signals = nullptr;
  // Where the program's standard output and error go: nullptr, this
  // process's own; else a pipe read as the bytes come, alongside the time
  // limit, so a program that writes without end never blocks, and what is
  // left of its group writes into it until the group is ended. Filled in
  // whether or not the program started.
  OutputCapture* capture = nullptr;
};

struct SpawnResult {
  // The exit code, 128 + the signal number when a signal ended the
  // program, or -1 when it could not be started (not found, not
  // executable, no process to be had, a standard input that is not open;
  // errno tells why).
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
// Once the program has ended, whatever still runs in its process group
// (what it started and left behind) gets SIGTERM, then SIGKILL
// `kill_grace_seconds` later, as at the time limit, before this returns:
// nothing started for a message outlives its dispatch, unless the program
// put it into a process group of its own.
//
// Signals while it waits. SIGCHLD has its default action, so the exit can
// be waited for even when this process was started with SIGCHLD ignored.
// The program gets SIGXFSZ and every signal that this layer catches or
// ignores for this process (the stop signals, SIGINT and SIGQUIT) with its
// default action; any other signal keeps the action this process
// inherited, so SIGINT or SIGQUIT that were ignored on entry (nohup, a
// background job) stay ignored. Ctrl-C and Ctrl-\ typed at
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

// Handlers that run side by side: each started, limited in time, captured
// and ended with its group as SpawnHandler does for one, and all of them
// waited for in one loop, so that one that hangs holds up no other. One
// pool at a time, of at most kMaxHandlers; while it lives, signals are as
// during SpawnHandler's wait, terminal interrupts going on to every
// running handler's group.
class HandlerPool {
 public:
  static constexpr size_t kMaxHandlers = 64;

  // With `stop_signals` (the caller's, for the run), a stop signal that
  // arrives ends every running handler and its group: SIGTERM, and
  // SIGKILL after the grace period to what still runs. Without, stop
  // signals are the caller's to act on.
  explicit HandlerPool(const StopSignals* stop_signals);
  // Ends every handler still running, with its group, and waits for it.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Starts `program` with `args` as SpawnHandler does (`options.capture`,
  // when given, must live until the handler has ended; stop_signals is
  // the pool's). Returns the handler's number, 1 or more, or 0 when it
  // could not be started (errno tells why), or when kMaxHandlers run.
  [[nodiscard]] uint64_t Start(const char* program,
                               std::span<const char* const> args,
                               const SpawnOptions& options);

  struct Ended {
    uint64_t handler = 0;  // as Start returned it
    SpawnResult result;    // as SpawnHandler's
  };
  enum class Block { kYes, kNo };
  // Waits until one of the running handlers has ended (its time limit or
  // a stop signal may end it) and whatever it left in its group has been
  // stopped, and returns it; nullopt when none runs, or with Block::kNo
  // when none has ended yet. Signals that this process catches do not end
  // the wait.
  [[nodiscard]] std::optional<Ended> WaitForOne(Block block = Block::kYes);

  // Ends every running handler and its group, as a stop signal does.
  void StopAll();

  size_t running() const { return running_.size(); }

 private:
  struct Running;
  struct Signals;
  Ended Reap(Running& handler, int raw_status);
  void Sleep(int64_t until);

  const StopSignals* stop_signals_;
  std::unique_ptr<Signals> signals_;
  std::vector<std::unique_ptr<Running>> running_;
  uint64_t last_handler_ = 0;
  bool stopped_all_ = false;
};

}  // namespace platform
