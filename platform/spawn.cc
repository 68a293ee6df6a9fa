// Handler programs started with posix_spawn, without a shell, in a process
// group of their own, and waited for with ppoll on a pidfd, so that neither
// a time limit nor a terminal interrupt needs a fixed sleep. glibc reports
// a failed exec (and a standard input it could not open) through
// posix_spawn's own result.
#include "platform/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/dos_path.h"
#include "platform/stop_signals.h"

extern char** environ;

namespace platform {
namespace {

// Without a pidfd the wait looks at the handler this often.
constexpr int64_t kPollMillis = 20;
// How long the processes of a group may take to die after SIGKILL.
constexpr int64_t kAfterKillMillis = 1000;

bool NamesAPath(std::string_view program) {
  return program.find_first_of("/\\") != std::string_view::npos;
}

// Catches terminal interrupts while a handler runs, for callers that hold
// no StopSignals object (or leave SIGQUIT uncaught), into the count that
// StopSignals keeps.
void NoteTerminalInterrupt(int signal_number, siginfo_t* info, void*) {
  // The terminal driver sends with si_code SI_KERNEL, kill(2) with SI_USER;
  // only the first kind is the user's keystroke.
  if (info != nullptr && info->si_code == SI_KERNEL) {
    StopSignals::CountTerminalInterrupt(signal_number);
  }
}

// While a handler runs, the dispatcher must outlive it and see its end, as
// system() arranges: Ctrl-C and Ctrl-\ from the terminal end the handler
// only (passed on by Interrupts below, since the handler is not in the
// terminal's foreground group), and SIGCHLD has its default action so that
// the exit can be waited for even when this process was started with
// SIGCHLD ignored. Everything is put back afterwards.
class SignalsWhileWaiting {
 public:
  explicit SignalsWhileWaiting(const StopSignals* stop_signals) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    (void)sigaction(SIGCHLD, &standard, &old_chld_);
    for (Interrupt& interrupt : interrupts_) {
      CatchIfNeeded(interrupt, stop_signals);
    }
  }
  ~SignalsWhileWaiting() {
    for (Interrupt& interrupt : interrupts_) {
      if (interrupt.caught_here) {
        (void)sigaction(interrupt.number, &interrupt.old, nullptr);
      }
    }
    (void)sigaction(SIGCHLD, &old_chld_, nullptr);
  }
  SignalsWhileWaiting(const SignalsWhileWaiting&) = delete;
  SignalsWhileWaiting& operator=(const SignalsWhileWaiting&) = delete;

  // The signals that the handler gets with their default action: SIGXFSZ,
  // which this process may ignore for itself (IgnoreFileSizeSignal), and
  // the interrupts, unless they were ignored before.
  sigset_t ChildDefaults() const {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
    for (const Interrupt& interrupt : interrupts_) {
      if (!interrupt.ignored) {
        sigaddset(&defaults, interrupt.number);
      }
    }
    return defaults;
  }

  // The interrupts that some catcher records, which the wait blocks except
  // while it sleeps, so that none slips in between a look and a sleep.
  sigset_t Watched() const {
    sigset_t watched;
    sigemptyset(&watched);
    for (const Interrupt& interrupt : interrupts_) {
      if (!interrupt.ignored) {
        sigaddset(&watched, interrupt.number);
      }
    }
    return watched;
  }

 private:
  struct Interrupt {
    int number;
    struct sigaction old {};
    bool ignored = false;
    bool caught_here = false;
  };

  // An ignored interrupt stays ignored, for the handler too (nohup, a
  // background job). One that the caller's StopSignals object catches is
  // left to it: it counts the terminal's. Any other is caught here.
  static void CatchIfNeeded(Interrupt& interrupt,
                            const StopSignals* stop_signals) {
    if (sigaction(interrupt.number, nullptr, &interrupt.old) != 0) {
      return;
    }
    if (interrupt.old.sa_handler == SIG_IGN) {
      interrupt.ignored = true;
      return;
    }
    if (stop_signals != nullptr && interrupt.old.sa_handler != SIG_DFL) {
      return;
    }
    struct sigaction note {};
    note.sa_sigaction = NoteTerminalInterrupt;
    note.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&note.sa_mask);
    interrupt.caught_here = sigaction(interrupt.number, &note, nullptr) == 0;
  }

