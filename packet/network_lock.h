// The lock of a network: one run at a time works in a network directory,
// and tools that change its packet files take the same lock.
#pragma once

#include <string_view>

#include "platform/lock.h"

namespace packet {

// The directory whose lock stands for one run of a network, from the path
// `packet_file` of a packet file in it (LOCAL.NET): up to the path's last
// separator, as the directory text need not end in one; empty for the
// current directory.
std::string_view NetworkLockDirectory(std::string_view packet_file);

// Takes the network's lock, without waiting, for the network whose packet
// file is `packet_file`. kBusy: another run holds it; kError: errno.
[[nodiscard]] platform::LockResult LockNetwork(platform::DirectoryLock& lock,
                                               std::string_view packet_file);

}  // namespace packet
