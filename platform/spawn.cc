// Handler programs started by a child that shares this process's memory
// until it has loaded the program (clone with CLONE_VM | CLONE_VFORK, as
// posix_spawn does), so nothing is copied; the child resets only the
// signals this layer catches or ignores, rather than all 64. Without a time
// limit and without capture the wait is one blocking waitpid; otherwise
// ppoll on a pidfd and the output pipe, so that no fixed sleep is needed.
// Terminal interrupts reach the handler through the catchers themselves
// (signal_actions.h).
#include "platform/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "platform/file_handle.h"
#include "platform/program_lookup.h"
#include "platform/signal_actions.h"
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

// The catcher of SIGINT and SIGQUIT for the time of a wait, where no
// other catcher has them: Ctrl-C and Ctrl-\ go on to the handler, counted
// where StopSignals counts them; the same signals from kill(2) are dropped.
void RelayOrDrop(int signal_number, siginfo_t* info, void*) {
  // The terminal driver sends with si_code SI_KERNEL, kill(2) with SI_USER.
  if (info != nullptr && info->si_code == SI_KERNEL) {
    StopSignals::CountTerminalInterrupt(signal_number);
  }
  RelayTerminalInterrupt(signal_number, info);
}

// While a handler runs, the dispatcher must outlive it and see its end, as
// system() arranges: Ctrl-C and Ctrl-\ from the terminal end the handler
// only (passed on by the catchers, since the handler is not in the
// terminal's foreground group), and SIGCHLD has its default action so that
// the exit can be waited for even when this process was started with
// SIGCHLD ignored. What was changed is put back afterwards. One call per
// signal where it can be: a dispatch makes three in all when the caller's
// stop signals hold SIGINT.
class SignalsWhileWaiting {
 public:
  explicit SignalsWhileWaiting(const StopSignals* stop_signals) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    if (sigaction(SIGCHLD, &standard, &old_chld_) == 0) {
      restore_chld_ = old_chld_.sa_handler != SIG_DFL ||
                      (old_chld_.sa_flags & SA_NOCLDWAIT) != 0;
    }
    for (Interrupt& interrupt : interrupts_) {
      CatchIfNeeded(interrupt, stop_signals);
    }
  }
  ~SignalsWhileWaiting() {
    for (Interrupt& interrupt : interrupts_) {
      if (interrupt.caught_here) {
        (void)sigaction(interrupt.number, &interrupt.old, nullptr);
        NoteActionRestored(interrupt.number);
      }
    }
    if (restore_chld_) {
      (void)sigaction(SIGCHLD, &old_chld_, nullptr);
    }
  }
  SignalsWhileWaiting(const SignalsWhileWaiting&) = delete;
  SignalsWhileWaiting& operator=(const SignalsWhileWaiting&) = delete;

 private:
  struct Interrupt {
    int number;
    struct sigaction old {};
    bool caught_here = false;
  };

  // An ignored interrupt stays ignored, for the handler too (nohup, a
  // background job). One that the caller's StopSignals object catches is
  // left to it: its catcher passes the terminal's on. Any other is caught
  // here. The catcher goes in at once and comes out again when it was not
  // wanted, as the old action is rarely anything but the default.
  static void CatchIfNeeded(Interrupt& interrupt,
                            const StopSignals* stop_signals) {
    if (stop_signals != nullptr && stop_signals->Catches(interrupt.number)) {
      return;
    }
    struct sigaction relay {};
    relay.sa_sigaction = RelayOrDrop;
    relay.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&relay.sa_mask);
    if (sigaction(interrupt.number, &relay, &interrupt.old) != 0) {
      return;
    }
    const bool keep_old =
        interrupt.old.sa_handler == SIG_IGN ||
        (stop_signals != nullptr && interrupt.old.sa_handler != SIG_DFL);
    if (keep_old) {
      (void)sigaction(interrupt.number, &interrupt.old, nullptr);
      return;
    }
    interrupt.caught_here = true;
    NoteActionSet(interrupt.number);
  }

  Interrupt interrupts_[2] = {{SIGINT}, {SIGQUIT}};
  struct sigaction old_chld_ {};
  bool restore_chld_ = false;
};

