// The queue at a glance: one walk of the file, a digest per message that
// has an entry at its offset.
#include "packet/queue_summary.h"

#include <algorithm>

#include "packet/queue_match.h"

namespace packet {

// Tallies pending mail by turn. CountPendingMail walks the packets, looks up the entry for each
// name-addressed one, and hands it with its TurnOf result to CountPending, which adds to the
// totals. The totals are reset once per call, so an early error return leaves a partial count.
int64_t AgeOf(const queue_entry_rec* queued, int64_t now) {
  if (queued == nullptr || queued->attempts == 0 ||
      queued->first_attempt <= 0 || now <= queued->first_attempt) {
    return 0;
  }
  return now - queued->first_attempt;
}

void CountPending(PendingCounts* counts, const queue_entry_rec* queued,
                  Turn turn, int64_t now) {
  ++counts->pending;
  switch (turn) {
    case Turn::kDispatch:
      ++counts->due;
      break;
    case Turn::kNotDue:
      ++counts->waiting;
      break;
    case Turn::kHeld:
      ++counts->held;
      break;
  }
  // Held messages count towards the oldest age too; a null entry gives 0 and so cannot raise it.
  counts->oldest_age = std::max(counts->oldest_age, AgeOf(queued, now));
}

bool CountPendingMail(platform::File& file, const QueueState* state,
                      int64_t now, PendingCounts* counts) {
  *counts = PendingCounts{};
  Walk walk(file);
  Entry entry;
  for (;;) {
    switch (walk.Next(&entry)) {
      case Step::kEntry:
        break;
      case Step::kEnd:
        return true;
      case Step::kError:
        return false;
    }
    // A header cut short has tail_bytes set; a packet with only its body cut short still counts.
    if (entry.tail_bytes > 0 || entry.header.main_type != kMainTypeNameMail) {
      continue;
    }
    const queue_entry_rec* queued =
        state != nullptr ? CountingEntry(*state, file, entry) : nullptr;
    CountPending(counts, queued, TurnOf(queued, Retrying::kYes, now), now);
  }
}

}  // namespace packet