  Interrupt interrupts_[2] = {{SIGINT}, {SIGQUIT}};
  struct sigaction old_chld_ {};
};

// The terminal interrupts that arrived since the handler was started,
// whichever catcher counted them.
class Interrupts {
 public:
  Interrupts() : seen_(StopSignals::TerminalInterrupts()) {}

  // The signal to pass on to the handler's group, or 0 when none is new.
  int TakeNew() {
    const unsigned count = StopSignals::TerminalInterrupts();
    if (count == seen_) {
      return 0;
    }
    seen_ = count;
    return StopSignals::LastTerminalInterrupt();
  }

 private:
  unsigned seen_;
};

// Blocks `signals` for one scope; Mask() is the mask from before, for the
// sleeps of the wait.
class BlockedSignals {
 public:
  explicit BlockedSignals(const sigset_t& signals) {
    ok_ = pthread_sigmask(SIG_BLOCK, &signals, &old_) == 0;
    if (!ok_) {
      sigemptyset(&old_);
    }
  }
  ~BlockedSignals() {
    if (ok_) {
      (void)pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
  }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

  const sigset_t* Mask() const { return ok_ ? &old_ : nullptr; }

 private:
  sigset_t old_;
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  explicit SpawnAttributes(const sigset_t& defaults) {
    if (posix_spawnattr_init(&attr_) != 0) {
      return;
    }
    ok_ = true;
    (void)posix_spawnattr_setsigdefault(&attr_, &defaults);
    // Process group 0: a new group, numbered as the handler's pid.
    (void)posix_spawnattr_setpgroup(&attr_, 0);
    (void)posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnAttributes() {
    if (ok_) {
      (void)posix_spawnattr_destroy(&attr_);
    }
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return ok_ ? &attr_ : nullptr; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) {
      (void)posix_spawn_file_actions_destroy(&actions_);
    }
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  // Returns 0 or the error number.
  int OpenStdin(const std::string& native_path) {
    if (!ok_) {
      return ENOMEM;
    }
    used_ = true;
    return posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO,
                                            native_path.c_str(), O_RDONLY, 0);
  }

  const posix_spawn_file_actions_t* get() const {
    return ok_ && used_ ? &actions_ : nullptr;
  }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
  bool used_ = false;
};

// The environment `extra` over the inherited one: an entry's name is the
// text before its first '=' (all of it when there is none).
std::vector<char*> BuildEnvironment(std::span<const char* const> extra) {
  auto name_of = [](std::string_view entry) {
    return entry.substr(0, entry.find('='));
  };
  std::vector<std::string_view> extra_names;
  for (const char* entry : extra) {
    extra_names.push_back(name_of(entry));
  }
  auto overridden = [&](std::string_view name, size_t from) {
    return std::find(extra_names.begin() + static_cast<ptrdiff_t>(from),
                     extra_names.end(), name) != extra_names.end();
  };
  std::vector<char*> envp;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!overridden(name_of(*entry), 0)) {
      envp.push_back(*entry);
    }
  }
  for (size_t i = 0; i < extra.size(); ++i) {
    if (!overridden(extra_names[i], i + 1)) {
      envp.push_back(const_cast<char*>(extra[i]));
    }
  }
  envp.push_back(nullptr);
  return envp;
}

