// Directory locks with flock(2) on a descriptor of the directory itself:
// nothing is created, so taking the lock writes nothing in the directory.
#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/dos_path.h"

namespace platform {

DirectoryLock::~DirectoryLock() { Unlock(); }

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    Unlock();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockResult DirectoryLock::TryLock(std::string_view host_dir) {
  Unlock();
  int fd = -1;
  if (!AttemptOnNativePath(host_dir.empty() ? std::string_view(".") : host_dir,
                           [&](const std::string& native) {
                             do {
                               fd = open(native.c_str(),
                                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                             } while (fd < 0 && errno == EINTR);
                             return fd >= 0;
                           })) {
    return LockResult::kError;
  }
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int saved = errno;
    (void)close(fd);
    errno = saved;
    return saved == EWOULDBLOCK ? LockResult::kBusy : LockResult::kError;
  }
  fd_ = fd;
  return LockResult::kLocked;
}

void DirectoryLock::Unlock() {
  if (fd_ >= 0) {
    // Closing the only descriptor of the open file drops its lock.
    (void)close(std::exchange(fd_, -1));
  }
}

}  // namespace platform
