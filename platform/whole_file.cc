// Whole new files with O_TMPFILE and linkat(2), or O_EXCL where the file
// system offers neither; whole replacements by rename(2).
#include "platform/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/dos_path.h"

namespace platform {
namespace {

// Less the umask, as the kernel applies it. Written by its owner alone
// whatever the umask: a file made whole is one the host trusts (the
// profile), and others must not be able to change it.
constexpr mode_t kNewFileMode = 0644;
constexpr size_t kMaxChunk = size_t{1} << 30;

int OpenRetrying(const char* path, int flags, mode_t mode = kNewFileMode) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n =
        write(fd, bytes.data(), std::min(bytes.size(), kMaxChunk));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n == 0) {
        errno = ENOSPC;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Closes `fd`, keeping errno as it was.
void CloseKeepingErrno(int fd) {
  const int saved = errno;
  (void)close(fd);
  errno = saved;
}

// The directory that `native` names a file in.
std::string DirectoryOf(const std::string& native) {
  const size_t slash = native.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? std::string("/") : native.substr(0, slash);
}

// Links the unnamed file `fd` at `native`. Through /proc, which needs no
// privilege; without /proc by the descriptor itself, which some kernels
// allow only with CAP_DAC_READ_SEARCH.
int LinkUnnamed(int fd, const std::string& native) {
  const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, native.c_str(),
             AT_SYMLINK_FOLLOW) == 0) {
    return 0;
  }
  if (errno != ENOENT) {
    return -1;
  }
  return linkat(fd, "", AT_FDCWD, native.c_str(), AT_EMPTY_PATH);
}

NewFile CreateInPlace(const std::string& native, std::string_view bytes) {
  const int fd =
      OpenRetrying(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
  if (fd < 0) {
    return errno == EEXIST ? NewFile::kExists : NewFile::kCannotCreate;
  }
  const bool written = WriteAll(fd, bytes);
  CloseKeepingErrno(fd);
  return written ? NewFile::kCreated : NewFile::kWriteFailed;
}

// Names tried for the new file of a replacement before giving up.
constexpr int kReplaceTries = 100;

}  // namespace

bool ReplaceWholeFile(std::string_view host_path, std::string_view bytes,
                      unsigned mode) {
  const std::string native = NativePath(host_path);
  if (native.empty() || native.find('\0') != std::string::npos) {
    errno = native.empty() ? ENOENT : EINVAL;
    return false;
  }
  std::string fresh;
  int fd = -1;
  for (int i = 0; i < kReplaceTries && fd < 0; ++i) {
    fresh = native + "." + std::to_string(getpid()) + "-" + std::to_string(i) +
            ".tmp";
    fd = OpenRetrying(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      static_cast<mode_t>(mode & 07777));
    if (fd < 0 && errno != EEXIST) {
      return false;
    }
  }
  if (fd < 0) {
    return false;  // every name taken: EEXIST
  }
  const bool written = WriteAll(fd, bytes);
  const int write_error = errno;
  const bool closed = close(fd) == 0 || errno == EINTR;
  if (!written || !closed || rename(fresh.c_str(), native.c_str()) != 0) {
    const int error = !written ? write_error : errno;
    (void)unlink(fresh.c_str());
    errno = error;
    return false;
  }
  return true;
}

NewFile CreateWholeFile(std::string_view host_path, std::string_view bytes) {
  const std::string native = NativePath(host_path);
  if (native.empty() || native.find('\0') != std::string::npos) {
    errno = native.empty() ? ENOENT : EINVAL;
    return NewFile::kCannotCreate;
  }
  const int fd = OpenRetrying(DirectoryOf(native).c_str(),
                              O_TMPFILE | O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    // Kernels and file systems without unnamed files say so in these ways.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      return CreateInPlace(native, bytes);
    }
    return NewFile::kCannotCreate;
  }
  if (!WriteAll(fd, bytes)) {
    CloseKeepingErrno(fd);  // the unnamed file goes with its descriptor
    return NewFile::kWriteFailed;
  }
  const int linked = LinkUnnamed(fd, native);
  CloseKeepingErrno(fd);
  if (linked == 0) {
    return NewFile::kCreated;
  }
  if (errno == EEXIST) {
    return NewFile::kExists;
  }
  // No hard links here (EPERM), or no way to link an unnamed file.
  if (errno == EPERM || errno == ENOENT || errno == EOPNOTSUPP) {
    return CreateInPlace(native, bytes);
  }
  return NewFile::kCannotCreate;
}

}  // namespace platform
