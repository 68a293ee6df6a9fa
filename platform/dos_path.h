// Host paths to native ones. The host's files name paths the DOS way
// (drive letters, backslashes, any letter case); the OS wants POSIX paths.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Backslashes become '/', and a leading "X:" (any letter) becomes the
// directory named by $TELV_DRIVE_X (X upper case), or nothing if that is
// unset: "C:\BBS\NET\" gives "/BBS/NET/", or "/srv/bbs/BBS/NET/" with
// TELV_DRIVE_C=/srv/bbs. Touches no file.
std::string ToPosixPath(std::string_view host_path);

// The directory part of the host path `host_path`: up to and including its
// last separator ('\' or '/'), so that file names are appended directly;
// empty, the current directory, when it has none. Touches no file.
constexpr std::string_view DirectoryPart(std::string_view host_path) {
  const size_t separator = host_path.find_last_of("\\/");
  return separator == std::string_view::npos
             ? std::string_view()
             : host_path.substr(0, separator + 1);
}

// Finds each component of `posix_path` as written or, failing that, by a
// match without regard to the case of ASCII letters in its directory; the
// exact name wins when it exists. A component that exists in no case is
// kept as written, so a new file takes the name as given. Touches the disk.
std::string ResolveCase(const std::string& posix_path);

// ResolveCase(ToPosixPath(host_path)): what every platform call that takes
// a path opens, creates, removes or enters.
std::string NativePath(std::string_view host_path);

// A host path translated once by NativePath, for several calls on one file
// in a row: the platform calls that take a NativeName use it as it is.
struct NativeName {
  std::string path;
};
inline NativeName TranslatePath(std::string_view host_path) {
  return NativeName{NativePath(host_path)};
}

// After a call on `posix_path` (a ToPosixPath result) failed with errno
// `error`, the ResolveCase form of the path when it differs, else nullopt.
// Touches the disk, but skips what `error` tells already.
std::optional<std::string> CaseVariantAfterFailure(
    const std::string& posix_path, int error);

// Calls `attempt` (bool(const std::string& native), setting errno when it
// returns false) on the NativePath form of `host_path` at the least cost:
// first on the path as written, which is that form whenever it exists, and
// only after a failure on the case-blind form, if it differs. Only for calls
// that succeed on existing paths alone (an open that creates nothing, a
// stat, an unlink): a call that creates would make the name as written
// beside a file of another case. A path that holds a NUL gives false with
// errno EINVAL, and is never tried.
template <typename Attempt>
bool AttemptOnNativePath(std::string_view host_path, Attempt&& attempt) {
  const std::string posix = ToPosixPath(host_path);
  if (posix.find('\0') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  if (attempt(posix)) {
    return true;
  }
  const int error = errno;
  const std::optional<std::string> variant =
      CaseVariantAfterFailure(posix, error);
  if (!variant) {
    errno = error;
    return false;
  }
  return attempt(*variant);
}

}  // namespace platform
