// The queue state's journal QUORPQ.JNL beside QUORPQ.DAT: what a run learns
// of a message (tried, noticed, given up, handled) is appended there, one
// record in one write, before the next message is dispatched, so that a run
// killed at any moment leaves it on the disk. Each record names the state
// file's generation it follows; the next write of the state file takes the
// records in and removes the journal. Under the run lock, as the state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "packet/queue_state.h"
#include "platform/file.h"

namespace packet {

inline constexpr char kQueueJournalFile[] = "QUORPQ.JNL";
inline constexpr char kQueueJournalMagic[4] = {'Q', 'R', 'P', 'J'};

// One record of the journal: the whole entry as it is after the change
// (kJournalPut), or the entry that goes (kJournalForget: its offset and
// digest), and FNV-1a 64 of the bytes ahead of `check`. Little-endian, no
// padding.
#pragma pack(push, 1)
struct queue_journal_rec {
  char magic[4];          // kQueueJournalMagic
  uint32_t kind;          // kJournalPut or kJournalForget
  uint64_t generation;    // of the state file that the record follows
  queue_entry_rec entry;  // as in QUORPQ.DAT
  uint64_t check;         // of the 80 bytes ahead
};
#pragma pack(pop)
static_assert(sizeof(queue_journal_rec) == 88);
static_assert(offsetof(queue_journal_rec, kind) == 4);
static_assert(offsetof(queue_journal_rec, generation) == 8);
static_assert(offsetof(queue_journal_rec, entry) == 16);
static_assert(offsetof(queue_journal_rec, check) == 80);

inline constexpr uint32_t kJournalPut = 1;
inline constexpr uint32_t kJournalForget = 2;

// The record that puts `entry` into the state of `generation`, or takes it
// out (kJournalForget). Pure.
queue_journal_rec JournalRecord(uint32_t kind, uint64_t generation,
                                const queue_entry_rec& entry);

// Applies to `state` the records of the journal bytes `bytes` that follow
// its generation, in order, up to the first record that is cut short or
// damaged (a torn tail, where a writer died). Records of other generations
// (a journal whose state was written since, which a run died before
// removing) are passed over. Returns the number of records applied. Pure.
size_t ApplyJournal(std::string_view bytes, QueueState* state);

// The journal of one run, made at its first record.
class QueueJournal {
 public:
  // The journal of the network directory `net_dir` (file names appended
  // directly), made with `mode` (less the umask) when missing.
  QueueJournal(std::string_view net_dir, unsigned mode);

  // Appends `record` in one write, the journal made first (CreateExclusive)
  // when it is not open yet: the journal read with the state was taken in
  // and removed by the state's next write, so a file still at the name is
  // in the way. False when the record is not wholly written, and from then
  // on: a record behind one cut short would never be read.
  [[nodiscard]] bool Append(const queue_journal_rec& record);

  // Why the last Append failed, for messages.
  const std::string& why() const { return why_; }

  // Flushes what was appended to the disk; true when nothing was.
  [[nodiscard]] bool Sync();

 private:
  std::string path_;
  unsigned mode_;
  platform::File file_;
  std::string why_;  // empty while every append went through
};

}  // namespace packet
