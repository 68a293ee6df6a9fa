// Directory locks between two open descriptors, which flock treats as two
// holders even within one process, as it does two runs.
#include "platform/lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/temp_host.h"

namespace platform {
namespace {

class DirectoryLockTest : public testing_support::TempHost {};

TEST_F(DirectoryLockTest, OneHolderAtATime) {
  MakeDir("NET");
  DirectoryLock first;
  ASSERT_EQ(LockResult::kLocked, first.TryLock("NET\\"));
  DirectoryLock second;
  EXPECT_EQ(LockResult::kBusy, second.TryLock("NET"));
  EXPECT_FALSE(second.is_locked());
  // Another directory is another lock; the current one is "".
  DirectoryLock here;
  EXPECT_EQ(LockResult::kLocked, here.TryLock(""));

  first.Unlock();
  EXPECT_EQ(LockResult::kLocked, second.TryLock("NET\\"));
  EXPECT_FALSE(Exists("NET/LOCK")) << "nothing is written";
}

TEST_F(DirectoryLockTest, MissingDirectoryOrFileIsAnError) {
  WriteFile("FILE", "x");
  DirectoryLock lock;
  EXPECT_EQ(LockResult::kError, lock.TryLock("NOWHERE\\"));
  EXPECT_EQ(LockResult::kError, lock.TryLock("FILE"));
  EXPECT_FALSE(lock.is_locked());
}

TEST_F(DirectoryLockTest, KernelDropsTheLockOfAProcessThatDies) {
  MakeDir("NET");
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DirectoryLock held;
    const char ok = held.TryLock("NET") == LockResult::kLocked ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) {
      _exit(1);
    }
    pause();  // killed below, lock still held
    _exit(0);
  }
  // With its own end closed, the read below ends if the child dies early.
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(1, read(ready[0], &ok, 1));
  ASSERT_EQ('y', ok);
  DirectoryLock mine;
  EXPECT_EQ(LockResult::kBusy, mine.TryLock("NET"));
  ASSERT_EQ(0, kill(child, SIGKILL));
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_EQ(LockResult::kLocked, mine.TryLock("NET"));
  close(ready[0]);
}

}  // namespace
}  // namespace platform
