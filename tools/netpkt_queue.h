// netpkt hold, release and drop: a sysop's hand on quorp's retry queue,
// under the lock a quorp run holds.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>

namespace netpkt {

// The dead-letter packet file in the network directory: netpkt drop
// appends every dropped packet to it, byte for byte.
inline constexpr char kDeadLetterFile[] = "QRPDEAD.NET";

// Each command takes one or more offsets of pending mail in the packet
// file `path` (a LOCAL.NET), each given once, and works under the lock a
// quorp run holds on its network: while a run holds it they throw
// BusyError and change nothing. Every offset is checked before anything
// changes, so that one which is not a whole packet of pending mail (or,
// for release, mail the queue knows) refuses them all (std::runtime_error).
// Each prints one line per message on `out`.

// Holds the pending mail at `offsets`: no quorp run dispatches it until it
// is released. The holds go into the state file in one replacement.
void HoldPackets(const std::string& path, std::span<const int64_t> offsets,
                 std::ostream& out);

// Releases the held or waiting mail at `offsets`: the queue forgets it, so
// the next run dispatches it as it would new mail. In one replacement of
// the state file.
void ReleasePackets(const std::string& path, std::span<const int64_t> offsets,
                    std::ostream& out);

// Releases every held message of `path`, as ReleasePackets would; with
// none held it says so and changes nothing.
void ReleaseHeld(const std::string& path, std::ostream& out);

// Drops the pending mail at `offsets`, one message after another: appends
// the whole packet to QRPDEAD.NET beside `path` (under its lock, in one
// write opened for appending, flushed to the disk) and only then gives it
// the processed mark, so that nothing is lost; the queue forgets it. A
// failure past the checks (a full disk) leaves the messages before it
// dropped, and it and those behind it as they were.
void DropPackets(const std::string& path, std::span<const int64_t> offsets,
                 std::ostream& out);

}  // namespace netpkt
