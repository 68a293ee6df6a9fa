// The dispatch's baseline: starts a program COUNT times through PATH, as
// posix_spawnp does it with no shell, and waits for each run. This is the
// cost that no dispatcher can avoid. With --fails the program must fail
// every time instead (the failing handler's baseline).
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
  const bool fails = argc > 1 && std::strcmp(argv[1], "--fails") == 0;
  if (fails) {
    --argc;
    ++argv;
  }
  if (argc < 3) {
    (void)std::fprintf(
        stderr,
        "usage: bench_spawn_baseline [--fails] COUNT PROGRAM [ARG...]\n");
    return 2;
  }
  const long count = std::strtol(argv[1], nullptr, 10);
  for (long i = 0; i < count; ++i) {
    pid_t pid;
    const int error =
        posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ);
    if (error != 0) {
      (void)std::fprintf(stderr, "bench_spawn_baseline: cannot start %s\n",
                         argv[2]);
      return 1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        std::perror("waitpid");
        return 1;
      }
    }
    const bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    if (failed != fails) {
      (void)std::fprintf(stderr, "bench_spawn_baseline: %s %s\n", argv[2],
                         fails ? "did not fail" : "failed");
      return 1;
    }
  }
  return 0;
}
