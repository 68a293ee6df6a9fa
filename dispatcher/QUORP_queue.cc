// The run's queue over the packet module's state file and rules.
#include "dispatcher/QUORP_queue.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "packet/queue_file.h"
#include "packet/queue_match.h"
#include "platform/checked_open.h"
#include "platform/clock.h"

namespace {

// The digest of the pending mail `entry` of `hFile`, read once per message.
bool DigestOf(RunQueue* pq, platform::File& hFile, const packet::Entry& entry,
              uint64_t* piDigest) {
  if (pq->lDigestAt != entry.offset) {
    const std::optional<uint64_t> oDigest =
        packet::PendingMailDigest(hFile, entry);
    if (!oDigest) {
      return false;
    }
    pq->iDigest = *oDigest;
    pq->lDigestAt = entry.offset;
  }
  *piDigest = pq->iDigest;
  return true;
}

// Keeps the list ascending and free of duplicates, which the binary searches in EntryOf and
// SaveRunQueue rely on. Rising offsets are simply appended; with {100, 300}, 200 goes in between
// and a second 300 changes nothing.
void Confirm(RunQueue* pq, int64_t lOffset) {
  if (pq->alConfirmed.empty() || pq->alConfirmed.back() < lOffset) {
    pq->alConfirmed.push_back(lOffset);
  } else if (!std::binary_search(pq->alConfirmed.begin(), pq->alConfirmed.end(),
                                 lOffset)) {
    pq->alConfirmed.insert(std::lower_bound(pq->alConfirmed.begin(),
                                            pq->alConfirmed.end(), lOffset),
                           lOffset);
  }
}

// The digest of the whole file at `szPath`, or false when it cannot be read.
bool DigestFile(const std::string& szPath, uint64_t* piDigest) {
  platform::CheckedFile in = platform::OpenChecked(
      szPath, platform::Access::kReadOnly, platform::Missing::kFail);
  if (in.check != platform::OpenCheck::kOk) {
    return false;
  }
  const int64_t lLength = in.file.Length();
  // A negative length counts as a failure here, before the cast could turn it into a huge size.
  return lLength >= 0 &&
         packet::DigestPacket(in.file, 0, static_cast<uint64_t>(lLength),
                              piDigest);
}

// Tells "ERROR: Can't write to PATH: REASON." of the file `szFile` of the
// network directory.
void ReportCannotWrite(const RunQueue& q, const ReportMode& rm,
                       const char* szFile, const char* szWhy) {
  Report(rm, "\nERROR: Can't write to %s%s: %s.\n", q.szShownDir.c_str(),
         szFile, szWhy);
}

// Appends `record` to the run's journal; its first failure is told.
bool Journal(RunQueue* pq, const ReportMode& rm,
             const packet::queue_journal_rec& record) {
  if (!pq->oJournal) {
    return false;
  }
  if (pq->oJournal->Append(record)) {
    return true;
  }
  if (!pq->bJournalTold) {
    pq->bJournalTold = true;
    ReportCannotWrite(*pq, rm, packet::kQueueJournalFile,
                      pq->oJournal->why().c_str());
  }
  return false;
}

}  // namespace

void OpenRunQueue(RunQueue* pq, const ReportMode& rm,
                  const std::string& szNetDir, std::string_view svShownDir,
                  platform::File& hFile) {
  pq->szNetDir = szNetDir;
  pq->szShownDir = svShownDir;
  const packet::StateLoad load = packet::LoadQueueState(szNetDir, &pq->qs);
  // Where the host compacted LOCAL.NET, each message's state follows it. A
  // file that cannot be read leaves the state as it was: the scan says why.
  const int iMoved = packet::RefindEntries(&pq->qs, hFile);
  pq->bMayWrite = load.result != packet::StateLoad::Result::kRefused;
  const std::string szLine = packet::DescribeStateLoad(svShownDir, load);
  if (!szLine.empty()) {
    Report(rm, "%s", szLine.c_str());
  }
  if (pq->retrying == packet::Retrying::kNo || !pq->bMayWrite) {
    return;
  }
  // The journal's records name the offsets of this state: one where
  // messages moved, or that still waits for a killed run's records, is
  // written first.
  if ((load.journal || iMoved > 0) &&
      !packet::SaveQueueState(szNetDir, &pq->qs, pq->iMode)) {
    ReportCannotWrite(*pq, rm, packet::kQueueStateFile, std::strerror(errno));
    return;
  }
  pq->oJournal.emplace(szNetDir, pq->iMode);
}

void NoteProfile(RunQueue* pq, const std::string& szProfile, int64_t lNow) {
  uint64_t iDigest = 0;
  if (pq->retrying == packet::Retrying::kNo || szProfile.empty() ||
      !DigestFile(szProfile, &iDigest)) {
    return;
  }
  // With no digest known yet there is nothing to compare, so the first run under retrying only
  // notes the profile and leaves the waits alone.
  if (pq->qs.profile_known && pq->qs.profile_digest != iDigest) {
    packet::MakeWaitingDue(&pq->qs, lNow);
  }
  pq->qs.profile_known = true;
  pq->qs.profile_digest = iDigest;
}

