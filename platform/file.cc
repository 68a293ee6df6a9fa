// Files by handle over POSIX descriptors: every read and write loops over
// short counts and EINTR, and every path is translated just before open.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <utility>

#include "platform/dos_path.h"
#include "platform/stop_signals.h"

namespace platform {

int File::AccessFlags(Access access) {
  switch (access) {
    case Access::kReadOnly:
      return O_RDONLY;
    case Access::kWriteOnly:
      return O_WRONLY;
    case Access::kReadWrite:
      return O_RDWR;
    case Access::kAppend:
      return O_WRONLY | O_APPEND;
    case Access::kReadAppend:
      return O_RDWR | O_APPEND;
  }
  return O_RDONLY;
}
namespace {

static_assert(sizeof(off_t) == sizeof(int64_t), "64-bit file offsets");

// One system call moves at most this much, so its count always fits.
constexpr size_t kMaxChunk = size_t{1} << 30;

// Fills `buf` with `size` bytes through `read_some(out, n, done)`, one
// read(2)-like call, retrying short counts and EINTR. Fewer bytes come only
// at the end of the file. Bytes read before an error are not reported: a
// short count would pass for the end of the file.
template <typename ReadSome>
int64_t ReadFully(void* buf, size_t size, ReadSome read_some) {
  char* out = static_cast<char*>(buf);
  size_t done = 0;
  while (done < size) {
    const ssize_t n =
        read_some(out + done, std::min(size - done, kMaxChunk), done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return -1;
    }
    if (n == 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

// The buffer of the copy that does not go through the kernel alone.
constexpr size_t kCopyBuffer = size_t{1} << 16;

// From this size on, room for a copy is reserved before it starts, so the
// file system allocates it in a few large extents: on ext4 that saves a
// fifth of the copy's time at 4 MiB and a quarter at 1 GiB, while below
// about 1 MiB the extra call costs more than it saves.
constexpr uint64_t kReserveFrom = uint64_t{2} << 20;

// Reserves room at `to`'s position for what `from` holds of the `size`
// bytes at `from_offset`, leaving the length of `to` alone. Only a hint:
// where the file system cannot, the copy goes on without it.
void ReserveRoom(int from, int64_t from_offset, int to, uint64_t size) {
  struct stat st;
  if (size < kReserveFrom || fstat(from, &st) != 0 ||
      st.st_size <= from_offset) {
    return;
  }
  const uint64_t room =
      std::min(size, static_cast<uint64_t>(st.st_size - from_offset));
  const off_t position = lseek(to, 0, SEEK_CUR);
  if (room < kReserveFrom || position < 0) {
    return;
  }
  (void)fallocate(to, FALLOC_FL_KEEP_SIZE, position, static_cast<off_t>(room));
}

// Goes on with `outcome` through a buffer: `from` read at `from_offset` +
// what is copied so far, `to` written at its position.
void CopyThroughBuffer(File& from, int64_t from_offset, File& to, uint64_t size,
                       CopyOutcome* outcome) {
  char buf[kCopyBuffer];
  while (outcome->copied < size) {
    const size_t want = static_cast<size_t>(
        std::min<uint64_t>(size - outcome->copied, sizeof buf));
    const int64_t got = from.ReadAt(
        buf, want, from_offset + static_cast<int64_t>(outcome->copied));
    if (got < 0) {
      outcome->end = CopyEnd::kReadFailed;
      return;
    }
    const int64_t put = got == 0 ? 0 : to.Write(buf, static_cast<size_t>(got));
    if (put > 0) {
      outcome->copied += static_cast<uint64_t>(put);
    }
    if (put != got) {
      outcome->end = CopyEnd::kWriteFailed;
      return;
    }
    if (static_cast<size_t>(got) < want) {
      outcome->end = CopyEnd::kSourceEnded;
      return;
    }
  }
}

// Writes all `size` bytes of `buf` through `write_some(in, n, done)`, one
// write(2)-like call, retrying short counts and EINTR. Returns `size`,
// fewer when the disk filled up or a limit was hit, or -1 when nothing
// was written.
template <typename WriteSome>
int64_t WriteFully(const void* buf, size_t size, WriteSome write_some) {
  const char* in = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < size) {
    const ssize_t n =
        write_some(in + done, std::min(size - done, kMaxChunk), done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (done == 0) {
        return -1;
      }
      break;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int OpenFlags(int access_flags, Create create, Empty empty) {
  int flags = O_CLOEXEC | access_flags;
  if (create == Create::kYes) {
    flags |= O_CREAT;
  } else if (create == Create::kNew) {
    flags |= O_CREAT | O_EXCL;
  }
  if (empty == Empty::kYes) {
    flags |= O_TRUNC;
  }
  return flags;
}

int SeekOrigin(Whence whence) {
  switch (whence) {
    case Whence::kStart:
      return SEEK_SET;
    case Whence::kCurrent:
      return SEEK_CUR;
    case Whence::kEnd:
      return SEEK_END;
  }
  return SEEK_SET;
}

}  // namespace

File::~File() { (void)Close(); }

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int64_t File::Read(void* buf, size_t size) {
  return ReadFully(buf, size, [this](char* out, size_t n, size_t) {
    return read(fd_, out, n);
  });
}

int64_t File::ReadAt(void* buf, size_t size, int64_t offset) {
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  // No file reaches past the largest offset; stop there as at the end.
  const uint64_t max_offset =
      static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  const uint64_t room = max_offset - static_cast<uint64_t>(offset);
  size = static_cast<size_t>(std::min<uint64_t>(size, room));
  return ReadFully(buf, size, [this, offset](char* out, size_t n, size_t done) {
    return pread(fd_, out, n,
                 static_cast<off_t>(static_cast<uint64_t>(offset) + done));
  });
}

int64_t File::Write(const void* buf, size_t size) {
  return WriteFully(buf, size, [this](const char* in, size_t n, size_t) {
    return write(fd_, in, n);
  });
}

int64_t File::WriteAt(const void* buf, size_t size, int64_t offset) {
  if (offset < 0 ||
      static_cast<uint64_t>(size) >
          static_cast<uint64_t>(std::numeric_limits<off_t>::max() - offset)) {
    errno = EINVAL;
    return -1;
  }
  return WriteFully(
      buf, size, [this, offset](const char* in, size_t n, size_t done) {
        return pwrite(fd_, in, n,
                      static_cast<off_t>(offset + static_cast<int64_t>(done)));
      });
}

int64_t File::Seek(int64_t offset, Whence whence) {
  return lseek(fd_, offset, SeekOrigin(whence));
}

int64_t File::Tell() const { return lseek(fd_, 0, SEEK_CUR); }

int64_t File::Length() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    return -1;
  }
  return st.st_size;
}

bool File::Truncate(int64_t length) {
  int rc;
  do {
    rc = ftruncate(fd_, length);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool File::Identity(FileIdentity* identity) const {
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    return false;
  }
  identity->device = st.st_dev;
  identity->inode = st.st_ino;
  return true;
}

int File::PermissionBits() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    return -1;
  }
  return static_cast<int>(st.st_mode & 0777);
}

bool File::SyncData() {
  int rc;
  do {
    rc = fdatasync(fd_);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool File::LockExclusive() {
  if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    return true;
  }
  if (errno != EWOULDBLOCK && errno != EINTR) {
    return false;
  }
  // The stop signals are caught with SA_RESTART, so the kernel would take
  // a wait in flock(2) up again after one: the breaker ends it now and
  // then, to look.
  constexpr long kLookMillis = 50;
  const WaitBreaker breaker(kLookMillis);
  for (;;) {
    if (StopSignals::Pending() != 0) {
      errno = EINTR;
      return false;
    }
    if (flock(fd_, LOCK_EX) == 0) {
      return true;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

bool File::Close() {
  if (fd_ < 0) {
    return true;
  }
  // No retry after EINTR: on Linux the descriptor is gone either way.
  const int rc = close(std::exchange(fd_, -1));
  return rc == 0;
}

CopyOutcome CopyRange(File& from, int64_t from_offset, File& to,
                      uint64_t size) {
  CopyOutcome outcome;
  if (from_offset < 0) {
    errno = EINVAL;
    outcome.end = CopyEnd::kReadFailed;
    return outcome;
  }
  ReserveRoom(from.fd_, from_offset, to.fd_, size);
  off_t in = from_offset;
  while (outcome.copied < size) {
    const size_t want = static_cast<size_t>(
        std::min<uint64_t>(size - outcome.copied, kMaxChunk));
    const ssize_t n = copy_file_range(from.fd_, &in, to.fd_, nullptr, want, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A refusal (another file system, a kind of file the kernel cannot
    // copy, an append-only target), a failure, or no bytes: which of them,
    // and whether the file really ended, the buffered copy finds out. Some
    // files (in /proc, for one) give 0 here though they hold bytes.
    if (n <= 0) {
      break;
    }
    outcome.copied += static_cast<uint64_t>(n);
  }
  if (outcome.copied < size) {
    CopyThroughBuffer(from, from_offset, to, size, &outcome);
  }
  return outcome;
}

File OpenFile(std::string_view host_path, Access access, Create create,
              Empty empty) {
  const int flags = OpenFlags(File::AccessFlags(access), create, empty);
  int fd = -1;
  const auto open_at = [&](const std::string& native) {
    do {
      fd = open(native.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd >= 0;
  };
  if (create == Create::kNo) {
    (void)AttemptOnNativePath(host_path, open_at);
  } else {
    const std::string native = NativePath(host_path);
    if (native.find('\0') != std::string::npos) {
      errno = EINVAL;
      return File();
    }
    (void)open_at(native);
  }
  return fd < 0 ? File() : File(fd);
}

int64_t ReadAtPath(std::string_view host_path, int64_t offset, void* buf,
                   size_t size) {
  int fd = -1;
  (void)AttemptOnNativePath(host_path, [&](const std::string& native) {
    do {
      fd = open(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd >= 0;
  });
  if (fd < 0) {
    return -1;
  }
  File file(fd);
  return file.ReadAt(buf, size, offset);
}

bool IdentityOfPath(std::string_view host_path, FileIdentity* identity) {
  struct stat st;
  if (!AttemptOnNativePath(host_path, [&](const std::string& native) {
        return stat(native.c_str(), &st) == 0;
      })) {
    return false;
  }
  identity->device = st.st_dev;
  identity->inode = st.st_ino;
  return true;
}

bool NamesOpenFile(std::string_view host_path, const File& file) {
  FileIdentity open;
  FileIdentity named;
  return file.Identity(&open) && IdentityOfPath(host_path, &named) &&
         open == named;
}

namespace {

Removed RemoveFailed() {
  return (errno == ENOENT || errno == ENOTDIR) ? Removed::kAbsent
                                               : Removed::kFailed;
}

}  // namespace

Removed RemoveFile(std::string_view host_path) {
  if (AttemptOnNativePath(host_path, [](const std::string& native) {
        return unlink(native.c_str()) == 0;
      })) {
    return Removed::kRemoved;
  }
  return RemoveFailed();
}

Removed RemoveFile(const NativeName& name) {
  if (name.path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return Removed::kFailed;
  }
  if (unlink(name.path.c_str()) == 0) {
    return Removed::kRemoved;
  }
  return RemoveFailed();
}

}  // namespace platform
