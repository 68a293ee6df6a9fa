// Renames with rename(2) and renameat2(2), and directory flushes with
// fsync(2) on a descriptor of the directory.
#include "platform/rename.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/dos_path.h"

namespace platform {
namespace {

// The native form of `host_path`, or false (EINVAL) when it holds a NUL.
bool Native(std::string_view host_path, std::string* native) {
  *native = NativePath(host_path);
  if (native->find('\0') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  return true;
}

}  // namespace

bool RenameFile(std::string_view from, std::string_view to) {
  std::string native_from;
  std::string native_to;
  if (!Native(from, &native_from) || !Native(to, &native_to)) {
    return false;
  }
  return rename(native_from.c_str(), native_to.c_str()) == 0;
}

int RenameNoReplace(std::string_view from, std::string_view to) {
  std::string native_from;
  std::string native_to;
  if (!Native(from, &native_from) || !Native(to, &native_to)) {
    return -1;
  }
  if (renameat2(AT_FDCWD, native_from.c_str(), AT_FDCWD, native_to.c_str(),
                RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno == EEXIST) {
    return 1;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return -1;
  }
  // No RENAME_NOREPLACE here: a hard link fails where anything stands.
  if (linkat(AT_FDCWD, native_from.c_str(), AT_FDCWD, native_to.c_str(), 0) !=
      0) {
    return errno == EEXIST ? 1 : -1;
  }
  (void)unlink(native_from.c_str());
  return 0;
}

bool SyncDirectory(std::string_view host_dir) {
  std::string native;
  if (!Native(host_dir.empty() ? std::string_view(".") : host_dir, &native)) {
    return false;
  }
  int fd;
  do {
    fd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return false;
  }
  const bool synced = fsync(fd) == 0;
  const int saved = errno;
  (void)close(fd);
  errno = saved;
  return synced;
}

}  // namespace platform
