// The lock of a network: one run at a time works in a network directory,
// and tools that change its packet files take the same lock.
#pragma once

#include <string_view>

#include "platform/lock.h"

namespace packet {

// The network directory of the packet file `packet_file` (LOCAL.NET), the
// directory part of its path (platform::DirectoryPart), as the directory
// text need not end in a separator: where the run's lock is taken and the
// queue's state and dead letters lie, for the run, --check and netpkt.
std::string_view NetworkDirectoryOf(std::string_view packet_file);

// Takes the network's lock, without waiting, for the network whose packet
// file is `packet_file`. kBusy: another run holds it; kError: errno.
[[nodiscard]] platform::LockResult LockNetwork(platform::DirectoryLock& lock,
                                               std::string_view packet_file);

}  // namespace packet
