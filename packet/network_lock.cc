// The network's lock is the lock of its directory: it still excludes when
// a file in the directory is replaced by another one.
#include "packet/network_lock.h"

namespace packet {

std::string_view NetworkLockDirectory(std::string_view packet_file) {
  const size_t separator = packet_file.find_last_of("\\/");
  return separator == std::string_view::npos
             ? std::string_view()
             : packet_file.substr(0, separator + 1);
}

platform::LockResult LockNetwork(platform::DirectoryLock& lock,
                                 std::string_view packet_file) {
  return lock.TryLock(NetworkLockDirectory(packet_file));
}

}  // namespace packet
