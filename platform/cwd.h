// The current directory, as a native absolute path of any length.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The current directory, e.g. "/srv/bbs/mail" ("/" at the root), or nullopt
// when it cannot be queried (removed, or not reachable).
std::optional<std::string> CurrentDirectory();

// Makes `host_path` (translated with NativePath, so "C:\BBS\NET\" works)
// the current directory. Returns false on failure.
bool ChangeDirectory(std::string_view host_path);

// Makes `drive` (A = 0) the current drive. Drives exist only as a prefix
// translated by NativePath, so this has no effect on POSIX; returns true
// for a drive letter A to Z, false otherwise.
bool SelectDrive(int drive);

}  // namespace platform