// Blocks every signal for one scope: no catcher may run in the child while
// it shares this process's memory. The child starts with this mask and
// sets the one from before itself.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ok_ = pthread_sigmask(SIG_SETMASK, &all, &old_) == 0;
    if (!ok_) {
      (void)pthread_sigmask(SIG_SETMASK, nullptr, &old_);
    }
  }
  ~AllSignalsBlocked() {
    if (ok_) {
      (void)pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

  const sigset_t& Old() const { return old_; }

 private:
  sigset_t old_;
  bool ok_ = false;
};

// The argument vector the OS wants for `program` and `args`: mutable
// pointers, the program's name where no arguments are given, null at the
// end.
std::vector<char*> ArgumentVector(const char* program,
                                  std::span<const char* const> args) {
  std::vector<char*> argv;
  for (const char* arg : args) {
    argv.push_back(const_cast<char*>(arg));
  }
  if (argv.empty()) {
    argv.push_back(const_cast<char*>(program));
  }
  argv.push_back(nullptr);
  return argv;
}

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

// The paths the child tries in turn, as posix_spawnp searches: a name with
// '/' or '\' is the one host path; a bare name is tried in each directory
// of PATH (SearchPathFor). Made before the child exists, which must not
// allocate.
class Candidates {
 public:
  explicit Candidates(const char* program) {
    const std::string_view name(program);
    if (NamesAPath(name)) {
      paths_.push_back(NativePath(name));
    } else if (!name.empty()) {
      paths_ = SearchPathFor(name);
    }
    for (const std::string& path : paths_) {
      pointers_.push_back(path.c_str());
    }
  }
  const char* const* data() const { return pointers_.data(); }
  size_t size() const { return pointers_.size(); }

 private:
  std::vector<std::string> paths_;
  std::vector<const char*> pointers_;
};

// What the child does between the clone and the program, all prepared by
// the parent; `error` is the one thing the child writes, when the program
// cannot be started.
struct ChildPlan {
  const char* const* paths;
  size_t path_count;
  char* const* argv;
  char* const* envp;
  int stdin_fd;    // -1: inherited
  int output_fd;   // -1: inherited; else standard output and error, >= 3
  sigset_t reset;  // signals whose action goes back to the default
  sigset_t mask;   // the signal mask the program starts with
  int error = 0;
};

// Tries the paths as execvpe does: EACCES is remembered and the search goes
// on, as do the errors that mean "not here"; any other error ends it. Runs
// in the child, as RunChild does.
[[gnu::no_sanitize_address]] void ExecFirst(const ChildPlan& plan) {
  bool denied = false;
  for (size_t i = 0; i < plan.path_count; ++i) {
    (void)execve(plan.paths[i], plan.argv, plan.envp);
    switch (errno) {
      case EACCES:
        denied = true;
        break;
      case ENOENT:
      case ESTALE:
      case ENOTDIR:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        return;
    }
  }
  if (denied) {
    errno = EACCES;
  } else if (plan.path_count == 0) {
    errno = ENOENT;
  }
}

// Closes every descriptor above standard error in the child (whose table
// is its own): one that quorp's caller left open without close-on-exec
// must not reach the handler, which could write to it. One close_range(2);
// where the kernel has none, each descriptor up to the limit in turn.
[[gnu::no_sanitize_address]] bool CloseAllButStandard() {
  if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0) {
    return true;
  }
  if (errno != ENOSYS) {
    return false;
  }
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return false;
  }
  const rlim_t last =
      limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_cur;
  for (rlim_t fd = 3; fd < last; ++fd) {
    (void)close(static_cast<int>(fd));
  }
  return true;
}

// The child, running on a stack of its own in the parent's memory while the
// parent waits: only system calls, no allocation, no catcher (every signal
// is blocked until the last step), and nothing written but `plan.error`.
// Left uninstrumented by AddressSanitizer, which cannot follow the stack
// switch.
[[gnu::no_sanitize_address]] int RunChild(void* arg) {
  ChildPlan& plan = *static_cast<ChildPlan*>(arg);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&plan.reset, signal_number) == 1) {
      (void)sigaction(signal_number, &standard, nullptr);
    }
  }
  bool ready = setpgid(0, 0) == 0;
  if (ready && plan.stdin_fd == STDIN_FILENO) {
    ready = fcntl(STDIN_FILENO, F_SETFD, 0) == 0;
  } else if (ready && plan.stdin_fd >= 0) {
    ready = dup2(plan.stdin_fd, STDIN_FILENO) == STDIN_FILENO;
  }
  if (ready && plan.output_fd >= 0) {
    ready = dup2(plan.output_fd, STDOUT_FILENO) == STDOUT_FILENO &&
            dup2(plan.output_fd, STDERR_FILENO) == STDERR_FILENO;
  }
  ready = ready && CloseAllButStandard();
  if (ready && pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr) == 0) {
    ExecFirst(plan);
  }
  plan.error = errno != 0 ? errno : ENOEXEC;
  _exit(127);
}

