// Files by handle. Bytes pass unchanged; paths arrive in host form and are
// translated here. 64-bit offsets throughout; errno is left as the OS set it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// kAppend: write-only, and every write goes to the end of the file as one
// step (O_APPEND), so writers in other processes never overwrite it.
// kReadAppend: the same, and the file can be read too.
enum class Access { kReadOnly, kWriteOnly, kReadWrite, kAppend, kReadAppend };
// kYes: a missing file is made, mode 0666 less umask. kNew: the file is
// made and must not exist before: anything at the name, a symbolic link
// included, makes the open fail (EEXIST).
enum class Create { kNo, kYes, kNew };
// kYes: an existing file is cut to 0 bytes.
enum class Empty { kNo, kYes };
enum class Whence { kStart, kCurrent, kEnd };

// Which file a descriptor or a name stands for.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// How a CopyRange ended: all bytes went over, or why it stopped early.
enum class CopyEnd { kCopied, kSourceEnded, kReadFailed, kWriteFailed };
struct CopyOutcome {
  uint64_t copied = 0;  // bytes that reached `to`
  CopyEnd end = CopyEnd::kCopied;
};
class FileHandle;
enum class Divert;
struct NativeName;  // platform/dos_path.h

// An open file, or none. Move-only; closes itself.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return fd_ >= 0; }

  // Reads up to `size` bytes, retrying short reads, so fewer come only at
  // the end of the file. Returns the count (0 at the end), or -1 on error.
  [[nodiscard]] int64_t Read(void* buf, size_t size);
  // Reads as Read does, but at `offset`, leaving the position alone: one
  // system call where Seek and Read take two.
  [[nodiscard]] int64_t ReadAt(void* buf, size_t size, int64_t offset);
  // Writes all `size` bytes, retrying short writes. Returns `size`, fewer
  // when the disk filled up or a limit was hit, or -1 when nothing was written.
  [[nodiscard]] int64_t Write(const void* buf, size_t size);
  // Writes as Write does, but at `offset`, leaving the position alone: one
  // system call where Seek and Write take two. Not for a file opened
  // kAppend, whose writes all go to its end.
  [[nodiscard]] int64_t WriteAt(const void* buf, size_t size, int64_t offset);
  // Moves the position; beyond the end is allowed. Returns it, or -1.
  int64_t Seek(int64_t offset, Whence whence);
  // Current position, or -1.
  int64_t Tell() const;
  // Length of the file in bytes, or -1.
  int64_t Length() const;
  // Cuts or extends the file to `length` bytes; the position stays. Returns
  // false on failure.
  bool Truncate(int64_t length);
  // The file's device and inode, or false.
  bool Identity(FileIdentity* identity) const;
  // The file's permission bits (0777 at most), or -1.
  int PermissionBits() const;
  // Flushes the file's data to the disk (fdatasync). Returns false on failure.
  bool SyncData();
  // Takes an exclusive advisory lock on the open file (flock), waiting for
  // it, but not past a stop signal (StopSignals): then it returns false
  // with errno EINTR, so no holder of the lock can keep the run from
  // ending. The lock goes when the file is closed. Returns false on failure.
  bool LockExclusive();
  // Closes the file. Returns false if the OS reported an error (the file is
  // closed all the same).
  bool Close();

 private:
  friend File OpenFile(std::string_view, Access, Create, Empty);
  friend int64_t ReadAtPath(std::string_view, int64_t, void*, size_t);
  friend CopyOutcome CopyRange(File&, int64_t, File&, uint64_t);
  friend class FileHandle;  // file_handle.h: descriptors in and out
  friend File TakeStandardOutput(Divert divert);  // console.cc
  explicit File(int fd) : fd_(fd) {}
  // The open(2) access flags of `access`.
  static int AccessFlags(Access access);
  int fd_ = -1;
};

// Copies `size` bytes of `from`, starting at `from_offset` (its position
// stays), to `to` at its position, which moves past them. The kernel copies
// the bytes (copy_file_range), so they never pass through this process and
// a file system that can share blocks does so; room for a large copy is
// reserved first, in one piece. Where the kernel refuses or fails,
// the rest goes through a fixed buffer, which also tells a failed read from
// a failed write. Memory stays constant whatever `size`. kSourceEnded: the
// file ended first, `copied` says where. On kReadFailed and kWriteFailed
// errno is as the OS set it.
[[nodiscard]] CopyOutcome CopyRange(File& from, int64_t from_offset, File& to,
                                    uint64_t size);

// Opens `host_path` (translated with NativePath). Returns a File that is not
// open on failure, with errno set.
[[nodiscard]] File OpenFile(std::string_view host_path, Access access,
                            Create create, Empty empty = Empty::kNo);

// Reads up to `size` bytes at `offset` of the file `host_path` (translated
// with NativePath) into `buf`, opening it for just this read and without
// waiting, so a FIFO at the name gives an error, not a hang. Returns the
// count, short only at the end of the file, or -1 (errno set).
[[nodiscard]] int64_t ReadAtPath(std::string_view host_path, int64_t offset,
                                 void* buf, size_t size);

// The identity of the file that `host_path` names now, symbolic links
// followed. False when it names none.
bool IdentityOfPath(std::string_view host_path, FileIdentity* identity);

// True when `host_path` still leads to the file open as `file`: the same
// file, not another one put in its place, nor none. False too when either
// cannot be looked at.
bool NamesOpenFile(std::string_view host_path, const File& file);

enum class Removed {
  kRemoved,  // the file is gone
  kAbsent,   // there was none (or no directory on the way)
  kFailed,   // it could not be removed (a directory, no permission): errno
};

// Removes the file `host_path`.
Removed RemoveFile(std::string_view host_path);
// The same at a name translated before.
Removed RemoveFile(const NativeName& name);

}  // namespace platform
