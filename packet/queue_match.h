// The queue state's entries matched to the packets of a LOCAL.NET: an entry
// counts for the pending mail at its offset only while the packet there has
// the entry's digest, and one whose offset no longer holds its packet (the
// host compacted the file) is found again by its digest.
#pragma once

#include <cstdint>
#include <optional>

#include "packet/queue_state.h"
#include "packet/walk.h"
#include "platform/file.h"

namespace packet {

// The digest of the pending mail `entry` of `file`: nullopt when it is no
// whole packet of name-addressed mail, or cannot be read.
std::optional<uint64_t> PendingMailDigest(platform::File& file,
                                          const Entry& entry);

// The entry of `state` that counts for the walk's `entry` of `file`, as
// CountingEntry says, the digest read from the file: null also for
// anything but whole pending mail.
const queue_entry_rec* CountingEntry(const QueueState& state,
                                     platform::File& file, const Entry& entry);

// Moves each entry of `state` whose offset no longer holds its packet to
// the pending mail of `file` that has the entry's digest and no entry of
// its own, equal digests taken in order: the first such entry by offset
// goes to the first such packet in the file, and so on. An entry that
// finds no packet stays where it is, unless a moved one takes its offset.
// Returns how many moved, or -1 (errno set, `state` unchanged) when the
// file could not be read. Reads the whole file only when an entry has lost
// its packet.
[[nodiscard]] int RefindEntries(QueueState* state, platform::File& file);

}  // namespace packet
