// Advisory locks (flock) that the kernel drops when the process ends, so a
// crash never leaves a stale lock behind.
#pragma once

#include <string_view>

namespace platform {

enum class LockResult {
  kLocked,  // the lock is ours
  kBusy,    // another open file holds it (another run, another program)
  kError,   // the directory could not be opened or locked; errno tells why
};

// An exclusive lock on a directory: it stands for everything in it, so it
// still excludes when a file in the directory is replaced by another one.
// Move-only; the lock goes with the object.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  ~DirectoryLock();
  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Takes the lock on the directory `host_dir` (translated with NativePath;
  // empty means the current directory) without waiting.
  [[nodiscard]] LockResult TryLock(std::string_view host_dir);
  bool is_locked() const { return fd_ >= 0; }
  void Unlock();

 private:
  int fd_ = -1;
};

}  // namespace platform