// A descriptor that becomes readable when the handler has ended, or -1
// when the kernel has none to give (before Linux 5.3).
class ProcessFd {
 public:
  explicit ProcessFd(pid_t pid) {
#ifdef SYS_pidfd_open
    fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
#endif
  }
  ~ProcessFd() {
    if (fd_ >= 0) {
      (void)close(fd_);
    }
  }
  ProcessFd(const ProcessFd&) = delete;
  ProcessFd& operator=(const ProcessFd&) = delete;

  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

constexpr int64_t kNoDeadline = -1;

// True when a process of group `pgid` still runs. kill(2) reaches zombies
// too, and the orphans of a handler stay zombies until init reaps them, so
// when it finds the group, /proc tells whether any member is more than one.
// Without /proc the group counts as running as long as kill(2) finds it.
bool GroupRuns(pid_t pgid) {
  if (kill(-pgid, 0) != 0) {
    return errno != ESRCH;
  }
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    return true;
  }
  bool runs = false;
  while (!runs) {
    const dirent* entry = readdir(proc);
    if (entry == nullptr) {
      break;
    }
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
      continue;
    }
    const std::string path = std::string("/proc/") + entry->d_name + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    char stat[512];
    const ssize_t n = read(fd, stat, sizeof stat - 1);
    (void)close(fd);
    if (n <= 0) {
      continue;
    }
    // "pid (command) state ppid pgrp ...": the command may hold anything,
    // ')' included, so the fields are counted from its last ')'.
    const std::string_view fields(stat, static_cast<size_t>(n));
    const size_t paren = fields.rfind(')');
    if (paren == std::string_view::npos || paren + 2 >= fields.size()) {
      continue;
    }
    const char state = fields[paren + 2];
    long ppid = 0;
    long pgrp = 0;
    stat[n] = '\0';
    if (std::sscanf(stat + paren + 3, "%ld %ld", &ppid, &pgrp) == 2 &&
        pgrp == pgid && state != 'Z' && state != 'X') {
      runs = true;
    }
  }
  (void)closedir(proc);
  return runs;
}

// The handler's process, its group, and the wait for them.
class Handler {
 public:
  Handler(pid_t pid, const sigset_t& watched, Interrupts& interrupts)
      : pid_(pid), blocked_(watched), pidfd_(pid), interrupts_(interrupts) {}

  // Waits until the handler has ended (then reaps it and returns its raw
  // wait status, or -1 when it cannot be waited for) or until `deadline`
  // on the monotonic clock (then returns nullopt). Passes terminal
  // interrupts on meanwhile; signals that this process catches only wake it.
  std::optional<int> WaitUntil(int64_t deadline) {
    for (;;) {
      PassOnInterrupts();
      int status = 0;
      const pid_t ended = waitpid(pid_, &status, WNOHANG);
      if (ended == pid_) {
        return status;
      }
      if (ended < 0 && errno != EINTR) {
        return -1;
      }
      int64_t sleep_millis = -1;
      if (deadline != kNoDeadline) {
        sleep_millis = deadline - MonotonicMillis();
        if (sleep_millis <= 0) {
          return std::nullopt;
        }
      }
      if (pidfd_.get() < 0 &&
          (sleep_millis < 0 || sleep_millis > kPollMillis)) {
        sleep_millis = kPollMillis;
      }
      Sleep(sleep_millis, pidfd_.get());
    }
  }

  // Waits until no process of the handler's group runs any more (the
  // handler itself reaped already) or `deadline` has passed. True when
  // none does.
  bool WaitForGroupGone(int64_t deadline) {
    for (;;) {
      PassOnInterrupts();
      if (!GroupRuns(pid_)) {
        return true;
      }
      const int64_t left = deadline - MonotonicMillis();
      if (left <= 0) {
        return false;
      }
      Sleep(std::min(left, kPollMillis), -1);
    }
  }

  void SignalGroup(int signal_number) { (void)kill(-pid_, signal_number); }

 private:
  void PassOnInterrupts() {
    for (int signal_number = interrupts_.TakeNew(); signal_number != 0;
         signal_number = interrupts_.TakeNew()) {
      SignalGroup(signal_number);
    }
  }

  // Sleeps until `fd` is readable, `millis` have passed (< 0: no limit) or
  // a signal arrives; the watched interrupts may arrive only in here.
  void Sleep(int64_t millis, int fd) {
    timespec limit{};
    limit.tv_sec = static_cast<time_t>(millis / 1000);
    limit.tv_nsec = static_cast<long>(millis % 1000 * 1000000);
    pollfd ended{};
    ended.fd = fd;
    ended.events = POLLIN;
    (void)ppoll(fd >= 0 ? &ended : nullptr, fd >= 0 ? 1 : 0,
                millis >= 0 ? &limit : nullptr, blocked_.Mask());
  }

