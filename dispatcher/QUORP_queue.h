// The retry queue as one run of quorp sees it: the state file read under
// the run's lock, the turn of each pending message, what a dispatch that
// did not end handled leaves in it, and the one write at the run's end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/QUORP_report.h"
#include "packet/queue_journal.h"
#include "packet/queue_state.h"
#include "packet/retry_queue.h"
#include "packet/retry_schedule.h"
#include "packet/walk.h"
#include "platform/file.h"

// The queue of one run: the state as read, changed as the scan goes.
struct RunQueue {
  packet::Retrying retrying = packet::Retrying::kNo;
  packet::RetrySchedule rs;
  unsigned iMode = 0600;  // of the files the queue makes: that of LOCAL.NET
  packet::QueueState qs;
  std::string szNetDir;    // the network directory as opened, names appended
  std::string szShownDir;  // the same as the host writes it, for messages
  bool bMayWrite = true;   // false: a refused file still stands at the name
  // What the run learns reaches the journal, message by message; none
  // without retrying, or where the state cannot be written.
  std::optional<packet::QueueJournal> oJournal;
  bool bJournalTold = false;  // its failure was told once
  // Offsets whose entry the run found matching its message, or recorded,
  // in ascending order: the others are gone, marked or replaced.
  std::vector<int64_t> alConfirmed;
  int64_t lDigestAt = -1;  // the offset whose packet digest is at hand
  uint64_t iDigest = 0;
};

// Reads the state file of the network directory `szNetDir` (a path the
// platform opens, file names appended directly) into `pq`, with the
// journal that a killed run left, each entry found again where its message
// stands in `hFile` (LOCAL.NET); a refused file is told on one line,
// naming it with `svShownDir` (the host's form). Under retrying, a state
// that the journal or the host's compaction changed is written at once, so
// that this run's journal follows it: "ERROR: Can't write to PATH:
// REASON." when it cannot be, and the run then records nothing as it goes.
void OpenRunQueue(RunQueue* pq, const ReportMode& rm,
                  const std::string& szNetDir, std::string_view svShownDir,
                  platform::File& hFile);

// Under retrying: an edit of the profile at `szProfile` since the state was
// written makes every waiting message due at `lNow`.
void NoteProfile(RunQueue* pq, const std::string& szProfile, int64_t lNow);

// The turn of the pending mail `entry` of `hFile` (LOCAL.NET) at `lNow`,
// after the entry that counts for it (packet::CountingEntry); its digest
// is read from the file.
packet::Turn TurnOfMessage(RunQueue* pq, platform::File& hFile,
                           const packet::Entry& entry, int64_t lNow);

// The identity of the pending mail `entry` of `hFile` for its handler
// (packet::MessageIdOf: from its entry's first place, else where it stands)
// into `pszId`, and which attempt at it this is (1 for the first) into
// `piAttempt`. False, `pszId` empty, when its packet cannot be read for
// its digest.
bool IdentifyMessage(RunQueue* pq, platform::File& hFile,
                     const packet::Entry& entry, std::string* pszId,
                     uint32_t* piAttempt);

// The entry the message at `entry.offset` has, or null.
const packet::queue_entry_rec* EntryOf(const RunQueue& q, int64_t lOffset);

// Which attempt at the message at `lOffset` the next dispatch is: one more
// than its entry counts (1 without one), the count kept at its largest as
// packet::RecordFailure keeps it.
uint32_t NextAttempt(const RunQueue& q, int64_t lOffset);

// Records an attempt at the message `entry` of `hFile` that ended in `kind`
// with the handler's `rc` at `lNow`. Returns the notices it calls for and,
// in `pRecorded`, its entry afterwards. False (nothing recorded) when the
// packet cannot be read for its digest or the state is full.
bool RecordAttempt(RunQueue* pq, platform::File& hFile,
                   const packet::Entry& entry, packet::FailureKind kind, int rc,
                   int64_t lNow, packet::FailureNotices* pNotices,
                   packet::queue_entry_rec* pRecorded);

// The notices that RecordAttempt called for at `lOffset` could not be
// written: the entry is as if they had not been called for (see
// packet::TakeBackNotices); `iFlagsBefore` are its flags before it.
void TakeBackNotices(RunQueue* pq, int64_t lOffset, uint32_t iFlagsBefore,
                     const packet::FailureNotices& notices);

// Puts the entry at `lOffset`, as RecordAttempt (and TakeBackNotices)
// left it, into the journal, once the notices it called for are written:
// a run killed after this repeats none of them. False when it could not be
// written (told once a run, as "ERROR: Can't write to PATH: REASON."):
// then nothing may be promised of the message's next try.
bool KeepAttempt(RunQueue* pq, const ReportMode& rm, int64_t lOffset);

// The message at `lOffset` was handled and marked: its entry goes, and so
// into the journal.
void ForgetMessage(RunQueue* pq, const ReportMode& rm, int64_t lOffset);

// How a run ends, as the state keeps it: with `bPrune`, entries that the
// scan passed without confirming are dropped: those ahead of `lScannedTo`,
// or all of them when `bScanEnded` (the scan reached the end of the file).
struct RunEnd {
  bool bPrune = false;
  bool bScanEnded = false;
  int64_t lScannedTo = 0;
  int iStatus = 0;      // the run's exit status
  int64_t lMillis = 0;  // how long it ran
};

// Writes the state back once, under the run's lock, as `re` says the run
// ends; the journal goes with that. Prints "ERROR: Can't write to PATH:
// REASON." when it cannot, and then flushes the journal to the disk, which
// keeps what the run learnt for the next.
void SaveRunQueue(RunQueue* pq, const ReportMode& rm, const RunEnd& re);
