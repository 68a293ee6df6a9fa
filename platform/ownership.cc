// Owner and mode with stat(2), following links as every open of the path
// does; the owner of a link itself with lstat(2); the owner rule.
#include "platform/ownership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/dos_path.h"
#include "platform/file_handle.h"

namespace platform {
namespace {

// Gathers owner and mode from a path, an open file or a FileStamp into an Ownership, and judges
// from it who else could write there. WhoElseMayWrite holds the rule for a single file or
// directory, and UntrustedAncestor applies it to a directory and then to each one above it, up to
// "/". A default verdict, `{}`, is what comes back when no check objects. Nothing is cached, so
// answers follow the disk and the current directory.
constexpr unsigned kOthersWrite = 0002;
constexpr unsigned kGroupWrites = 0020;
constexpr unsigned kSticky = 01000;
constexpr unsigned kReadWriteBits = 0666;

Ownership OwnershipOfStat(const struct stat& st) {
  Ownership ownership;
  ownership.owner = st.st_uid;
  ownership.mode = st.st_mode & 07777u;
  ownership.directory = S_ISDIR(st.st_mode);
  return ownership;
}

WriteVerdict Verdict(OthersMayWrite others, std::string why) {
  return {others, std::move(why)};
}

// The directory above the absolute `path`: "/" above "/x" and above "/".
std::string ParentOf(const std::string& path) {
  // "/a/b" gives "/a", and "/a" gives "/". A path without a slash gives "/" too, so repeated calls
  // end there.
  const size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<Ownership> OwnershipOfPath(std::string_view host_path) {
  struct stat st;
  if (!AttemptOnNativePath(host_path, [&](const std::string& native) {
        return stat(native.c_str(), &st) == 0;
      })) {
    return std::nullopt;
  }
  return OwnershipOfStat(st);
}

std::optional<Ownership> OwnershipOfFile(const File& file) {
  struct stat st;
  if (fstat(FileHandle::Of(file), &st) != 0) {
    return std::nullopt;
  }
  return OwnershipOfStat(st);
}

Ownership OwnershipOf(const FileStamp& stamp) {
  Ownership ownership;
  ownership.owner = stamp.owner;
  ownership.mode = stamp.mode & 07777u;
  // Taken from the unmasked mode, since 07777 drops the file type: 040755 gives mode 0755 and a
  // directory.
  ownership.directory = S_ISDIR(static_cast<mode_t>(stamp.mode));
  return ownership;
}

std::optional<uint32_t> LinkOwner(std::string_view host_path) {
  struct stat st;
  // lstat looks at the link itself, where stat would give its target's owner. A name that is no
  // link gives nullopt, just as a missing one does.
  if (!AttemptOnNativePath(host_path,
                           [&](const std::string& native) {
                             return lstat(native.c_str(), &st) == 0;
                           }) ||
      !S_ISLNK(st.st_mode)) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(st.st_uid);
}

uint32_t EffectiveUserId() { return geteuid(); }

bool IsTrustedUser(uint32_t uid) {
  if (uid == 0 || uid == geteuid()) {
    return true;
  }
  // A current directory that cannot be looked at vouches for nobody.
  struct stat st;
  return stat(".", &st) == 0 && st.st_uid == uid;
}

WriteVerdict WhoElseMayWrite(const Ownership& ownership) {
  // The owner comes before the bits because an owner can change the mode at will: even 0600 is a
  // yes for a foreign owner.
  if (!IsTrustedUser(ownership.owner)) {
    return Verdict(OthersMayWrite::kYes,
                   "owned by user " + std::to_string(ownership.owner));
  }
  // In a sticky directory each user may remove or rename only their own
  // names, so writing it lets others add names, never replace ours.
  const bool sticky = ownership.directory && (ownership.mode & kSticky) != 0;
  // A directory of mode 01777 owned by root ends here. On a plain file the sticky bit counts for
  // nothing and the checks below go on.
  if (sticky) {
    return {};
  }
  const char* tail = ownership.directory ? " and not sticky" : "";
  // Tested before the group, so 0777 gives the wider verdict, kYes.
  if ((ownership.mode & kOthersWrite) != 0) {
    return Verdict(OthersMayWrite::kYes,
                   std::string("writable by every user") + tail);
  }
  if ((ownership.mode & kGroupWrites) != 0) {
    return Verdict(OthersMayWrite::kGroup,
                   std::string("writable by its group") + tail);
  }
  return {};
}

std::optional<DirectoryVerdict> UntrustedAncestor(
    const std::string& directory) {
  // The first group finding, the one nearest `directory`, is kept while the climb goes on, as a
  // kYes higher up outweighs it. With "/a/b" at 0775 and "/a" at 0777, all owned by root, the
  // answer is "/a"; with "/a" and "/" at 0755 it is "/a/b".
  std::optional<DirectoryVerdict> group;
  std::string path = directory.empty() ? "/" : directory;
  for (;;) {
    struct stat st;
    // A directory that cannot be examined counts as writable by others and ends the climb.
    if (stat(path.c_str(), &st) != 0) {
      return DirectoryVerdict{
          path,
          Verdict(OthersMayWrite::kYes,
                  std::string("cannot be looked at: ") + std::strerror(errno))};
    }
    WriteVerdict verdict = WhoElseMayWrite(OwnershipOfStat(st));
    if (verdict.others == OthersMayWrite::kYes) {
      return DirectoryVerdict{path, std::move(verdict)};
    }
    if (verdict.others == OthersMayWrite::kGroup && !group) {
      group = DirectoryVerdict{path, std::move(verdict)};
    }
    if (path == "/") {
      return group;
    }
    path = ParentOf(path);
  }
}

unsigned ModeOfNewFileLike(const File& model) {
  const int bits = model.PermissionBits();
  // No mode to copy, so the new file is for its owner alone.
  if (bits < 0) {
    return 0600;
  }
  // Execute and set-id bits go, then write for group and others: 0775 becomes 0664, then 0644.
  return static_cast<unsigned>(bits) & kReadWriteBits &
         ~(kGroupWrites | kOthersWrite);
}

}  // namespace platform
