// What the run lock, the notice flush and the handler's context cost, each
// measured on its own in this process: repetitions of the work with and
// without the piece interleaved, medians of batches. Run it in a directory
// on the host's file system; it leaves nothing behind.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/lock.h"

extern char** environ;

namespace {

constexpr int kBatches = 9;

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// Microseconds per call of `work`, median over batches of `count` calls.
// Two pieces of work handed in together are run batch by batch in turn, so
// that drift of a busy machine falls on both alike.
template <typename A, typename B>
void Compare(int count, A a, B b, double* a_us, double* b_us) {
  std::vector<double> as;
  std::vector<double> bs;
  for (int batch = 0; batch < kBatches; ++batch) {
    for (int side = 0; side < 2; ++side) {
      const bool a_side = (side == 0) == (batch % 2 == 0);
      const double start = Now();
      for (int i = 0; i < count; ++i) {
        a_side ? a() : b();
      }
      const double us = (Now() - start) * 1e6 / count;
      (a_side ? as : bs).push_back(us);
    }
  }
  *a_us = Median(as);
  *b_us = Median(bs);
}

// The run lock: quorp takes it once per run on the network directory.
void MeasureLock() {
  double lock_us = 0;
  double nothing_us = 0;
  Compare(
      20000,
      [] {
        platform::DirectoryLock lock;
        if (lock.TryLock("") != platform::LockResult::kLocked) {
          Die("lock");
        }
      },
      [] {}, &lock_us, &nothing_us);
  std::printf("run lock: %.2f us per run (take and drop)\n",
              lock_us - nothing_us);
}

// A failure notice as quorp appends it: one write of the packet at the end
// of PQRPTMP.NET, then fdatasync, then close; against the same without the
// flush.
void AppendNotice(bool flush) {
  static const std::string kNotice(24 + 77, 'n');
  platform::File file = platform::OpenFile(
      "PQRPTMP.NET", platform::Access::kAppend, platform::Create::kYes);
  if (!file.is_open() ||
      file.Write(kNotice.data(), kNotice.size()) !=
          static_cast<int64_t>(kNotice.size()) ||
      (flush && !file.SyncData()) || !file.Close()) {
    Die("PQRPTMP.NET");
  }
}

void MeasureNotice() {
  double flushed_us = 0;
  double unflushed_us = 0;
  Compare(
      200, [] { AppendNotice(true); }, [] { AppendNotice(false); }, &flushed_us,
      &unflushed_us);
  (void)unlink("PQRPTMP.NET");
  std::printf(
      "notice: %.1f us per failed dispatch with the flush, %.1f us without "
      "(the flush: %.1f us)\n",
      flushed_us, unflushed_us, flushed_us - unflushed_us);
}

// The handler's context: seven environment entries made for this packet
// and the extract open as standard input, on top of a plain spawn of
// `true` that inherits this process's environment.
std::vector<std::string> ContextEntries(int packet) {
  std::vector<std::string> entries;
  entries.reserve(7);
  entries.push_back("QUORP_TO=USER" + std::to_string(packet % 200));
  entries.push_back("QUORP_FROMSYS=" + std::to_string(packet * 7 % 65536));
  entries.push_back("QUORP_FROMUSER=" + std::to_string(packet % 65536));
  entries.push_back("QUORP_NET=0");
  entries.push_back("QUORP_OFFSET=" + std::to_string(packet * 4096L));
  entries.push_back("QUORP_LENGTH=" + std::to_string(packet % 4096));
  entries.push_back("QUORP_EXTRACT=NET/QUORP.NET");
  return entries;
}

std::vector<char*> Environment(std::vector<std::string>& entries) {
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    env.push_back(*e);
  }
  for (std::string& entry : entries) {
    env.push_back(entry.data());
  }
  env.push_back(nullptr);
  return env;
}

void SpawnTrue(bool context, int packet) {
  char name[] = "true";
  char* const args[] = {name, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::vector<std::string> entries;
  std::vector<char*> env;
  char* const* envp = environ;
  if (context) {
    entries = ContextEntries(packet);
    env = Environment(entries);
    envp = env.data();
    posix_spawn_file_actions_addopen(&actions, 0, "QUORP.NET", O_RDONLY, 0);
  }
  pid_t pid;
  if (posix_spawnp(&pid, name, &actions, nullptr, args, envp) != 0) {
    Die("posix_spawnp");
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || status != 0) {
    Die("waitpid");
  }
}

void MeasureContext() {
  {
    platform::File extract = platform::OpenFile(
        "QUORP.NET", platform::Access::kWriteOnly, platform::Create::kYes);
    if (!extract.is_open() || extract.Write("BOB\r\n", 5) != 5) {
      Die("QUORP.NET");
    }
  }
  int packet = 0;
  double built_us = 0;
  double none_us = 0;
  Compare(
      20000,
      [&packet] {
        std::vector<std::string> entries = ContextEntries(++packet);
        std::vector<char*> env = Environment(entries);
        if (env.size() < 8) {
          std::abort();
        }
      },
      [] {}, &built_us, &none_us);
  double with_us = 0;
  double without_us = 0;
  Compare(
      200, [&packet] { SpawnTrue(true, ++packet); },
      [&packet] { SpawnTrue(false, ++packet); }, &with_us, &without_us);
  (void)unlink("QUORP.NET");
  std::printf(
      "handler context: %.2f us to build 7 entries and the environment; "
      "spawn of true %.1f us with the context, %.1f us without (the "
      "context: %.1f us per dispatch)\n",
      built_us - none_us, with_us, without_us, with_us - without_us);
}

}  // namespace

int main() {
  MeasureLock();
  MeasureNotice();
  MeasureContext();
  return 0;
}
