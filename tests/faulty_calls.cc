// The wrapped calls: each passes to the real one, and changes only what the
// environment (or SetClockAhead) asks for.
#include "tests/faulty_calls.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

extern "C" {
// Calls to pread, stat and clock_gettime in the linked program land in the __wrap_ functions,
// which reach the C library through the __real_ names. The environment is read again on each call,
// so a changed variable counts from the next call on. The helpers look files up with __real_stat,
// so their own lookups never set off a fault. Two values outlive a call: the seconds set by
// SetClockAhead and the count of moves in __wrap_stat.
ssize_t __real_pread(int fd, void* buf, size_t count, off_t offset);
int __real_stat(const char* path, struct stat* st);
int __real_clock_gettime(clockid_t clock, timespec* ts);
ssize_t __wrap_pread(int fd, void* buf, size_t count, off_t offset);
int __wrap_stat(const char* path, struct stat* st);
int __wrap_clock_gettime(clockid_t clock, timespec* ts);
}

namespace testing_support {
namespace {

// Atomic, so one thread may set it while another reads the clock. It counts only while the clock
// file variable is unset.
std::atomic<int64_t> g_clock_ahead{0};  // set in this process

// Unset and empty both give nullopt, which leaves the fault off; a text that starts with no number
// reads as 0.
std::optional<long long> EnvNumber(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') {
    return std::nullopt;
  }
  return std::strtoll(text, nullptr, 10);
}

// True when `st` is the file that the variable `name` names.
bool IsFileOf(const char* name, const struct stat& st) {
  const char* path = std::getenv(name);
  struct stat named;
  // Device and inode together identify a file, so another spelling of the path or a hard link
  // matches too. A plain stat here would be wrapped and call this function again without end.
  return path != nullptr && __real_stat(path, &named) == 0 &&
         named.st_dev == st.st_dev && named.st_ino == st.st_ino;
}

// The seconds the clock runs ahead: those of the file that the
// environment names, else those set in this process.
int64_t ClockAhead() {
  const char* path = std::getenv("QUORP_TEST_CLOCK_AHEAD_FILE");
  if (path == nullptr) {
    return g_clock_ahead;
  }
  std::ifstream in(path);
  int64_t seconds = 0;
  // Once the variable is set, a missing file or one without a number means 0, not the seconds set
  // in this process.
  return in >> seconds ? seconds : 0;
}

}  // namespace

void SetClockAhead(int64_t seconds) { g_clock_ahead = seconds; }

bool WaitForALaterStamp(const std::string& path) {
  struct stat file;
  if (__real_stat(path.c_str(), &file) != 0) {
    return false;
  }
  const std::string probe = path + ".stamp";
  // The steady clock is not the one that SetClockAhead moves, so the deadline holds.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool later = false;
  while (!later && std::chrono::steady_clock::now() < end) {
    // The temporary stream is closed at the end of this statement, so the byte is written and the
    // probe stamped before the stat below. The probe lies beside the file so that both get stamps
    // from the same file system.
    std::ofstream(probe).put('x');
    struct stat now;
    later = __real_stat(probe.c_str(), &now) == 0 &&
            (now.st_ctim.tv_sec > file.st_ctim.tv_sec ||
             (now.st_ctim.tv_sec == file.st_ctim.tv_sec &&
              now.st_ctim.tv_nsec > file.st_ctim.tv_nsec));
  }
  (void)std::remove(probe.c_str());
  return later;
}

}  // namespace testing_support

using testing_support::ClockAhead;
using testing_support::EnvNumber;
using testing_support::IsFileOf;

ssize_t __wrap_pread(int fd, void* buf, size_t count, off_t offset) {
  const std::optional<long long> fail_at = EnvNumber("QUORP_TEST_EIO_AT");
  struct stat st;
  // With N = 100, a read of 50 bytes at offset 50 ends at 100 and passes; one of 51 bytes takes in
  // byte 100 and fails as a whole, with no short read first.
  if (fail_at && count > 0 &&
      static_cast<long long>(offset) + static_cast<long long>(count) >
          *fail_at &&
      fstat(fd, &st) == 0 && IsFileOf("QUORP_TEST_EIO_FILE", st)) {
    errno = EIO;
    return -1;
  }
  return __real_pread(fd, buf, count, offset);
}

int __wrap_stat(const char* path, struct stat* st) {
  const int result = __real_stat(path, st);
  if (result == 0 && IsFileOf("QUORP_TEST_MOVING_FILE", *st)) {
    static std::atomic<ino_t> moves{0};
    // The count is added to the real inode: 500 is told as 501, then 502, then 503, so no two
    // calls agree.
    st->st_ino += ++moves;
  }
  return result;
}

int __wrap_clock_gettime(clockid_t clock, timespec* ts) {
  const int result = __real_clock_gettime(clock, ts);
  // Other clocks, such as CLOCK_MONOTONIC, stay true, so timeouts measured on them do not jump.
  if (result != 0 || clock != CLOCK_REALTIME) {
    return result;
  }
  ts->tv_sec += static_cast<time_t>(testing_support::ClockAhead());
  return result;
}
