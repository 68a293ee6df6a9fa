// netpkt hold, release and drop: a sysop's hand on quorp's retry queue, one
// pending message at a time, each under the lock a quorp run holds.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace netpkt {

// The dead-letter packet file in the network directory: netpkt drop
// appends every dropped packet to it, byte for byte.
inline constexpr char kDeadLetterFile[] = "QRPDEAD.NET";

// Holds the pending mail at `offset` of the packet file `path` (a
// LOCAL.NET): no quorp run dispatches it until it is released. Prints one
// line on `out`. Throws BusyError while a run holds the network, and
// std::runtime_error for anything but a whole packet of pending mail there.
void HoldPacket(const std::string& path, int64_t offset, std::ostream& out);

// Releases the held or waiting mail at `offset`: the queue forgets it, so
// the next run dispatches it as it would new mail. Throws as HoldPacket
// does, and when the queue knows nothing of that message.
void ReleasePacket(const std::string& path, int64_t offset, std::ostream& out);

// Drops the pending mail at `offset`: appends the whole packet to
// QRPDEAD.NET beside `path` (under its lock, in one write opened for
// appending, flushed to the disk) and only then gives it the processed
// mark, so that nothing is lost; the queue forgets it. Throws as HoldPacket
// does; nothing is marked when the append failed.
void DropPacket(const std::string& path, int64_t offset, std::ostream& out);

}  // namespace netpkt