// The child's stack. The parent stands still while it is used (CLONE_VFORK)
// and only one handler runs at a time.
alignas(64) char g_child_stack[64 * 1024];

// Starts the child for `plan`. Returns its pid, or -1 with errno set when
// it could not be made or could not start the program (then reaped).
pid_t StartChild(ChildPlan& plan) {
  const pid_t pid = clone(RunChild, g_child_stack + sizeof g_child_stack,
                          CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  if (pid < 0) {
    return -1;
  }
  if (plan.error != 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    errno = plan.error;
    return -1;
  }
  return pid;
}

// The pipe of a captured output: the write end goes to the program, the
// read end, never blocking, stays here. Both lie at 3 or above, so the
// child's dup2 onto its standard descriptors can clobber neither.
class OutputPipe {
 public:
  explicit OutputPipe(OutputCapture* capture) : capture_(capture) {
    capture_->tail.clear();
    capture_->total_bytes = 0;
    capture_->captured = false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      return;
    }
    read_fd_ = AtLeastThree(fds[0]);
    write_fd_ = AtLeastThree(fds[1]);
    // The program's end blocks as a standard output should.
    if (write_fd_ >= 0) {
      const int flags = fcntl(write_fd_, F_GETFL);
      (void)fcntl(write_fd_, F_SETFL, flags & ~O_NONBLOCK);
    }
  }
  ~OutputPipe() {
    CloseWriteEnd();
    if (read_fd_ >= 0) {
      (void)close(read_fd_);
    }
  }
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  bool ok() const { return read_fd_ >= 0 && write_fd_ >= 0; }
  int write_fd() const { return write_fd_; }
  // The read end while the program's side may still write, else -1.
  int read_fd() const { return open_ ? read_fd_ : -1; }

  // Once the child holds its copy: the end of the file comes when the
  // program and what it started have all closed theirs.
  void CloseWriteEnd() {
    if (write_fd_ >= 0) {
      (void)close(write_fd_);
      write_fd_ = -1;
    }
  }

  // Reads whatever is there now, keeping the last bytes.
  void ReadAvailable() {
    char buffer[16384];
    while (open_) {
      const ssize_t n = read(read_fd_, buffer, sizeof buffer);
      if (n > 0) {
        Keep(std::string_view(buffer, static_cast<size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        open_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        return;
      }
    }
  }

 private:
  static int AtLeastThree(int fd) {
    if (fd >= 3) {
      return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    (void)close(fd);
    return moved;
  }

  void Keep(std::string_view bytes) {
    capture_->total_bytes += bytes.size();
    const size_t keep = capture_->keep_bytes;
    if (bytes.size() >= keep) {
      capture_->tail.assign(bytes.substr(bytes.size() - keep));
      return;
    }
    capture_->tail.append(bytes);
    if (capture_->tail.size() > keep) {
      capture_->tail.erase(0, capture_->tail.size() - keep);
    }
  }

  OutputCapture* capture_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  bool open_ = true;
};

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

// The handler's process and its group, from its start until nothing of the
// group runs any more. Terminal interrupts go to the group meanwhile.
class Handler {
 public:
  // kOnly: the one handler of SpawnHandler; kAmongOthers: one of a pool's.
  enum class Relay { kOnly, kAmongOthers };
  Handler(pid_t pid, Relay relay) : pid_(pid), relay_(relay) {
    if (relay_ == Relay::kOnly) {
      RelayInterruptsTo(pid);
    } else {
      (void)AddRelayGroup(pid);  // at most kMaxHandlers: always a slot
    }
  }
  ~Handler() {
    if (relay_ == Relay::kOnly) {
      RelayInterruptsTo(0);
    } else {
      RemoveRelayGroup(pid_);
    }
  }
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Waits until the handler has ended, then reaps it and returns its raw
  // wait status, or -1 when it cannot be waited for. Signals that this
  // process catches do not end the wait.
  int Wait() {
    int status = 0;
    for (;;) {
      const pid_t ended = waitpid(pid_, &status, 0);
      if (ended == pid_) {
        return status;
      }
      if (ended < 0 && errno != EINTR) {
        return -1;
      }
    }
  }

  // As Wait, but only until `deadline` on the monotonic clock (then
  // returns nullopt), reading `output` (if any) meanwhile.
  std::optional<int> WaitUntil(int64_t deadline, OutputPipe* output) {
    if (!pidfd_) {
      pidfd_.emplace(pid_);
    }
    for (;;) {
      int status = 0;
      const pid_t ended = waitpid(pid_, &status, WNOHANG);
      if (ended == pid_) {
        return status;
      }
      if (ended < 0 && errno != EINTR) {
        return -1;
      }
      const int64_t left = deadline - MonotonicMillis();
      if (left <= 0) {
        return std::nullopt;
      }
      const int fd = pidfd_->get();
      const int output_fd = output != nullptr ? output->read_fd() : -1;
      // A long wait is taken in hours, which any clock can count.
      const int64_t hour = int64_t{3600} * 1000;
      if (Sleep(std::min(fd >= 0 ? left : std::min(left, kPollMillis), hour),
                fd, output_fd)) {
        output->ReadAvailable();
      }
    }
  }

  // Once the handler has been reaped: whatever is left of its group is
  // asked to stop, then made to, `grace_end` being the end of the time it
  // gets. Nothing is left in the common case, and then this is one call.
  void EndLeftovers(int64_t grace_end) {
    if (kill(-pid_, SIGTERM) != 0) {
      return;
    }
    // SIGCONT lets a member that was stopped (by SIGTSTP, by writing to
    // the terminal) see the SIGTERM.
    SignalGroup(SIGCONT);
    FinishGroup(grace_end);
  }

  // Waits until no process of the handler's group runs any more (the
  // handler itself reaped already) or `grace_end` has passed, and then
  // kills what still runs.
  void FinishGroup(int64_t grace_end) {
    if (!WaitForGroupGone(grace_end)) {
      SignalGroup(SIGKILL);
      (void)WaitForGroupGone(MonotonicMillis() + kAfterKillMillis);
    }
  }

  void SignalGroup(int signal_number) { (void)kill(-pid_, signal_number); }

  pid_t pid() const { return pid_; }

 private:
  bool WaitForGroupGone(int64_t deadline) {
    for (;;) {
      if (!GroupRuns(pid_)) {
        return true;
      }
      const int64_t left = deadline - MonotonicMillis();
      if (left <= 0) {
        return false;
      }
      (void)Sleep(std::min(left, kPollMillis), -1, -1);
    }
  }

  // Sleeps until `fd` is readable, `output_fd` has bytes or its end,
  // `millis` have passed or a signal arrives. True when `output_fd` is to
  // be read. A descriptor of -1 is not looked at.
  static bool Sleep(int64_t millis, int fd, int output_fd) {
    timespec limit{};
    limit.tv_sec = static_cast<time_t>(millis / 1000);
    limit.tv_nsec = static_cast<long>(millis % 1000 * 1000000);
    pollfd fds[2] = {};
    nfds_t count = 0;
    if (output_fd >= 0) {
      fds[count].fd = output_fd;
      fds[count++].events = POLLIN;
    }
    if (fd >= 0) {
      fds[count].fd = fd;
      fds[count++].events = POLLIN;
    }
    if (ppoll(count > 0 ? fds : nullptr, count, &limit, nullptr) <= 0) {
      return false;
    }
    return output_fd >= 0 && fds[0].revents != 0;
  }

  pid_t pid_;
  Relay relay_;
  std::optional<ProcessFd> pidfd_;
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

int64_t GraceMillis(const SpawnOptions& options) {
  return int64_t{std::max(options.kill_grace_seconds, 0)} * 1000;
}

// Out of time: the whole group is asked to stop, then made to. Fills in
// the handler's status: the signal sent ended it, even if it caught SIGTERM
// and exited by itself.
void StopForTime(Handler& handler, const SpawnOptions& options, int64_t start,
                 OutputPipe* output, SpawnResult* result) {
  result->timed_out = true;
  handler.SignalGroup(SIGTERM);
  handler.SignalGroup(SIGCONT);
  int ended_by = SIGTERM;
  const int64_t grace_end = MonotonicMillis() + GraceMillis(options);
  std::optional<int> raw_status = handler.WaitUntil(grace_end, output);
  if (!raw_status) {
    handler.SignalGroup(SIGKILL);
    ended_by = SIGKILL;
    raw_status = handler.Wait();
  }
  result->wall_millis = MonotonicMillis() - start;
  result->status = *raw_status >= 0 && WIFSIGNALED(*raw_status)
                       ? 128 + WTERMSIG(*raw_status)
                       : 128 + ended_by;
  // What it started may outlive it by the rest of the grace period.
  handler.FinishGroup(grace_end);
}

}  // namespace

SpawnResult SpawnHandler(const char* program, std::span<const char* const> args,
                         const SpawnOptions& options) {
  SpawnResult result;
  if (program == nullptr) {
    errno = EINVAL;
    return result;
  }
  (void)std::fflush(stdout);
  // The time limit counts from here: the whole start is the handler's.
  const int64_t start = MonotonicMillis();
  const std::vector<char*> argv = ArgumentVector(program, args);
  const std::vector<char*> envp = BuildEnvironment(options.extra_env);
  const Candidates paths(program);

  const SignalsWhileWaiting signals(options.stop_signals);
  std::optional<OutputPipe> output;
  if (options.capture != nullptr) {
    output.emplace(options.capture);
    if (!output->ok()) {
      output.reset();  // no pipe to be had: the output goes where ours goes
    } else {
      options.capture->captured = true;
    }
  }
  ChildPlan plan{paths.data(), paths.size(), argv.data(),
                 envp.data(),  -1,           output ? output->write_fd() : -1,
                 sigset_t{},   sigset_t{}};
  if (options.stdin_file != nullptr) {
    plan.stdin_fd = FileHandle::Of(*options.stdin_file);
    if (plan.stdin_fd < 0) {
      errno = EBADF;
      return result;
    }
  }
  sigemptyset(&plan.reset);
  sigaddset(&plan.reset, SIGXFSZ);
  AddSetActions(&plan.reset);
  pid_t pid = -1;
  std::optional<Handler> handler;
  {
    const AllSignalsBlocked blocked;
    plan.mask = blocked.Old();
    pid = StartChild(plan);
    if (pid > 0) {
      // Before any signal can arrive: a Ctrl-C typed during the start is
      // delivered when the mask comes back, and goes on to the handler.
      handler.emplace(pid, Handler::Relay::kOnly);
    }
  }
  if (pid <= 0) {
    return result;
  }
  OutputPipe* const pipe = output ? &*output : nullptr;
  if (pipe != nullptr) {
    pipe->CloseWriteEnd();
  }
  // What is left of the group may still write: read until it is ended.
  auto finish = [&](auto&& end_group) {
    if (pipe != nullptr) {
      pipe->ReadAvailable();
    }
    end_group();
    if (pipe != nullptr) {
      pipe->ReadAvailable();
    }
    return result;
  };

  const int64_t grace = GraceMillis(options);
  if (options.timeout_seconds <= 0 && pipe == nullptr) {
    result.status = StatusOf(handler->Wait());
    result.wall_millis = MonotonicMillis() - start;
    handler->EndLeftovers(MonotonicMillis() + grace);
    return result;
  }
  const int64_t deadline =
      options.timeout_seconds <= 0
          ? std::numeric_limits<int64_t>::max()
          : start + int64_t{options.timeout_seconds} * 1000;
  const std::optional<int> raw_status = handler->WaitUntil(deadline, pipe);
  if (raw_status) {
    result.status = StatusOf(*raw_status);
    result.wall_millis = MonotonicMillis() - start;
    return finish([&] { handler->EndLeftovers(MonotonicMillis() + grace); });
  }
  return finish([&] { StopForTime(*handler, options, start, pipe, &result); });
}

int SpawnAndWait(const char* program, std::span<const char* const> args) {
  return SpawnHandler(program, args, SpawnOptions{}).status;
}

struct HandlerPool::Signals {
  explicit Signals(const StopSignals* stop_signals) : waiting(stop_signals) {}
  SignalsWhileWaiting waiting;
};

// One handler of the pool, from its start until it is reaped.
struct HandlerPool::Running {
  uint64_t number = 0;
  std::unique_ptr<Handler> handler;
  std::unique_ptr<ProcessFd> pidfd;
  std::unique_ptr<OutputPipe> output;  // null: not captured
  int64_t start = 0;
  int64_t deadline = std::numeric_limits<int64_t>::max();  // the time limit
  int64_t grace = 0;
  // Once it was asked to stop (its time was up, or a stop signal came):
  // when SIGKILL follows, and the signal that was sent last.
  int64_t kill_at = std::numeric_limits<int64_t>::max();
  int ended_by = 0;
  bool timed_out = false;
};

HandlerPool::HandlerPool(const StopSignals* stop_signals)
    : stop_signals_(stop_signals),
      signals_(std::make_unique<Signals>(stop_signals)) {}

HandlerPool::~HandlerPool() {
  StopAll();
  while (WaitForOne()) {
  }
}

uint64_t HandlerPool::Start(const char* program,
                            std::span<const char* const> args,
                            const SpawnOptions& options) {
  if (program == nullptr || running_.size() >= kMaxHandlers) {
    errno = program == nullptr ? EINVAL : EAGAIN;
    return 0;
  }
  (void)std::fflush(stdout);
  auto running = std::make_unique<Running>();
  running->start = MonotonicMillis();
  const std::vector<char*> argv = ArgumentVector(program, args);
  const std::vector<char*> envp = BuildEnvironment(options.extra_env);
  const Candidates paths(program);
  if (options.capture != nullptr) {
    running->output = std::make_unique<OutputPipe>(options.capture);
    if (!running->output->ok()) {
      running->output.reset();  // no pipe: the output goes where ours goes
    } else {
      options.capture->captured = true;
    }
  }
  ChildPlan plan{
      paths.data(), paths.size(),
      argv.data(),  envp.data(),
      -1,           running->output ? running->output->write_fd() : -1,
      sigset_t{},   sigset_t{}};
  if (options.stdin_file != nullptr) {
    plan.stdin_fd = FileHandle::Of(*options.stdin_file);
    if (plan.stdin_fd < 0) {
      errno = EBADF;
      return 0;
    }
  }
  sigemptyset(&plan.reset);
  sigaddset(&plan.reset, SIGXFSZ);
  AddSetActions(&plan.reset);
  {
    const AllSignalsBlocked blocked;
    plan.mask = blocked.Old();
    const pid_t pid = StartChild(plan);
    if (pid <= 0) {
      return 0;
    }
    running->handler =
        std::make_unique<Handler>(pid, Handler::Relay::kAmongOthers);
    running->pidfd = std::make_unique<ProcessFd>(pid);
  }
  if (running->output) {
    running->output->CloseWriteEnd();
  }
  running->grace = GraceMillis(options);
  if (options.timeout_seconds > 0) {
    running->deadline =
        running->start + int64_t{options.timeout_seconds} * 1000;
  }
  running->number = ++last_handler_;
  running_.push_back(std::move(running));
  if (stopped_all_) {
    StopAll();  // started after a stop: ended at once, as the others were
  }
  return last_handler_;
}

void HandlerPool::StopAll() {
  stopped_all_ = true;
  const int64_t now = MonotonicMillis();
  for (const std::unique_ptr<Running>& running : running_) {
    if (running->ended_by == 0) {
      running->handler->SignalGroup(SIGTERM);
      running->handler->SignalGroup(SIGCONT);
      running->ended_by = SIGTERM;
      running->kill_at = now + running->grace;
    }
  }
}

HandlerPool::Ended HandlerPool::Reap(Running& running, int raw_status) {
  Ended ended;
  ended.handler = running.number;
  SpawnResult& result = ended.result;
  result.wall_millis = MonotonicMillis() - running.start;
  result.timed_out = running.timed_out;
  if (running.timed_out) {
    // As for one handler: the signal sent ended it, even if it caught
    // SIGTERM and exited by itself.
    result.status = raw_status >= 0 && WIFSIGNALED(raw_status)
                        ? 128 + WTERMSIG(raw_status)
                        : 128 + running.ended_by;
  } else {
    result.status = StatusOf(raw_status);
  }
  if (running.output) {
    running.output->ReadAvailable();
  }
  if (running.ended_by != 0) {
    // What it started may outlive it by the rest of the grace period.
    running.handler->FinishGroup(running.kill_at ==
                                         std::numeric_limits<int64_t>::max()
                                     ? MonotonicMillis()
                                     : running.kill_at);
  } else {
    running.handler->EndLeftovers(MonotonicMillis() + running.grace);
  }
  if (running.output) {
    running.output->ReadAvailable();
  }
  return ended;
}

std::optional<HandlerPool::Ended> HandlerPool::WaitForOne(Block block) {
  while (!running_.empty()) {
    for (size_t i = 0; i < running_.size(); ++i) {
      int raw_status = 0;
      const pid_t pid = running_[i]->handler->pid();
      const pid_t reaped = waitpid(pid, &raw_status, WNOHANG);
      if (reaped == pid || (reaped < 0 && errno != EINTR)) {
        const std::unique_ptr<Running> running = std::move(running_[i]);
        running_.erase(running_.begin() + static_cast<ptrdiff_t>(i));
        return Reap(*running, reaped == pid ? raw_status : -1);
      }
    }
    if (stop_signals_ != nullptr && !stopped_all_ &&
        StopSignals::Pending() != 0) {
      StopAll();
    }
    const int64_t now = MonotonicMillis();
    int64_t until = std::numeric_limits<int64_t>::max();
    for (const std::unique_ptr<Running>& running : running_) {
      if (running->ended_by == 0 && now >= running->deadline) {
        running->timed_out = true;
        running->handler->SignalGroup(SIGTERM);
        running->handler->SignalGroup(SIGCONT);
        running->ended_by = SIGTERM;
        running->kill_at = now + running->grace;
      } else if (running->ended_by == SIGTERM && now >= running->kill_at) {
        running->handler->SignalGroup(SIGKILL);
        running->ended_by = SIGKILL;
      }
      if (running->ended_by == 0) {
        until = std::min(until, running->deadline);
      } else if (running->ended_by == SIGTERM) {
        until = std::min(until, running->kill_at);
      }
    }
    if (block == Block::kNo) {
      return std::nullopt;
    }
    Sleep(until);
  }
  return std::nullopt;
}

// Sleeps until a handler ends, a captured output has bytes or its end,
// `until` comes on the monotonic clock, or a stop signal arrives; the
// stop signals are blocked but for the sleep itself, so that one that
// comes just before it still ends it.
void HandlerPool::Sleep(int64_t until) {
  std::vector<pollfd> fds;
  std::vector<OutputPipe*> outputs;
  bool without_pidfd = false;
  for (const std::unique_ptr<Running>& running : running_) {
    if (running->pidfd->get() >= 0) {
      fds.push_back({running->pidfd->get(), POLLIN, 0});
    } else {
      without_pidfd = true;
    }
  }
  const size_t first_output = fds.size();
  for (const std::unique_ptr<Running>& running : running_) {
    if (running->output && running->output->read_fd() >= 0) {
      fds.push_back({running->output->read_fd(), POLLIN, 0});
      outputs.push_back(running->output.get());
    }
  }
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    sigaddset(&stops, signal_number);
  }
  sigset_t old;
  const bool blocked = pthread_sigmask(SIG_BLOCK, &stops, &old) == 0;
  const bool stop_seen =
      stop_signals_ != nullptr && !stopped_all_ && StopSignals::Pending() != 0;
  if (!stop_seen) {
    int64_t left = until == std::numeric_limits<int64_t>::max()
                       ? int64_t{3600} * 1000
                       : std::max<int64_t>(until - MonotonicMillis(), 0);
    if (without_pidfd) {
      left = std::min(left, kPollMillis);
    }
    timespec limit{};
    limit.tv_sec = static_cast<time_t>(left / 1000);
    limit.tv_nsec = static_cast<long>(left % 1000 * 1000000);
    const int ready = ppoll(fds.empty() ? nullptr : fds.data(), fds.size(),
                            &limit, blocked ? &old : nullptr);
    for (size_t i = 0; ready > 0 && i < outputs.size(); ++i) {
      if (fds[first_output + i].revents != 0) {
        outputs[i]->ReadAvailable();
      }
    }
  }
  if (blocked) {
    (void)pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
}

}  // namespace platform
