// What the run lock, the notice flush, the handler's context, the extract
// and the processed mark cost, each
// measured on its own in this process: repetitions of the work with and
// without the piece interleaved, medians of batches. Run it in a directory
// on the host's file system; it leaves nothing behind.
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/checked_open.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "platform/lock.h"
#include "platform/spawn.h"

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

// Microseconds per call of each piece of work, median over batches of
// `count` calls. The pieces run batch by batch in turn, the order rotating,
// so that drift of a busy machine falls on all of them alike.
std::vector<double> Compare(int count,
                            const std::vector<std::function<void()>>& work) {
  std::vector<std::vector<double>> us(work.size());
  for (int batch = 0; batch < kBatches; ++batch) {
    for (size_t k = 0; k < work.size(); ++k) {
      const size_t side = (k + static_cast<size_t>(batch)) % work.size();
      const double start = Now();
      for (int i = 0; i < count; ++i) {
        work[side]();
      }
      us[side].push_back((Now() - start) * 1e6 / count);
    }
  }
  std::vector<double> medians;
  for (std::vector<double>& side : us) {
    medians.push_back(Median(std::move(side)));
  }
  return medians;
}

// The run lock: quorp takes it once per run on the network directory.
void MeasureLock() {
  const std::vector<double> us =
      Compare(20000, {[] {
                        platform::DirectoryLock lock;
                        if (lock.TryLock("") != platform::LockResult::kLocked) {
                          Die("lock");
                        }
                      },
                      [] {}});
  std::printf("run lock: %.2f us per run (take and drop)\n", us[0] - us[1]);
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
  const std::vector<double> us =
      Compare(200, {[] { AppendNotice(true); }, [] { AppendNotice(false); }});
  (void)unlink("PQRPTMP.NET");
  std::printf(
      "notice: %.1f us per failed dispatch with the flush, %.1f us without "
      "(the flush: %.1f us)\n",
      us[0], us[1], us[0] - us[1]);
}

// The handler's context as quorp gives it: nine entries made for the
// packet, and the extract as standard input. A dispatch with it, through
// SpawnHandler, against SpawnHandler without it and against the bare
// posix_spawnp and waitpid of the spawn loop.
class Context {
 public:
  explicit Context(int packet) {
    Set(0, "QUORP_EXTRACT=/var/spool/host/NET/QUORP.NET");
    Set(1, "QUORP_NETDIR=/var/spool/host/NET/");
    Set(2, "QUORP_NETWORK=0");
    Set(3, "QUORP_RECIPIENT=USER" + std::to_string(packet % 200));
    Set(4, "QUORP_FROM=" + std::to_string(packet % 65536) + "@" +
               std::to_string(packet * 7 % 65536));
    Set(5, "QUORP_TO=1@" + std::to_string(packet * 3 % 65536));
    Set(6, "QUORP_OFFSET=" + std::to_string(packet * 4096L));
    Set(7, "QUORP_MESSAGE_ID=90e2e40f3be7f470-" + std::to_string(packet));
    Set(8, "QUORP_ATTEMPT=1");
  }
  std::span<const char* const> Entries() const { return pointers_; }

 private:
  void Set(size_t i, std::string entry) {
    entries_[i] = std::move(entry);
    pointers_[i] = entries_[i].c_str();
  }
  std::string entries_[9];
  const char* pointers_[9] = {};
};

constexpr const char* kHandlerArgs[] = {"true", "QUORP.NET", ".0"};

void SpawnHandler(int packet, bool context, const platform::File& extract) {
  platform::SpawnOptions options;
  std::optional<Context> entries;
  if (context) {
    entries.emplace(packet);
    options.extra_env = entries->Entries();
    options.stdin_file = &extract;
  }
  if (platform::SpawnHandler("true", kHandlerArgs, options).status != 0) {
    Die("SpawnHandler");
  }
}

void SpawnBare() {
  pid_t pid;
  if (posix_spawnp(&pid, "true", nullptr, nullptr,
                   const_cast<char* const*>(kHandlerArgs), environ) != 0) {
    Die("posix_spawnp");
  }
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
  const platform::File extract = platform::OpenFile(
      "QUORP.NET", platform::Access::kReadOnly, platform::Create::kNo);
  if (!extract.is_open()) {
    Die("QUORP.NET");
  }
  int packet = 0;
  const std::vector<double> built =
      Compare(20000, {[&packet] {
                        const Context context(++packet);
                        if (context.Entries().size() != 7) {
                          std::abort();
                        }
                      },
                      [] {}});
  const std::vector<double> us = Compare(
      200, {[&] { SpawnHandler(++packet, true, extract); },
            [&] { SpawnHandler(++packet, false, extract); }, SpawnBare});
  (void)unlink("QUORP.NET");
  std::printf(
      "handler context: %.2f us to make the 7 entries; a spawn of true: "
      "%.1f us with the context, %.1f us without, %.1f us bare "
      "(the context: %.1f us per dispatch; SpawnHandler over the bare "
      "spawn: %.1f us)\n",
      built[0] - built[1], us[0], us[1], us[2], us[0] - us[1], us[1] - us[2]);
}

// The extract as a dispatch makes it for a packet of 2 kB: the name looked
// up (it does not exist then), a stale file removed, the new one made
// exclusively, the packet copied from LOCAL.NET, the file closed and, once
// the handler is done, removed; and the processed mark: the header read back
// and written over. Against nothing, so each figure is the whole cost.
void MeasureExtractAndMark() {
  const std::string packet(2048, 'p');
  {
    platform::File local = platform::OpenFile(
        "LOCAL.NET", platform::Access::kWriteOnly, platform::Create::kYes);
    if (!local.is_open() || local.Write(packet.data(), packet.size()) !=
                                static_cast<int64_t>(packet.size())) {
      Die("LOCAL.NET");
    }
  }
  platform::File local = platform::OpenFile(
      "LOCAL.NET", platform::Access::kReadWrite, platform::Create::kNo);
  if (!local.is_open()) {
    Die("LOCAL.NET");
  }
  const std::vector<double> us = Compare(
      2000,
      {[&local, &packet] {
         const platform::NativeName name = platform::TranslatePath("QUORP.NET");
         if (platform::RemoveFile(name) != platform::Removed::kAbsent) {
           Die("QUORP.NET");
         }
         platform::CheckedFile extract = platform::CreateExclusive(name, 0600);
         if (extract.check != platform::OpenCheck::kOk ||
             platform::CopyRange(local, 0, extract.file, packet.size()).end !=
                 platform::CopyEnd::kCopied ||
             !extract.file.Close() ||
             platform::RemoveFile("QUORP.NET") != platform::Removed::kRemoved) {
           Die("QUORP.NET");
         }
       },
       [&local] {
         char header[24];
         if (local.ReadAt(header, sizeof header, 0) != 24 ||
             local.WriteAt(header, sizeof header, 0) != 24) {
           Die("LOCAL.NET");
         }
       },
       [] {}});
  (void)unlink("LOCAL.NET");
  std::printf(
      "extract: %.1f us per dispatch (look up, make, copy 2 kB, close, "
      "remove); processed mark: %.1f us (read back, write over)\n",
      us[0] - us[2], us[1] - us[2]);
}

}  // namespace

int main() {
  MeasureLock();
  MeasureNotice();
  MeasureContext();
  MeasureExtractAndMark();
  return 0;
}
