// Handler programs started with posix_spawn, without a shell, and waited
// for. glibc reports a failed exec through posix_spawn's own result.
#include "platform/spawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_path.h"

extern char** environ;

namespace platform {
namespace {

bool NamesAPath(std::string_view program) {
  return program.find_first_of("/\\") != std::string_view::npos;
}

// While a handler runs, the dispatcher must outlive it and see its end, as
// system() arranges: Ctrl-C and Ctrl-\ from the terminal end the handler
// only, which then counts as not handled, and SIGCHLD has its default action
// so that the exit can be waited for even when this process was started
// with SIGCHLD ignored. Everything is put back afterwards.
class SignalsWhileWaiting {
 public:
  SignalsWhileWaiting() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    (void)sigaction(SIGINT, &ignore, &old_int_);
    (void)sigaction(SIGQUIT, &ignore, &old_quit_);
    (void)sigaction(SIGCHLD, &standard, &old_chld_);
  }
  ~SignalsWhileWaiting() {
    (void)sigaction(SIGCHLD, &old_chld_, nullptr);
    (void)sigaction(SIGQUIT, &old_quit_, nullptr);
    (void)sigaction(SIGINT, &old_int_, nullptr);
  }
  SignalsWhileWaiting(const SignalsWhileWaiting&) = delete;
  SignalsWhileWaiting& operator=(const SignalsWhileWaiting&) = delete;

  // The signals that the handler gets with their default action: SIGXFSZ,
  // which this process may ignore for itself (IgnoreFileSizeSignal), and
  // the two ignored here, unless they were ignored before.
  sigset_t ChildDefaults() const {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
    if (old_int_.sa_handler != SIG_IGN) {
      sigaddset(&defaults, SIGINT);
    }
    if (old_quit_.sa_handler != SIG_IGN) {
      sigaddset(&defaults, SIGQUIT);
    }
    return defaults;
  }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_quit_ {};
  struct sigaction old_chld_ {};
};

class SpawnAttributes {
 public:
  explicit SpawnAttributes(const sigset_t& defaults) {
    if (posix_spawnattr_init(&attr_) != 0) {
      return;
    }
    ok_ = true;
    (void)posix_spawnattr_setsigdefault(&attr_, &defaults);
    (void)posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF);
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

int WaitForExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return -1;
}

}  // namespace

int SpawnAndWait(const char* program, std::span<const char* const> args) {
  if (program == nullptr) {
    return -1;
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

  (void)std::fflush(stdout);
  pid_t pid = 0;
  const SignalsWhileWaiting signals;
  const SpawnAttributes attributes(signals.ChildDefaults());
  int rc;
  if (NamesAPath(program)) {
    const std::string native = NativePath(program);
    rc = posix_spawn(&pid, native.c_str(), nullptr, attributes.get(),
                     argv.data(), environ);
  } else {
    rc = posix_spawnp(&pid, program, nullptr, attributes.get(), argv.data(),
                      environ);
  }
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return WaitForExit(pid);
}

}  // namespace platform
