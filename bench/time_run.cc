// Runs one command and reports what it cost: wall time from start to reaped
// end, and its peak resident memory from wait4's rusage. Prints
// "SECONDS CHILD_MAXRSS_KIB STATUS OWN_MAXRSS_KIB" on one line.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

extern char** environ;

namespace {

double Seconds(const timespec& from, const timespec& to) {
  return static_cast<double>(to.tv_sec - from.tv_sec) +
         static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
}

// Exit code after a normal end, 128 + the signal number after a signal.
int Status(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    return 128 + WTERMSIG(wait_status);
  }
  return WEXITSTATUS(wait_status);
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const char* out_path = "/dev/null";
  if (argc > 2 && std::string_view(argv[1]) == "--stdout") {
    out_path = argv[2];
    first = 3;
  }
  if (first < argc && std::string_view(argv[first]) == "--") {
    ++first;
  }
  if (first >= argc) {
    (void)std::fprintf(stderr,
                       "usage: bench_time [--stdout FILE] -- PROGRAM ARG...\n");
    return 2;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path,
                                   O_WRONLY | O_CREAT | O_TRUNC, 0666);
  timespec start;
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid;
  const int error =
      posix_spawnp(&pid, argv[first], &actions, nullptr, argv + first, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    (void)std::fprintf(stderr, "bench_time: cannot start %s: %s\n", argv[first],
                       std::strerror(error));
    return 1;
  }
  int wait_status = 0;
  rusage child{};
  while (wait4(pid, &wait_status, 0, &child) < 0) {
    if (errno != EINTR) {
      std::perror("bench_time: wait4");
      return 1;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &end);

  // The child's figure is a maximum that also covers this runner's own
  // pages at the moment of the start, so print ours beside it.
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  std::printf("%.6f %ld %d %ld\n", Seconds(start, end), child.ru_maxrss,
              Status(wait_status), self.ru_maxrss);
  return 0;
}
