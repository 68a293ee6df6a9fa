// Owner and mode with stat(2), following links as every open of the path
// does; the owner of a link itself with lstat(2).
#include "platform/ownership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/dos_path.h"

namespace platform {

std::optional<Ownership> OwnershipOfPath(std::string_view host_path) {
  struct stat st;
  if (!AttemptOnNativePath(host_path, [&](const std::string& native) {
        return stat(native.c_str(), &st) == 0;
      })) {
    return std::nullopt;
  }
  Ownership ownership;
  ownership.owner = st.st_uid;
  ownership.mode = st.st_mode & 07777u;
  return ownership;
}

std::optional<uint32_t> LinkOwner(std::string_view host_path) {
  struct stat st;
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

bool OwnerIsTrusted(uint32_t uid) {
  if (uid == 0 || uid == geteuid()) {
    return true;
  }
  // A current directory that cannot be looked at vouches for nobody.
  struct stat st;
  return stat(".", &st) == 0 && st.st_uid == uid;
}

}  // namespace platform
