// The pending mail of a LOCAL.NET as the retry queue sees it: how long a
// message has been pending, and the counts of a queue at a glance, for
// quorp's metrics and netpkt.
#pragma once

#include <cstdint>

#include "packet/queue_state.h"
#include "packet/retry_queue.h"
#include "packet/walk.h"
#include "platform/file.h"

namespace packet {

// How long `queued` has been pending at `now`, in seconds: since its first
// attempt, and 0 for a message without an attempt (or a clock set back).
int64_t AgeOf(const queue_entry_rec* queued, int64_t now);

// Pending mail by how a --retry run at a given time takes it: each message
// is due (dispatched by that run), waiting (for its next try) or held;
// pending is their sum.
struct PendingCounts {
  uint64_t pending = 0;
  uint64_t due = 0;
  uint64_t waiting = 0;
  uint64_t held = 0;
  int64_t oldest_age = 0;  // AgeOf the oldest pending message, 0 for none
};

// Counts into `counts` one pending message whose entry is `queued` (null:
// none) and whose turn at `now` is `turn`: in pending, in the count of its
// turn, and in the oldest age.
void CountPending(PendingCounts* counts, const queue_entry_rec* queued,
                  Turn turn, int64_t now);

// Counts the pending mail (name-addressed packets not marked processed,
// whole or not) of the packet file `file` at `now` into `counts`, with
// what `state` (null: none) knows of it, each entry counting as
// CountingEntry says (found again by RefindEntries, where that is due). False,
// with errno set, when the file could not be read to its end; `counts` then
// holds what was read.
[[nodiscard]] bool CountPendingMail(platform::File& file,
                                    const QueueState* state, int64_t now,
                                    PendingCounts* counts);

}  // namespace packet
