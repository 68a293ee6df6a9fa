// Who may change a file or a directory: its owner and permission bits, as
// stat(2) reports them. Only looks; nothing is changed here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

struct Ownership {
  uint32_t owner = 0;  // user id
  unsigned mode = 0;   // permission bits, set-id and sticky bits included
};

// The owner and mode of what `host_path` (translated with NativePath) names
// now, symbolic links followed. nullopt when it names nothing or cannot be
// looked at; errno tells why.
[[nodiscard]] std::optional<Ownership> OwnershipOfPath(
    std::string_view host_path);

// The owner of the symbolic link that stands at `host_path` itself, not
// followed; nullopt when no link stands there (a file, nothing, a name that
// cannot be looked at).
[[nodiscard]] std::optional<uint32_t> LinkOwner(std::string_view host_path);

// This process's effective user id: the user whose rights a handler gets.
uint32_t EffectiveUserId();

// True when `uid` is root, this process's effective user or the owner of
// the current directory (the host's, whose owner may change it anyway):
// the users a host file may belong to without anyone else deciding for it.
bool OwnerIsTrusted(uint32_t uid);

}  // namespace platform
