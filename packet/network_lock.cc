// The network's lock is the lock of its directory: it still excludes when
// a file in the directory is replaced by another one.
#include "packet/network_lock.h"

#include "platform/dos_path.h"

namespace packet {

std::string_view NetworkDirectoryOf(std::string_view packet_file) {
  return platform::DirectoryPart(packet_file);
}

platform::LockResult LockNetwork(platform::DirectoryLock& lock,
                                 std::string_view packet_file) {
  return lock.TryLock(NetworkDirectoryOf(packet_file));
}

}  // namespace packet
