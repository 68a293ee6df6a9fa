// The journal's records, their replay onto the state, and the appends.
#include "packet/queue_journal.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "packet/digest.h"
#include "platform/checked_open.h"

namespace packet {
namespace {

uint64_t CheckOf(const queue_journal_rec& record) {
  return Fnv1a64Of(std::string_view(reinterpret_cast<const char*>(&record),
                                    offsetof(queue_journal_rec, check)));
}

// True when `record` is whole and as JournalRecord makes one.
bool IsWellFormed(const queue_journal_rec& record) {
  return std::memcmp(record.magic, kQueueJournalMagic, sizeof record.magic) ==
             0 &&
         (record.kind == kJournalPut || record.kind == kJournalForget) &&
         record.check == CheckOf(record) && record.entry.offset >= 0 &&
         EntryFormFault(record.entry) == nullptr;
}

// The entry at its offset, whatever stood there; none when the state is
// full.
void Put(const queue_entry_rec& entry, QueueState* state) {
  if (queue_entry_rec* slot = EntryFor(*state, entry.offset, entry.digest)) {
    *slot = entry;
  }
}

void Forget(const queue_entry_rec& entry, QueueState* state) {
  if (CountingEntry(*state, entry.offset, entry.digest) != nullptr) {
    (void)RemoveEntry(*state, entry.offset);  // found just above
  }
}

}  // namespace

queue_journal_rec JournalRecord(uint32_t kind, uint64_t generation,
                                const queue_entry_rec& entry) {
  queue_journal_rec record{};
  std::memcpy(record.magic, kQueueJournalMagic, sizeof record.magic);
  record.kind = kind;
  record.generation = generation;
  record.entry = entry;
  record.check = CheckOf(record);
  return record;
}

size_t ApplyJournal(std::string_view bytes, QueueState* state) {
  size_t applied = 0;
  for (size_t at = 0; bytes.size() - at >= sizeof(queue_journal_rec);
       at += sizeof(queue_journal_rec)) {
    queue_journal_rec record;
    std::memcpy(&record, bytes.data() + at, sizeof record);
    if (!IsWellFormed(record)) {
      break;  // torn or damaged: nothing behind it can be trusted in order
    }
    if (record.generation != state->generation) {
      continue;
    }
    if (record.kind == kJournalPut) {
      Put(record.entry, state);
    } else {
      Forget(record.entry, state);
    }
    ++applied;
  }
  return applied;
}

QueueJournal::QueueJournal(std::string_view net_dir, unsigned mode)
    : path_(std::string(net_dir) + kQueueJournalFile), mode_(mode) {}

bool QueueJournal::Append(const queue_journal_rec& record) {
  if (!why_.empty()) {
    return false;
  }
  if (!file_.is_open()) {
    // A run's journal is its own from its first record on: one found at
    // the name was taken in when the state was read, and removed, so
    // anything there now (a link, a file that could not be removed) is in
    // the way, and is never written through.
    platform::CheckedFile made = platform::CreateExclusive(path_, mode_);
    if (made.check != platform::OpenCheck::kOk) {
      why_ = platform::DescribeCheck(made);
      return false;
    }
    file_ = std::move(made.file);
  }
  const int64_t written = file_.Write(&record, sizeof record);
  if (written == static_cast<int64_t>(sizeof record)) {
    return true;
  }
  why_ =
      written < 0 ? std::strerror(errno) : "only part of a record was written";
  return false;
}

bool QueueJournal::Sync() { return !file_.is_open() || file_.SyncData(); }

}  // namespace packet
