// Starts a program with pipes on its standard streams and collects them.
#include "tests/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testing_support {
namespace {

// In the child, between fork and exec: only async-signal-safe work is
// strictly allowed, but the test process is single-threaded here.
[[noreturn]] void ExecChild(const std::string& program,
                            const RunOptions& options, int in_fd, int out_fd,
                            int err_fd) {
  dup2(in_fd, 0);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  // The program starts with every signal at its default action and none
  // blocked, as from a login shell, whatever the test process was given
  // (nohup(1) ignores SIGHUP, a background job SIGINT and SIGQUIT) or took
  // itself (SIGPIPE, below): exec keeps an ignored signal ignored and the
  // mask as it was. A test asks for an ignored signal by name.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    (void)sigaction(signal_number, &standard, nullptr);  // some refuse
  }
  sigset_t none;
  sigemptyset(&none);
  (void)sigprocmask(SIG_SETMASK, &none, nullptr);
  for (const int signal_number : options.ignored_signals) {
    (void)signal(signal_number, SIG_IGN);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
    _exit(126);
  }
  if (options.file_size_limit >= 0) {
    struct rlimit limit;
    limit.rlim_cur = static_cast<rlim_t>(options.file_size_limit);
    limit.rlim_max = static_cast<rlim_t>(options.file_size_limit);
    setrlimit(RLIMIT_FSIZE, &limit);
    // A write past the limit must fail with EFBIG, not kill the program.
    (void)signal(SIGXFSZ, SIG_IGN);
  }
  if (options.open_files_limit >= 0) {
    struct rlimit limit;
    limit.rlim_cur = static_cast<rlim_t>(options.open_files_limit);
    limit.rlim_max = static_cast<rlim_t>(options.open_files_limit);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (options.gid >= 0 && setgid(static_cast<gid_t>(options.gid)) != 0) {
    _exit(126);
  }
  if (options.uid >= 0 && setuid(static_cast<uid_t>(options.uid)) != 0) {
    _exit(126);
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : options.args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

}  // namespace

// Feeds the child its input, gathers both outputs until they close, and only then waits for its
// exit. If a pipe or the fork fails, the status stays -1.
RunResult RunProgram(const std::string& program, const RunOptions& options) {
  RunResult result;
  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the program from inheriting the parent's ends; holding the write end of
  // its own stdin, it would never see the end of its input.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    return result;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    return result;
  }
  if (pid == 0) {
    ExecChild(program, options, in_pipe[0], out_pipe[1], err_pipe[1]);
  }
  // While the parent kept the write ends open, its reads would never reach the end of the output.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  // Feed stdin at once (small inputs only), then close it.
  const char* in_data = options.stdin_bytes.data();
  size_t in_left = options.stdin_bytes.size();
  (void)signal(SIGPIPE, SIG_IGN);
  while (in_left > 0) {
    const ssize_t n = write(in_pipe[1], in_data, in_left);
    // With SIGPIPE ignored, a program that ends without reading its input makes write fail, and
    // the rest is dropped.
    if (n <= 0) {
      break;
    }
    in_data += n;
    in_left -= static_cast<size_t>(n);
  }
  close(in_pipe[1]);

  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  bool killed = false;
  bool terminated = false;
  struct timespec sigterm_at {};
  // The loop ends when both streams are closed, not when the program exits, so a descendant that
  // keeps one open prolongs it.
  while (open_fds > 0) {
    const bool asking = options.sigterm_when && !terminated;
    // The short wait serves sigterm_when; otherwise 200 ms is enough to notice the timeout when no
    // output comes.
    const int ready = poll(fds, 2, asking ? 10 : 200);
    if (ready < 0 && errno != EINTR) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) {
        continue;
      }
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream no longer wakes it.
        fds[i].fd = -1;
        --open_fds;
      }
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (asking && options.sigterm_when()) {
      kill(pid, SIGTERM);
      terminated = true;
      clock_gettime(CLOCK_MONOTONIC, &sigterm_at);
    }
    // Only whole seconds are compared: with a timeout of 60 the kill comes once they differ by 61.
    // The loop then goes on to collect what is left of the output.
    if (!killed && now.tv_sec - start.tv_sec > options.timeout_seconds) {
      kill(pid, SIGKILL);
      killed = true;
    }
  }
  for (const struct pollfd& p : fds) {
    if (p.fd >= 0) {
      close(p.fd);
    }
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (terminated) {
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    // From 10.9 s to 11.1 s this gives 1000 - 800 = 200 ms.
    result.millis_after_sigterm = (end.tv_sec - sigterm_at.tv_sec) * 1000LL +
                                  (end.tv_nsec - sigterm_at.tv_nsec) / 1000000;
  }
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    // A program killed by the timeout reports 128 + 9 = 137.
    result.status = 128 + WTERMSIG(wstatus);
  }
  return result;
}

bool RunningAsRoot() { return geteuid() == 0; }

std::optional<Unprivileged> FindUnprivilegedUser() {
  const struct passwd* pw = getpwnam("nobody");
  // An account with uid 0 would keep root's rights, so it counts as none.
  if (pw == nullptr || pw->pw_uid == 0) {
    return std::nullopt;
  }
  return Unprivileged{static_cast<int>(pw->pw_uid),
                      static_cast<int>(pw->pw_gid)};
}

}  // namespace testing_support
