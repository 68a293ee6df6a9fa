// What a run does with each pending message under the queue's rules: pass
// it over while it waits or is held, and after a dispatch that did not end
// handled, count the attempt, set the next due time and say which notice
// goes out. Pure: the caller brings the clock's time.
#pragma once

#include <cstdint>

#include "packet/queue_state.h"
#include "packet/retry_schedule.h"

namespace packet {

enum class Retrying { kNo, kYes };

// The status by which a handler asks for a later try (EX_TEMPFAIL).
inline constexpr int kHandlerTempFail = 75;

enum class Turn {
  kDispatch,  // dispatch it now
  kNotDue,    // it waits for its next due time: pass it over quietly
  kHeld,      // held (by hand or given up): no run dispatches it
};

// The turn of the pending message whose entry is `entry` (null: it has
// none) at `now`. A hold counts with or without retrying; due times only
// with. A next try further ahead of `now` than `longest_wait` (the
// schedule's longest) was set by a clock that was wrong (ahead then, or
// set back since), and is due at once.
Turn TurnOf(const queue_entry_rec* entry, Retrying retrying, int64_t now,
            int64_t longest_wait = kMaxDuration);

// How a dispatch that did not end handled went.
enum class FailureKind {
  kFailed,    // the handler failed, was stopped or could not be started
  kDeferred,  // the handler exited 75: it asks for a later try
  kNoRun,     // no handler ran (no entry, extract not writable...)
};

// Which notices one failure calls for.
struct FailureNotices {
  bool first = false;    // the notice of the message's first failure
  bool give_up = false;  // the last notice: the message is now held
};

// Records in `entry` an attempt at `now` that ended in `kind` with the
// handler's `status`: one more attempt, the first and last times, and the
// next due time after the schedule. A first attempt after `now` (a clock
// that was ahead) counts as made now, so that give-up is not put off. A message
// failing for give_up since its first failure is held instead, with the last
// notice. Only the first kFailed attempt of a message gets a notice of its own.
FailureNotices RecordFailure(queue_entry_rec* entry,
                             const RetrySchedule& schedule, FailureKind kind,
                             int status, int64_t now);

// Takes back what RecordFailure set in `entry` for `notices` that could not
// be written, so that the message's next failure calls for them again: the
// first notice counts as not given, and a message given up is not held
// (unless `flags_before`, its flags before that failure, held it), due at
// once.
void TakeBackNotices(queue_entry_rec* entry, uint32_t flags_before,
                     const FailureNotices& notices);

// Makes every message that waits due at `now`, as after an edit of the
// profile; held ones stay held.
void MakeWaitingDue(QueueState* state, int64_t now);

}  // namespace packet
