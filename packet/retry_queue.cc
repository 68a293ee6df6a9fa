// The queue's rules for one message at a time.
#include "packet/retry_queue.h"

#include <limits>

namespace packet {

// Decides whether a message goes out now and updates its entry after a failure. TurnOf only reads
// the entry, and a hold wins over due times. RecordFailure changes the entry in place;
// TakeBackNotices restores flags alone, so the caller must save them before RecordFailure.
Turn TurnOf(const queue_entry_rec* entry, Retrying retrying, int64_t now,
            int64_t longest_wait) {
  if (entry == nullptr) {
    return Turn::kDispatch;
  }
  if ((entry->flags & kEntryHeld) != 0) {
    return Turn::kHeld;
  }
  // Both times lie within the file's range from 0 on: the difference
  // cannot wrap.
  if (retrying == Retrying::kYes && now < entry->next_due &&
      (now < 0 || entry->next_due - now <= longest_wait)) {
    return Turn::kNotDue;
  }
  return Turn::kDispatch;
}

FailureNotices RecordFailure(queue_entry_rec* entry,
                             const RetrySchedule& schedule, FailureKind kind,
                             int status, int64_t now) {
  FailureNotices notices;
  if (now < 0) {
    now = 0;  // no clock: a time the file can hold
  }
  // A first attempt stored as 0 without a clock is replaced at the next failure.
  if (entry->attempts == 0 || entry->first_attempt == 0 ||
      entry->first_attempt > now) {
    entry->first_attempt = now;
  }
  // Stops at the maximum: wrapping to 0 would read as never tried and restart first_attempt.
  if (entry->attempts < std::numeric_limits<uint32_t>::max()) {
    ++entry->attempts;
  }
  entry->last_attempt = now;
  entry->last_status = status;
  if (IsGivenUp(schedule, entry->first_attempt, now)) {
    entry->flags |= kEntryHeld | kEntryGivenUp;
    entry->next_due = now;
    notices.give_up = true;
    return notices;
  }
  const int64_t wait = WaitAfter(schedule, entry->attempts);
  // Compares before adding, so the sum cannot overflow.
  entry->next_due = now > std::numeric_limits<int64_t>::max() - wait
                        ? std::numeric_limits<int64_t>::max()
                        : now + wait;
  // Giving up has already returned, so one failure never sets both notices.
  if (kind == FailureKind::kFailed && (entry->flags & kEntryNoticed) == 0) {
    entry->flags |= kEntryNoticed;
    notices.first = true;
  }
  return notices;
}

void TakeBackNotices(queue_entry_rec* entry, uint32_t flags_before,
                     const FailureNotices& notices) {
  if (notices.first) {
    entry->flags &= ~kEntryNoticed;
  }
  if (notices.give_up) {
    constexpr uint32_t kGiveUp = kEntryHeld | kEntryGivenUp;
    // If flags_before had only kEntryHeld, that bit stays and kEntryGivenUp is cleared.
    entry->flags = (entry->flags & ~kGiveUp) | (flags_before & kGiveUp);
  }
}

void MakeWaitingDue(QueueState* state, int64_t now) {
  for (queue_entry_rec& entry : state->entries) {
    if ((entry.flags & kEntryHeld) == 0 && entry.next_due > now) {
      entry.next_due = now < 0 ? 0 : now;
    }
  }
}

}  // namespace packet
