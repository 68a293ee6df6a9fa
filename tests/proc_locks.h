// What /proc/locks tells of flock(2) locks: whether a process waits for
// one, so that a test can act at the moment another program blocks on a
// lock, without a fixed sleep.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace testing_support {

// Who waits: for the file whose inode is `inode`, or the process `pid`
// (0: any).
struct FlockWaiter {
  ino_t inode = 0;
  pid_t pid = 0;
};

// True when /proc/locks shows `waiter` blocked on an flock now.
bool WaitsForAFlock(const FlockWaiter& waiter);

// Looks until `waiter` is blocked on an flock. False when `deadline`
// passed first.
bool WaitUntilWaitingForAFlock(
    const FlockWaiter& waiter,
    std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace testing_support
