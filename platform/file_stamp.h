// What a file is and when it last changed, told by one stat, so that a
// reader can know a file it read before is still the same without reading it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/clock.h"
#include "platform/file.h"

namespace platform {

// The file a path names (after links), its size, its owner and mode, and
// its time stamps. Equal identities of a path taken at two moments mean the
// file was not changed between them, as far as ChangesWouldShow vouches for
// it: a write through a shared mapping may leave every field alike, so a
// reader that must not miss one compares what it read as well.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  uint32_t owner = 0;  // user id
  uint32_t mode = 0;   // the kind of file and its permission bits (st_mode)
  RealTime modified;
  RealTime changed;  // status change: set by the kernel on every write,
                     // rename, chmod or link, and by no user
  bool operator==(const FileStamp&) const = default;
};

// True when `stamp` is that of a regular file (no FIFO, device, directory).
bool IsRegularFile(const FileStamp& stamp);

// The identity of what `host_path` (translated with NativePath) names,
// following links: one stat. nullopt when it cannot be stat'ed; then it
// cannot be opened either.
std::optional<FileStamp> StampOfPath(std::string_view host_path);

// As StampOfPath, and also the owner of the symbolic link that stands at
// `host_path` itself into `*link_owner` (nullopt when no link stands
// there). Where no link stands, that is one lstat(2).
std::optional<FileStamp> StampAndLinkOfPath(
    std::string_view host_path, std::optional<uint32_t>* link_owner);

// The identity of the open `file`: one fstat. nullopt when it fails.
std::optional<FileStamp> StampOf(const File& file);

// How long a change must lie back before a same-looking identity can be
// trusted: the coarsest stamp of a file system that ChangesWouldShow accepts
// is whole seconds (ext4 with small inodes), so a write in the same second
// as the stamp could leave every field alike; two seconds is beyond that.
inline constexpr int64_t kSettleSeconds = 2;

// True when every change made to the file of `identity` through write(2),
// a truncation, a rename, a link or a chmod after the moment `since` is
// sure to give it another identity: it lies on a local file system, whose
// kernel stamps those changes itself (a network file system may report
// cached stamps), and its status change lies at least kSettleSeconds before
// `since`. A status change after `since` (a clock set back) is no settled
// one either. A write through a shared mapping is not among them: tmpfs
// never stamps one, and other file systems stamp only the first write to a
// page that was clean.
bool ChangesWouldShow(std::string_view host_path, const FileStamp& identity,
                      RealTime since);

}  // namespace platform