  pid_t pid_;
  BlockedSignals blocked_;
  ProcessFd pidfd_;
  Interrupts& interrupts_;
};

int StatusOf(int raw_status) {
  if (raw_status >= 0 && WIFEXITED(raw_status)) {
    return WEXITSTATUS(raw_status);
  }
  if (raw_status >= 0 && WIFSIGNALED(raw_status)) {
    return 128 + WTERMSIG(raw_status);
  }
  return -1;
}

}  // namespace

SpawnResult SpawnHandler(const char* program, std::span<const char* const> args,
                         const SpawnOptions& options) {
  SpawnResult result;
  if (program == nullptr) {
    errno = EINVAL;
    return result;
  }
  // The argument vector the OS wants: mutable pointers, null at the end.
  std::vector<char*> argv;
  for (const char* arg : args) {
    argv.push_back(const_cast<char*>(arg));
  }
  if (argv.empty()) {
    argv.push_back(const_cast<char*>(program));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp = BuildEnvironment(options.extra_env);

  FileActions actions;
  std::string stdin_native;
  if (options.stdin_path != nullptr) {
    stdin_native = NativePath(options.stdin_path);
    const int rc = actions.OpenStdin(stdin_native);
    if (rc != 0) {
      errno = rc;
      return result;
    }
  }

  (void)std::fflush(stdout);
  const SignalsWhileWaiting signals(options.stop_signals);
  Interrupts interrupts;
  const SpawnAttributes attributes(signals.ChildDefaults());
  pid_t pid = 0;
  const int64_t start = MonotonicMillis();
  int rc;
  if (NamesAPath(program)) {
    const std::string native = NativePath(program);
    rc = posix_spawn(&pid, native.c_str(), actions.get(), attributes.get(),
                     argv.data(), envp.data());
  } else {
    rc = posix_spawnp(&pid, program, actions.get(), attributes.get(),
                      argv.data(), envp.data());
  }
  if (rc != 0) {
    errno = rc;
    return result;
  }

  Handler handler(pid, signals.Watched(), interrupts);
  const int64_t deadline = options.timeout_seconds > 0
                               ? start + int64_t{options.timeout_seconds} * 1000
                               : kNoDeadline;
  std::optional<int> raw_status = handler.WaitUntil(deadline);
  if (raw_status) {
    result.status = StatusOf(*raw_status);
    result.wall_millis = MonotonicMillis() - start;
    return result;
  }

  // Out of time: the whole group is asked to stop, then made to. SIGCONT
  // lets a member that was stopped (by SIGTSTP, by writing to the
  // terminal) see the SIGTERM.
  result.timed_out = true;
  handler.SignalGroup(SIGTERM);
  handler.SignalGroup(SIGCONT);
  int ended_by = SIGTERM;
  const int64_t grace_end =
      MonotonicMillis() +
      int64_t{std::max(options.kill_grace_seconds, 0)} * 1000;
  raw_status = handler.WaitUntil(grace_end);
  if (!raw_status) {
    handler.SignalGroup(SIGKILL);
    ended_by = SIGKILL;
    raw_status = handler.WaitUntil(kNoDeadline);
  }
  result.wall_millis = MonotonicMillis() - start;
  // The handler ended because of the signal sent, even if it caught SIGTERM
  // and exited by itself.
  result.status = *raw_status >= 0 && WIFSIGNALED(*raw_status)
                      ? 128 + WTERMSIG(*raw_status)
                      : 128 + ended_by;
  // What it started may outlive it by the rest of the grace period.
  if (!handler.WaitForGroupGone(grace_end)) {
    handler.SignalGroup(SIGKILL);
    (void)handler.WaitForGroupGone(MonotonicMillis() + kAfterKillMillis);
  }
  return result;
}

int SpawnAndWait(const char* program, std::span<const char* const> args) {
  return SpawnHandler(program, args, SpawnOptions{}).status;
}

}  // namespace platform
