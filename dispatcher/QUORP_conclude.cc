// After a dispatch that the scan made: what the queue learns of it, the
// notices that calls for, and the quiet line that tells of a failure.
#include "dispatcher/QUORP_conclude.h"

#include <cinttypes>

#include "dispatcher/QUORP_globals.h"
#include "include/host_records.h"
#include "netdir/NETDIR.h"
#include "packet/retry_queue.h"
#include "platform/clock.h"

namespace {

// How the queue counts a dispatch that did not end handled, or false for
// one it does not count: the packet was not whole, or LOCAL.NET changed.
bool FailureKindOf(const DispatchRec& dr, packet::FailureKind* pKind) {
  switch (dr.outcome) {
    case Outcome::kFailed:
    case Outcome::kTimedOut:
      *pKind =
          dr.rc == packet::kHandlerTempFail && dr.outcome == Outcome::kFailed
              ? packet::FailureKind::kDeferred
              : packet::FailureKind::kFailed;
      return !dr.bEndScan;
    case Outcome::kNoHandler:
    case Outcome::kCannotWrite:
      *pKind = packet::FailureKind::kNoRun;
      // A profile that may not be used says nothing about the message.
      return !dr.bProfileRefused;
    default:
      return false;
  }
}

// A dispatch that the queue does not count, or that it could not record:
// its quiet line, and the notice of a failed handler.
void ConcludeUncounted(const QuorpRun& run, DispatchRec* pdr) {
  ReportQuietFailure(run.rm, run.iTimeout, *pdr);
  if (pdr->bNoticeDue) {
    // Not written, it goes out with the message's next failure: a
    // failed message is never marked.
    (void)AppendNotice(run, pdr->rc, pdr->szProgname, pdr->szTo);
  }
}

// An attempt at the message at `lOffset` that the queue recorded: how it
// counted, the notices it calls for, and the message's entry before
// (`iFlagsBefore`) and after (`qer`).
struct Attempt {
  int64_t lOffset = 0;
  uint32_t iFlagsBefore = 0;
  packet::FailureKind kind = packet::FailureKind::kFailed;
  packet::FailureNotices notices;
  packet::queue_entry_rec qer{};
};

// The attempt `at` gave the message up. Given up, the message waits for
// the sysop, who learns of it by its notice: without the notice the
// message is not held, and the next run tries it, and the notice, again.
void GiveUp(const QuorpRun& run, RunQueue* pq, const Attempt& at,
            DispatchRec* pdr) {
  if (!AppendGiveUpNotice(run, at.qer, pdr->szTo)) {
    TakeBackNotices(pq, at.lOffset, at.iFlagsBefore, at.notices);
    if (KeepAttempt(pq, run.rm, at.lOffset)) {
      pdr->lNextDue = at.qer.next_due;
    }
    ReportQuietFailure(run.rm, run.iTimeout, *pdr);
    return;
  }
  (void)KeepAttempt(pq, run.rm, at.lOffset);  // it tells why it could not
  pdr->bGivenUp = true;
  // A message that only ever asked for a later try is held as quietly as
  // it waited: its notice and the log tell of it, cron mails nothing.
  const bool bOnlyDeferred = at.kind == packet::FailureKind::kDeferred &&
                             (at.iFlagsBefore & packet::kEntryNoticed) == 0;
  if (run.rm.bQuiet && bOnlyDeferred) {
    return;
  }
  char szLocal[kNetPathSize];
  FormNetPath(szLocal, Net, "LOCAL.NET");
  Report(run.rm,
         "\nError: gave up on the message for \"%s\" at offset %" PRId64
         " of %s after %u attempts since %s; it is held until "
         "'netpkt release'.\n",
         Shown(pdr->szTo, run.rm).c_str(), at.lOffset,
         Shown(szLocal, run.rm).c_str(), at.qer.attempts,
         platform::LocalIsoTimeAt(at.qer.first_attempt).c_str());
  ReportOutput(run.rm, *pdr);
}

// The attempt `at` leaves the message waiting: its first notice, if it
// calls for one, then the attempt kept, and the quiet line once.
void KeepWaiting(const QuorpRun& run, RunQueue* pq, const Attempt& at,
                 DispatchRec* pdr) {
  if (at.notices.first &&
      !AppendNotice(run, pdr->rc, pdr->szProgname, pdr->szTo)) {
    // The queue must not count a notice that nobody can read: the next
    // failure calls for it again.
    TakeBackNotices(pq, at.lOffset, at.iFlagsBefore, at.notices);
  }
  if (KeepAttempt(pq, run.rm, at.lOffset)) {
    pdr->lNextDue = at.qer.next_due;
  }
  // Quiet, a message tells its trouble once: at its first failure (a
  // deferral is none) and when it is given up. The log has every attempt.
  const bool bFirstNoRun =
      at.kind == packet::FailureKind::kNoRun && at.qer.attempts == 1;
  if (at.notices.first || bFirstNoRun) {
    ReportQuietFailure(run.rm, run.iTimeout, *pdr);
  }
}

}  // namespace

void Conclude(const QuorpRun& run, RunQueue* pq, platform::File& hFile,
              const packet::Entry& entry, DispatchRec* pdr) {
  const packet::queue_entry_rec* pBefore = EntryOf(*pq, entry.offset);
  pdr->bQueued = run.bQueueView;
  pdr->iAttempt = NextAttempt(*pq, entry.offset);
  Attempt at;
  at.lOffset = entry.offset;
  at.iFlagsBefore = pBefore != nullptr ? pBefore->flags : 0;
  if (pdr->outcome == Outcome::kHandled) {
    ForgetMessage(pq, run.rm, entry.offset);
    return;
  }
  if (pq->retrying == packet::Retrying::kNo || !FailureKindOf(*pdr, &at.kind) ||
      !RecordAttempt(pq, hFile, entry, at.kind, pdr->rc,
                     platform::RealTimeNow().seconds, &at.notices, &at.qer)) {
    ConcludeUncounted(run, pdr);
    return;
  }
  pdr->iAttempt = at.qer.attempts;
  if (at.kind == packet::FailureKind::kDeferred) {
    pdr->outcome = Outcome::kDeferred;
  }
  // Each notice goes out first, then the record that it went out: a run
  // killed in between repeats this one notice, and never loses it. Only a
  // try that the journal keeps is promised.
  if (at.notices.give_up) {
    GiveUp(run, pq, at, pdr);
  } else {
    KeepWaiting(run, pq, at, pdr);
  }
}
