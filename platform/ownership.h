// Who may change a file or a directory: its owner and permission bits, as
// stat(2) reports them, and the one rule of whose files quorp and netpkt
// trust. Only looks; nothing is changed here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/file_stamp.h"

namespace platform {

struct Ownership {
  uint32_t owner = 0;      // user id
  unsigned mode = 0;       // permission bits, set-id and sticky bits included
  bool directory = false;  // the sticky bit counts only on a directory
};

// The owner and mode of what `host_path` (translated with NativePath) names
// now, symbolic links followed. nullopt when it names nothing or cannot be
// looked at; errno tells why.
[[nodiscard]] std::optional<Ownership> OwnershipOfPath(
    std::string_view host_path);

// The owner and mode of the open `file`; nullopt when fstat(2) fails.
[[nodiscard]] std::optional<Ownership> OwnershipOfFile(const File& file);

// The owner and mode that `stamp` holds.
Ownership OwnershipOf(const FileStamp& stamp);

// The owner of the symbolic link that stands at `host_path` itself, not
// followed; nullopt when no link stands there (a file, nothing, a name that
// cannot be looked at).
[[nodiscard]] std::optional<uint32_t> LinkOwner(std::string_view host_path);

// This process's effective user id: the user whose rights a handler gets.
uint32_t EffectiveUserId();

// True when `uid` is root, this process's effective user or the owner of
// the current directory (the host's, whose owner may change the host's
// files anyway): the users a host file, or a symbolic link to one, may
// belong to without anyone else deciding for it.
bool IsTrustedUser(uint32_t uid);

// Who besides the trusted users may change a file or directory.
enum class OthersMayWrite {
  kNo,
  kGroup,  // its group may write it (a directory: and it is not sticky)
  kYes,    // another user owns it, or every user may write it (a
           // directory: and it is not sticky)
};

struct WriteVerdict {
  OthersMayWrite others = OthersMayWrite::kNo;
  // Why, for messages: "owned by user 1001", "writable by every user",
  // "writable by its group", a directory's with " and not sticky"; empty
  // for kNo.
  std::string why;
};

// The one rule of who else may change what `ownership` describes: its owner
// must be a trusted user (IsTrustedUser), and neither its group nor every
// user may write it, unless it is a sticky directory, where each may only
// add names of their own. The owner is asked first, then every user, then
// the group.
[[nodiscard]] WriteVerdict WhoElseMayWrite(const Ownership& ownership);

// A directory above a file that others may change, and what
// WhoElseMayWrite says of it.
struct DirectoryVerdict {
  std::string path;  // absolute, as getcwd(3) gives it and its parents
  WriteVerdict verdict;
};

// The first directory from `directory` (native and absolute, as
// CurrentDirectory gives it) up to "/" that others may change (kYes before
// kGroup: a directory further up that another user owns outweighs a group
// nearer), or nullopt when no one else can change any of them. Whoever may
// change a directory may put another in the place of everything below
// it. One that cannot be looked at counts as kYes, with the system's
// reason.
[[nodiscard]] std::optional<DirectoryVerdict> UntrustedAncestor(
    const std::string& directory);

// The mode a file that holds what `model` holds is made with, less the
// umask: the read and write bits of `model`, written by its owner only, so
// that no file made next to it is one that WhoElseMayWrite refuses. 0600
// when `model` cannot be looked at.
unsigned ModeOfNewFileLike(const File& model);

// Read by all, written by its owner only, less the umask: the mode of a
// file made that holds no one's mail (the profile, the log).
inline constexpr unsigned kOwnerWritesOnly = 0644;

}  // namespace platform
