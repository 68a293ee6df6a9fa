// The queue's rules over a message's life: one notice, doubling waits, the
// hold that every run honours, and give-up.
#include "packet/retry_queue.h"

#include <gtest/gtest.h>

namespace packet {
namespace {

// Carries entries through RecordFailure at chosen times and asks TurnOf what a run would do next,
// with no real clock or file. The entry keeps its attempts, flags and times between calls, so each
// expectation depends on the calls before it. FiveMinutes gives the tests one schedule, and times
// are counted in seconds from kStart.
constexpr int64_t kStart = 1'800'000'000;

RetrySchedule FiveMinutes() {
  RetrySchedule schedule;
  schedule.first = 5 * kMinute;
  return schedule;  // max 4h, give up after 5d
}

TEST(RetryQueue, FailuresGiveOneNoticeAndWaitsThatDouble) {
  queue_entry_rec entry{};
  int64_t now = kStart;
  // Each wait is twice the one before, from 5 * 60 = 300. The last, 4800, is still below the 4
  // hour maximum of 14400, so the cap plays no part.
  const int64_t kWaits[] = {300, 600, 1200, 2400, 4800};
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Turn::kDispatch, TurnOf(&entry, Retrying::kYes, now)) << i;
    const FailureNotices notices =
        RecordFailure(&entry, FiveMinutes(), FailureKind::kFailed, 3, now);
    EXPECT_EQ(i == 0, notices.first) << i;
    EXPECT_FALSE(notices.give_up) << i;
    EXPECT_EQ(now + kWaits[i], entry.next_due) << i;
    EXPECT_EQ(Turn::kNotDue, TurnOf(&entry, Retrying::kYes, now)) << i;
    // A run without retrying dispatches it all the same.
    EXPECT_EQ(Turn::kDispatch, TurnOf(&entry, Retrying::kNo, now)) << i;
    // Steps to the exact due second, where the message is dispatched again because only an earlier
    // time counts as not due.
    now = entry.next_due;
  }
  EXPECT_EQ(5u, entry.attempts);
  EXPECT_EQ(kStart, entry.first_attempt);
  // The fifth wait is left out, as no attempt followed it.
  EXPECT_EQ(kStart + 300 + 600 + 1200 + 2400, entry.last_attempt);
  EXPECT_EQ(3, entry.last_status);
}

// A run whose clock was a year ahead set the times: the wait is due at
// once, and the give-up counts from the first attempt the clock allows.
TEST(RetryQueue, TimesSetByAClockThatWasAheadDoNotPutMailOff) {
  const int64_t kAhead = 400 * kDay;
  queue_entry_rec entry{};
  (void)RecordFailure(&entry, FiveMinutes(), FailureKind::kFailed, 3,
                      kStart + kAhead);
  struct Case {
    int64_t next_due;
    Turn turn;
  };
  const Case kCases[] = {
      {kStart + 4 * kHour, Turn::kNotDue},  // the longest wait: as set
      {kStart + 4 * kHour + 1, Turn::kDispatch},
      {kStart + kAhead + 300, Turn::kDispatch},
  };
  for (const Case& c : kCases) {
    entry.next_due = c.next_due;
    EXPECT_EQ(c.turn, TurnOf(&entry, Retrying::kYes, kStart, 4 * kHour))
        << c.next_due - kStart;
  }
  (void)RecordFailure(&entry, FiveMinutes(), FailureKind::kFailed, 3, kStart);
  EXPECT_EQ(kStart, entry.first_attempt);
  EXPECT_TRUE(RecordFailure(&entry, FiveMinutes(), FailureKind::kFailed, 3,
                            kStart + 5 * kDay)
                  .give_up);
}

TEST(RetryQueue, StatusSeventyFiveAndRunsWithoutAHandlerGiveNoNotice) {
  for (const FailureKind kind : {FailureKind::kDeferred, FailureKind::kNoRun}) {
    queue_entry_rec entry{};
    for (int i = 0; i < 3; ++i) {
      // These kinds leave kEntryNoticed unset, which is what keeps the notice available for the
      // real failure below.
      EXPECT_FALSE(
          RecordFailure(&entry, FiveMinutes(), kind, 75, kStart + i).first);
    }
    // The message's first real failure still gets its notice.
    EXPECT_TRUE(RecordFailure(&entry, FiveMinutes(), FailureKind::kFailed, 1,
                              kStart + 10)
                    .first);
  }
}

TEST(RetryQueue, GiveUpHoldsWithOneLastNotice) {
  queue_entry_rec entry{};
  (void)RecordFailure(&entry, FiveMinutes(), FailureKind::kDeferred, 75,
                      kStart);
  // Give-up is measured from the first attempt: one second short of five days still only waits,
  // and the full five days hold the message.
  const FailureNotices before = RecordFailure(
      &entry, FiveMinutes(), FailureKind::kDeferred, 75, kStart + 5 * kDay - 1);
  EXPECT_FALSE(before.give_up);
  const FailureNotices last = RecordFailure(
      &entry, FiveMinutes(), FailureKind::kDeferred, 75, kStart + 5 * kDay);
  EXPECT_TRUE(last.give_up);
  EXPECT_FALSE(last.first);
  // The noticed bit is absent because each failure here was a deferral.
  EXPECT_EQ(kEntryHeld | kEntryGivenUp, entry.flags);
  EXPECT_EQ(3u, entry.attempts);
  // Held, whether a run retries or not, and however much later.
  EXPECT_EQ(Turn::kHeld, TurnOf(&entry, Retrying::kYes, kStart + 50 * kDay));
  EXPECT_EQ(Turn::kHeld, TurnOf(&entry, Retrying::kNo, kStart));
}

TEST(RetryQueue, AnEditOfTheProfileMakesWaitingMessagesDue) {
  QueueState state;
  queue_entry_rec waiting{};
  waiting.offset = 0;
  (void)RecordFailure(&waiting, FiveMinutes(), FailureKind::kFailed, 3, kStart);
  queue_entry_rec held{};
  held.offset = 100;
  held.flags = kEntryHeld;
  // The later due time shows that the hold, not the time, keeps this entry from being dispatched.
  held.next_due = kStart + kHour;
  state.entries = {waiting, held};
  // The waiting entry was due at kStart + 300 and is moved to kStart + 1.
  MakeWaitingDue(&state, kStart + 1);
  EXPECT_EQ(Turn::kDispatch,
            TurnOf(&state.entries[0], Retrying::kYes, kStart + 1));
  EXPECT_EQ(Turn::kHeld, TurnOf(&state.entries[1], Retrying::kYes, kStart + 1));
  EXPECT_EQ(Turn::kDispatch, TurnOf(nullptr, Retrying::kYes, kStart));
}

}  // namespace
}  // namespace packet
