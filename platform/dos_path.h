// Host paths to native ones. The host's files name paths the DOS way
// (drive letters, backslashes, any letter case); the OS wants POSIX paths.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Backslashes become '/', and a leading "X:" (any letter) becomes the
// directory named by $TELV_DRIVE_X (X upper case), or nothing if that is
// unset: "C:\BBS\NET\" gives "/BBS/NET/", or "/srv/bbs/BBS/NET/" with
// TELV_DRIVE_C=/srv/bbs. Touches no file.
std::string ToPosixPath(std::string_view host_path);

// Finds each component of `posix_path` as written or, failing that, by a
// match without regard to the case of ASCII letters in its directory; the
// exact name wins when it exists. A component that exists in no case is
// kept as written, so a new file takes the name as given. Touches the disk.
std::string ResolveCase(const std::string& posix_path);

// ResolveCase(ToPosixPath(host_path)): what every platform call that takes
// a path opens, creates, removes or enters.
std::string NativePath(std::string_view host_path);

}  // namespace platform
