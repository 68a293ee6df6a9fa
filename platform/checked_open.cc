// Checked opens: open(2) with O_NONBLOCK (a FIFO must not hang the run),
// then fstat(2) of what was opened against lstat(2) of the name; an
// exclusive create needs neither.
#include "platform/checked_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/dos_path.h"
#include "platform/file_handle.h"
#include "platform/ownership.h"

namespace platform {

namespace {

// kNo: O_NONBLOCK, so that a FIFO at the name cannot hang the run. Only
// an open that must make a new file (O_CREAT | O_EXCL alone) can do
// without: it never opens a FIFO or a device.
enum class Wait { kNo, kNewFileOnly };

int OpenRetrying(const std::string& native, int flags, unsigned mode,
                 Wait wait = Wait::kNo) {
  const int wait_flag = wait == Wait::kNo ? O_NONBLOCK : 0;
  int fd;
  do {
    fd = open(native.c_str(), flags | O_CLOEXEC | O_NOCTTY | wait_flag,
              static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// OpenRetrying on the NativePath form of `host_path`, tried as written
// first; `native` gets the path last tried.
int OpenExisting(std::string_view host_path, int flags, std::string* native) {
  int fd = -1;
  (void)AttemptOnNativePath(host_path, [&](const std::string& path) {
    *native = path;
    fd = OpenRetrying(path, flags, 0);
    return fd >= 0;
  });
  return fd;
}

// A result that is not kOk keeps no file: it is closed, and errno stays as
// the fault left it, for the caller that prints.
void CloseUnlessOk(CheckedFile& result) {
  if (result.check != OpenCheck::kOk) {
    const int saved = errno;
    (void)result.file.Close();
    errno = saved;
  }
}

// Checks the open `fd` against the name `native` it was opened by, and
// turns O_NONBLOCK off again for the regular file that passed, where `wait`
// says it was opened with it.
CheckedFile Check(int fd, const std::string& native, Access access,
                  Owners owners, Wait wait = Wait::kNo) {
  CheckedFile result;
  result.file = FileHandle::Adopt(fd);
  struct stat opened;
  struct stat named;
  if (fstat(fd, &opened) != 0 || lstat(native.c_str(), &named) != 0) {
    result.check = OpenCheck::kFailed;
  } else if (!S_ISREG(opened.st_mode)) {
    result.check = OpenCheck::kNotRegular;
  } else if (S_ISLNK(named.st_mode)) {
    struct stat target;
    if (!IsTrustedUser(named.st_uid)) {
      result.check = OpenCheck::kUntrustedLink;
    } else if (stat(native.c_str(), &target) != 0 ||
               target.st_dev != opened.st_dev ||
               target.st_ino != opened.st_ino) {
      result.check = OpenCheck::kReplaced;
    } else {
      result.check = OpenCheck::kOk;
    }
  } else if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    result.check = OpenCheck::kReplaced;
  } else {
    result.check = OpenCheck::kOk;
  }
  if (result.check == OpenCheck::kOk && access != Access::kReadOnly &&
      opened.st_nlink != 1) {
    result.check = OpenCheck::kManyLinks;
  }
  if (result.check == OpenCheck::kOk && owners == Owners::kTrusted) {
    Ownership ownership;
    ownership.owner = opened.st_uid;
    ownership.mode = opened.st_mode & 07777u;
    WriteVerdict verdict = WhoElseMayWrite(ownership);
    // A file its group may write is the host's to share so: the host's
    // own files come out so under the usual umask of a private group.
    if (verdict.others == OthersMayWrite::kYes) {
      result.check = OpenCheck::kOthersMayWrite;
      result.why = std::move(verdict.why);
    }
  }
  if (result.check == OpenCheck::kOk && wait == Wait::kNo) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      result.check = OpenCheck::kFailed;
    }
  }
  CloseUnlessOk(result);
  return result;
}

// No file, for the fault `check`.
CheckedFile NoFile(OpenCheck check) {
  CheckedFile result;
  result.check = check;
  return result;
}

// An open that failed. Some refusals come from what stands at the name, and
// are told as such: a directory opened for writing (EISDIR), and, opened
// without waiting, a FIFO that nobody reads, a socket or a device without
// its driver (ENXIO).
CheckedFile Failed() {
  return NoFile(errno == EISDIR || errno == ENXIO ? OpenCheck::kNotRegular
                                                  : OpenCheck::kFailed);
}

// The existing file at `host_path` opened for `access` and checked, where
// the name itself is no symbolic link: one there is not followed but
// refused.
CheckedFile OpenNoFollow(std::string_view host_path, Access access,
                         Owners owners) {
  std::string native;
  const int fd = OpenExisting(
      host_path, FileHandle::AccessFlags(access) | O_NOFOLLOW, &native);
  if (fd < 0) {
    return errno == ELOOP ? NoFile(OpenCheck::kUntrustedLink) : Failed();
  }
  return Check(fd, native, access, owners);
}

bool Usable(const std::string& native) {
  if (native.find('\0') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  return true;
}

}  // namespace

CheckedFile OpenChecked(std::string_view host_path, Access access,
                        Missing missing, unsigned mode, Owners owners) {
  const int flags = FileHandle::AccessFlags(access);
  std::string native;
  int fd = OpenExisting(host_path, flags, &native);
  bool created = false;
  if (fd < 0 && errno == ENOENT && missing == Missing::kCreate) {
    // O_EXCL does not follow a link at the name: a link that points
    // nowhere is refused rather than creating its target.
    fd = OpenRetrying(native, flags | O_CREAT | O_EXCL, mode);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) {
      struct stat named;
      if (lstat(native.c_str(), &named) == 0 && S_ISLNK(named.st_mode)) {
        return NoFile(OpenCheck::kUntrustedLink);
      }
      fd = OpenRetrying(native, flags, 0);  // another writer made it
    }
  }
  if (fd < 0) {
    return Failed();
  }
  CheckedFile result = Check(fd, native, access, owners);
  result.created = created && result.check == OpenCheck::kOk;
  return result;
}

OpenCheck CheckWritable(std::string_view host_path, const File& opened) {
  struct stat st;
  if (fstat(FileHandle::Of(opened), &st) != 0) {
    return OpenCheck::kFailed;
  }
  if (st.st_nlink != 1) {
    return OpenCheck::kManyLinks;
  }
  // The permission that the open for writing needs, for the effective ids
  // as open(2) checks it.
  const bool may_write =
      AttemptOnNativePath(host_path, [](const std::string& native) {
        return faccessat(AT_FDCWD, native.c_str(), W_OK, AT_EACCESS) == 0;
      });
  return may_write ? OpenCheck::kOk : OpenCheck::kFailed;
}

bool MayChangeDirectory(std::string_view host_path) {
  return AttemptOnNativePath(
      host_path.empty() ? "." : host_path, [](const std::string& native) {
        return faccessat(AT_FDCWD, native.c_str(), W_OK | X_OK, AT_EACCESS) ==
               0;
      });
}

bool MayRenameWithin(std::string_view dir_path, std::string_view file_path) {
  if (!MayChangeDirectory(dir_path)) {
    return false;
  }
  struct stat dir {};
  struct stat file {};
  const auto stat_of = [](std::string_view path, struct stat* st) {
    return AttemptOnNativePath(path.empty() ? "." : path,
                               [st](const std::string& native) {
                                 return lstat(native.c_str(), st) == 0;
                               });
  };
  if (!stat_of(dir_path, &dir) || !stat_of(file_path, &file)) {
    return false;
  }
  // In a sticky directory only the owner of the file or of the directory,
  // or root, may move the file.
  const uid_t euid = geteuid();
  return (dir.st_mode & S_ISVTX) == 0 || euid == 0 || file.st_uid == euid ||
         dir.st_uid == euid;
}

CheckedFile OpenRegular(std::string_view host_path, Access access,
                        Create create, Empty empty) {
  int flags = FileHandle::AccessFlags(access);
  if (create != Create::kNo) {
    flags |= create == Create::kNew ? O_CREAT | O_EXCL : O_CREAT;
  }
  std::string native;
  int fd = -1;
  if (create == Create::kNo) {
    fd = OpenExisting(host_path, flags, &native);
  } else {
    native = NativePath(host_path);
    // Host files that quorp and netpkt make (the profile, a new host's) are
    // written by their owner alone, so that none is one they refuse.
    fd = Usable(native) ? OpenRetrying(native, flags, kOwnerWritesOnly) : -1;
  }
  if (fd < 0) {
    return Failed();
  }
  CheckedFile result;
  result.file = FileHandle::Adopt(fd);
  // Emptying waits for the check: a FIFO or a device is never emptied.
  // The one look at the file opened serves its reader too.
  std::optional<FileStamp> opened = StampOf(result.file);
  if (!opened) {
    result.check = OpenCheck::kFailed;
  } else if (!IsRegularFile(*opened)) {
    result.check = OpenCheck::kNotRegular;
  } else if (empty == Empty::kNo) {
    result.check = OpenCheck::kOk;
    result.stamp = opened;
  } else {
    // O_NONBLOCK may stay: it changes nothing for a regular file.
    result.check =
        result.file.Truncate(0) ? OpenCheck::kOk : OpenCheck::kFailed;
  }
  CloseUnlessOk(result);
  return result;
}

CheckedFile OpenNoFollowAndEmpty(std::string_view host_path, Owners owners) {
  CheckedFile result = OpenNoFollow(host_path, Access::kWriteOnly, owners);
  if (result.check == OpenCheck::kOk && !result.file.Truncate(0)) {
    result.check = OpenCheck::kFailed;
    CloseUnlessOk(result);
  }
  return result;
}

CheckedFile OpenNoFollowForReading(std::string_view host_path, Owners owners) {
  return OpenNoFollow(host_path, Access::kReadOnly, owners);
}

CheckedFile CreateExclusive(std::string_view host_path, unsigned mode) {
  return CreateExclusive(NativeName{NativePath(host_path)}, mode);
}

CheckedFile CreateExclusive(const NativeName& name, unsigned mode) {
  if (!Usable(name.path)) {
    return Failed();
  }
  const int fd = OpenRetrying(name.path, O_WRONLY | O_CREAT | O_EXCL, mode,
                              Wait::kNewFileOnly);
  if (fd < 0) {
    return Failed();
  }
  // O_CREAT | O_EXCL made a new regular file with this one name, and
  // followed no link to do it: there is nothing left to check.
  CheckedFile result;
  result.file = FileHandle::Adopt(fd);
  result.check = OpenCheck::kOk;
  result.created = true;
  return result;
}

const char* DescribeCheck(OpenCheck check) {
  switch (check) {
    case OpenCheck::kOk:
      return "no fault";
    case OpenCheck::kFailed:
      return std::strerror(errno);
    case OpenCheck::kNotRegular:
      return "not a regular file";
    case OpenCheck::kUntrustedLink:
      return "a symbolic link that is not to be trusted";
    case OpenCheck::kManyLinks:
      return "a file with more than one name";
    case OpenCheck::kReplaced:
      return "replaced while it was opened";
    case OpenCheck::kOthersMayWrite:
      return "a file that other users may change";
  }
  return "unknown fault";
}

std::string DescribeCheck(const CheckedFile& opened) {
  if (opened.check == OpenCheck::kOthersMayWrite && !opened.why.empty()) {
    return opened.why;
  }
  return DescribeCheck(opened.check);
}

}  // namespace platform
