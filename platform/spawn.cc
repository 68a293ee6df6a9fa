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

// The child starts with the default action for SIGXFSZ, which this process
// may ignore for itself (IgnoreFileSizeSignal): a handler gets the usual
// environment of a program, whatever the dispatcher does.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (posix_spawnattr_init(&attr_) != 0) {
      return;
    }
    ok_ = true;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGXFSZ);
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
  const SpawnAttributes attributes;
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
