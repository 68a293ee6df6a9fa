// File identities from stat(2) and the kind of file system from statfs(2).
// The clock they are compared with is RealTimeNow, in clock.cc.
#include "platform/file_stamp.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>

#include <cerrno>
#include <string>

#include "platform/dos_path.h"
#include "platform/file_handle.h"

namespace platform {
namespace {

// Local file systems whose change stamps come from the kernel's own clock
// on every change. Anything else (NFS, SMB, FUSE, ...) may show stamps
// cached or set by a server, and is read anew every time.
bool HasTrustedStamps(int64_t type) {
  constexpr int64_t kZfs = 0x2fc12fc1;
  switch (type) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case kZfs:
      return true;
    default:
      return false;
  }
}

RealTime FromTimespec(const timespec& ts) {
  return RealTime{static_cast<int64_t>(ts.tv_sec),
                  static_cast<int64_t>(ts.tv_nsec)};
}

FileStamp StampOfStat(const struct stat& st) {
  FileStamp identity;
  identity.device = static_cast<uint64_t>(st.st_dev);
  identity.inode = static_cast<uint64_t>(st.st_ino);
  identity.size = static_cast<int64_t>(st.st_size);
  identity.owner = static_cast<uint32_t>(st.st_uid);
  identity.mode = static_cast<uint32_t>(st.st_mode);
  identity.modified = FromTimespec(st.st_mtim);
  identity.changed = FromTimespec(st.st_ctim);
  return identity;
}

}  // namespace

bool IsRegularFile(const FileStamp& stamp) {
  return S_ISREG(static_cast<mode_t>(stamp.mode));
}

std::optional<FileStamp> StampOfPath(std::string_view host_path) {
  struct stat st {};
  if (!AttemptOnNativePath(host_path, [&](const std::string& native) {
        return stat(native.c_str(), &st) == 0;
      })) {
    return std::nullopt;
  }
  return StampOfStat(st);
}

std::optional<FileStamp> StampAndLinkOfPath(
    std::string_view host_path, std::optional<uint32_t>* link_owner) {
  *link_owner = std::nullopt;
  struct stat st {};
  bool leads_nowhere = false;
  if (!AttemptOnNativePath(host_path, [&](const std::string& native) {
        if (lstat(native.c_str(), &st) != 0) {
          return false;
        }
        if (S_ISLNK(st.st_mode)) {
          *link_owner = static_cast<uint32_t>(st.st_uid);
          leads_nowhere = stat(native.c_str(), &st) != 0;
        }
        return true;
      })) {
    return std::nullopt;
  }
  // A link that leads nowhere: the name is looked for as StampOfPath looks
  // for it.
  return leads_nowhere ? StampOfPath(host_path)
                       : std::optional<FileStamp>(StampOfStat(st));
}

std::optional<FileStamp> StampOf(const File& file) {
  struct stat st {};
  if (fstat(FileHandle::Of(file), &st) != 0) {
    return std::nullopt;
  }
  return StampOfStat(st);
}

bool ChangesWouldShow(std::string_view host_path, const FileStamp& identity,
                      RealTime since) {
  // `since` comes from the clock, far from the ends of its range.
  const RealTime settled{since.seconds - kSettleSeconds, since.nanoseconds};
  if (identity.changed > settled) {
    return false;
  }
  struct statfs sfs {};
  if (!AttemptOnNativePath(host_path, [&](const std::string& native) {
        return statfs(native.c_str(), &sfs) == 0;
      })) {
    return false;
  }
  return HasTrustedStamps(static_cast<int64_t>(sfs.f_type));
}

}  // namespace platform
