// /proc/locks lines of waiters read "N: -> FLOCK  ADVISORY  WRITE PID
// MAJ:MIN:INODE 0 EOF".
#include "tests/proc_locks.h"

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace testing_support {

// Each look reads /proc/locks afresh and takes a line only if it has the "->" of a waiter and the
// kind FLOCK; lines of lock holders lack the arrow. The inode is the part after the last colon, so
// "08:01:1234" gives "1234". WaitUntilWaitingForAFlock repeats that look until it succeeds or time
// runs out.
bool WaitsForAFlock(const FlockWaiter& waiter) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, arrow, kind, advisory, access, device;
    pid_t pid = 0;
    if (!(fields >> number >> arrow >> kind >> advisory >> access >> pid >>
          device) ||
        arrow != "->" || kind != "FLOCK") {
      continue;
    }
    const std::string inode = device.substr(device.rfind(':') + 1);
    if ((waiter.pid == 0 || waiter.pid == pid) &&
        (waiter.inode == 0 || inode == std::to_string(waiter.inode))) {
      return true;
    }
  }
  return false;
}

bool WaitUntilWaitingForAFlock(const FlockWaiter& waiter,
                               std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!WaitsForAFlock(waiter)) {
    // The deadline is tested after a look, so even a deadline of 0 gets one.
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testing_support
