// fstat(2), O_TMPFILE, /proc/self/fd and dup(2) for open Files, through
// FileHandle; mkdir(2), readdir(3) and chmod(2) for directories.
#include "platform/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/dos_path.h"
#include "platform/env.h"
#include "platform/file_handle.h"

namespace platform {
namespace {

// Tells the kind of open files and paths, opens Files that have no name or stand beside another
// descriptor, and makes, looks into and sets the modes of directories. Raw descriptors go straight
// to FileHandle::Adopt, and failures come back as nullopt, false or a File that is not open. Paths
// translated once with NativePath are turned away if they hold a NUL, at which c_str() would cut
// them short.
FileKind KindOfMode(mode_t mode) {
  if (S_ISREG(mode)) {
    return FileKind::kRegular;
  }
  if (S_ISDIR(mode)) {
    return FileKind::kDirectory;
  }
  return S_ISFIFO(mode) || S_ISSOCK(mode) ? FileKind::kStream
                                          : FileKind::kOther;
}

// A name made by mkostemp, removed at once: for file systems without
// O_TMPFILE.
int OpenNamedThenRemoved(const std::string& dir) {
  // mkostemp writes over the six X in place, so `name` then holds the real name that unlink needs.
  std::string name = dir + "/quorp-XXXXXX";
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) {
    (void)unlink(name.c_str());
  }
  return fd;
}

}  // namespace

std::optional<FileKind> KindOf(const File& file) {
  struct stat st;
  if (fstat(FileHandle::Of(file), &st) != 0) {
    return std::nullopt;
  }
  return KindOfMode(st.st_mode);
}

std::optional<FileKind> KindOfPath(std::string_view host_path) {
  struct stat st;
  if (!AttemptOnNativePath(host_path, [&](const std::string& native) {
        return stat(native.c_str(), &st) == 0;
      })) {
    return std::nullopt;
  }
  return KindOfMode(st.st_mode);
}

File OpenTemporaryFile() {
  const std::optional<std::string> tmpdir = GetEnv("TMPDIR");
  const std::string dir = tmpdir && !tmpdir->empty() ? *tmpdir : "/tmp";
  if (dir.find('\0') != std::string::npos) {
    errno = EINVAL;
    return File();
  }
  int fd;
  do {
    fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  // Older kernels and some file systems know no O_TMPFILE.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // EISDIR comes from a kernel that ignores the flag and sees a directory opened for writing.
    // ENOENT is not in the list, so a missing directory fails at once.
    fd = OpenNamedThenRemoved(dir);
  }
  return fd < 0 ? File() : FileHandle::Adopt(fd);
}

File Reopen(const File& file, Access access) {
  const int own = FileHandle::Of(file);
  // Without this check the link would end in "-1" and fail as a missing name, not with EBADF.
  if (own < 0) {
    errno = EBADF;
    return File();
  }
  const int flags = O_CLOEXEC | O_NOCTTY | FileHandle::AccessFlags(access);
  const std::string link = "/proc/self/fd/" + std::to_string(own);
  int fd;
  do {
    // open makes a new description and checks permission for `access` afresh, where dup would
    // share position, access mode and lock.
    fd = open(link.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? File() : FileHandle::Adopt(fd);
}

File OpenStandardInput() {
  // The duplicate gets the lowest free number and shares its read position with descriptor 0.
  const int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  return fd < 0 ? File() : FileHandle::Adopt(fd);
}

bool MakeDirectories(std::string_view host_path) {
  const std::string native = NativePath(host_path);
  if (native.empty() || native.find('\0') != std::string::npos) {
    errno = native.empty() ? ENOENT : EINVAL;
    return false;
  }
  // Each directory from the top down; one that stands already is fine.
  for (size_t end = native.find('/', 1);; end = native.find('/', end + 1)) {
    // "a/b/c" is cut to "a", "a/b" and, at npos, the whole. The search starts at 1 so that a
    // leading "/" gives no empty name.
    const std::string dir = native.substr(0, end);
    struct stat st;
    if (mkdir(dir.c_str(), 0755) != 0 &&
        (errno != EEXIST || stat(dir.c_str(), &st) != 0 ||
         !S_ISDIR(st.st_mode))) {
      // EEXIST left here means stat worked and found no directory; had stat failed, errno would be
      // its own.
      if (errno == EEXIST) {
        errno = ENOTDIR;
      }
      return false;
    }
    if (end == std::string::npos) {
      return true;
    }
  }
}

bool IsEmptyDirectory(std::string_view host_path) {
  const std::string native = NativePath(host_path);
  DIR* dir = native.find('\0') == std::string::npos ? opendir(native.c_str())
                                                    : nullptr;
  if (dir == nullptr) {
    return false;
  }
  bool empty = true;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  (void)closedir(dir);
  return empty;
}

bool SetPermissions(std::string_view host_path, unsigned mode) {
  const std::string native = NativePath(host_path);
  if (native.find('\0') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  // The mask keeps set-id, sticky and permission bits; umask plays no part in chmod.
  return chmod(native.c_str(), static_cast<mode_t>(mode & 07777u)) == 0;
}

}  // namespace platform