packet::Turn TurnOfMessage(RunQueue* pq, platform::File& hFile,
                           const packet::Entry& entry, int64_t lNow) {
  uint64_t iDigest = 0;
  const packet::queue_entry_rec* pqer =
      packet::FindEntry(pq->qs, entry.offset) != nullptr &&
              DigestOf(pq, hFile, entry, &iDigest)
          ? packet::CountingEntry(pq->qs, entry.offset, iDigest)
          : nullptr;
  if (pqer == nullptr) {
    return packet::Turn::kDispatch;  // new, or another message took the offset
  }
  Confirm(pq, entry.offset);
  return packet::TurnOf(pqer, pq->retrying, lNow, pq->rs.max);
}

bool IdentifyMessage(RunQueue* pq, platform::File& hFile,
                     const packet::Entry& entry, std::string* pszId,
                     uint32_t* piAttempt) {
  const packet::queue_entry_rec* pqer = EntryOf(*pq, entry.offset);
  *piAttempt = NextAttempt(*pq, entry.offset);
  uint64_t iDigest = 0;
  if (!DigestOf(pq, hFile, entry, &iDigest)) {
    pszId->clear();
    return false;
  }
  *pszId = packet::MessageIdOf(
      iDigest, pqer != nullptr ? pqer->first_offset : entry.offset);
  return true;
}

const packet::queue_entry_rec* EntryOf(const RunQueue& q, int64_t lOffset) {
  const packet::queue_entry_rec* pqer = packet::FindEntry(q.qs, lOffset);
  // An entry merely found at the offset may belong to an earlier message there, so it counts only
  // once confirmed.
  return pqer != nullptr && std::binary_search(q.alConfirmed.begin(),
                                               q.alConfirmed.end(), lOffset)
             ? pqer
             : nullptr;
}

uint32_t NextAttempt(const RunQueue& q, int64_t lOffset) {
  const packet::queue_entry_rec* pqer = EntryOf(q, lOffset);
  const uint32_t iMade = pqer != nullptr ? pqer->attempts : 0;
  return iMade < std::numeric_limits<uint32_t>::max() ? iMade + 1 : iMade;
}

bool RecordAttempt(RunQueue* pq, platform::File& hFile,
                   const packet::Entry& entry, packet::FailureKind kind, int rc,
                   int64_t lNow, packet::FailureNotices* pNotices,
                   packet::queue_entry_rec* pRecorded) {
  uint64_t iDigest = 0;
  if (!DigestOf(pq, hFile, entry, &iDigest)) {
    return false;
  }
  packet::queue_entry_rec* pqer =
      packet::EntryFor(pq->qs, entry.offset, iDigest);
  if (pqer == nullptr) {
    return false;
  }
  *pNotices = packet::RecordFailure(pqer, pq->rs, kind, rc, lNow);
  *pRecorded = *pqer;
  // From here EntryOf finds the new entry, and pruning spares it.
  Confirm(pq, entry.offset);
  return true;
}

void TakeBackNotices(RunQueue* pq, int64_t lOffset, uint32_t iFlagsBefore,
                     const packet::FailureNotices& notices) {
  packet::queue_entry_rec* pqer = packet::FindEntry(pq->qs, lOffset);
  if (pqer != nullptr) {
    packet::TakeBackNotices(pqer, iFlagsBefore, notices);
  }
}

bool KeepAttempt(RunQueue* pq, const ReportMode& rm, int64_t lOffset) {
  const packet::queue_entry_rec* pqer = packet::FindEntry(pq->qs, lOffset);
  return pqer != nullptr &&
         Journal(pq, rm,
                 packet::JournalRecord(packet::kJournalPut, pq->qs.generation,
                                       *pqer));
}

void ForgetMessage(RunQueue* pq, const ReportMode& rm, int64_t lOffset) {
  const packet::queue_entry_rec* pqer = packet::FindEntry(pq->qs, lOffset);
  if (pqer == nullptr) {
    return;  // nothing to forget
  }
  const packet::queue_entry_rec qer = *pqer;
  (void)packet::RemoveEntry(pq->qs, lOffset);  // found just above
  // Not kept, its entry stays with its marked packet, and the run's end
  // drops it: nothing depends on the record.
  (void)Journal(
      pq, rm,
      packet::JournalRecord(packet::kJournalForget, pq->qs.generation, qer));
}

void SaveRunQueue(RunQueue* pq, const ReportMode& rm, const RunEnd& re) {
  if (re.bPrune) {
    std::erase_if(pq->qs.entries, [&](const packet::queue_entry_rec& e) {
      return (re.bScanEnded || e.offset < re.lScannedTo) &&
             !std::binary_search(pq->alConfirmed.begin(), pq->alConfirmed.end(),
                                 e.offset);
    });
  }
  if (!pq->bMayWrite) {
    return;  // a refused file still stands at the name
  }
  // Every run leaves its end in the state, for the sysop who asks how the
  // last one went, even when its messages changed nothing.
  packet::SetLastRun(&pq->qs, platform::RealTimeNow().seconds, re.lMillis,
                     re.iStatus);
  const char* szFailed = packet::kQueueStateFile;
  if (!packet::SaveQueueState(pq->szNetDir, &pq->qs, pq->iMode, &szFailed)) {
    ReportCannotWrite(*pq, rm, szFailed, std::strerror(errno));
    if (pq->oJournal && !pq->oJournal->Sync()) {
      ReportCannotWrite(*pq, rm, packet::kQueueJournalFile,
                        std::strerror(errno));
    }
  }
}
