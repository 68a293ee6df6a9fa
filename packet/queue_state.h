// quorp's memory of a network's pending mail: the state file QUORPQ.DAT in
// the network directory, a header record, one entry record per message that
// was tried or held, and a digest of all bytes before it. Little-endian, no
// padding. It is read whole or refused, and replaced whole, under the run
// lock; the host never reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "include/host_records.h"
#include "packet/digest.h"
#include "platform/file.h"

namespace packet {

// The state file, the name its replacement is written under, and the names
// a refused one is set aside as (QUORPQ.BAD, then QUORPQ.B01 to .B99).
inline constexpr char kQueueStateFile[] = "QUORPQ.DAT";
inline constexpr char kQueueStateNewFile[] = "QUORPQ.NEW";
inline constexpr char kQueueStateAsideFile[] = "QUORPQ.BAD";

inline constexpr char kQueueStateMagic[8] = {'Q', 'R', 'P', 'Q',
                                             'U', 'E', 'U', 'E'};
// Version 2 keeps the last run and each message's first place; a file of
// version 1 is still read, and written back as version 2.
inline constexpr uint16_t kQueueStateVersion = 2;
inline constexpr uint16_t kQueueStateVersion1 = 1;
// Entries a state file may hold: far beyond the pending mail of any host,
// and it bounds what a read takes (64 MiB).
inline constexpr uint32_t kMaxQueueEntries = uint32_t{1} << 20;

// The file begins with this header. `profile_digest` is the digest of
// TELV.INI's bytes when the state was written (kStateProfileKnown), so a
// run can tell that the sysop edited it since. `generation` grows by one
// with every file written, so that a journal can name the state it follows.
// The last run that wrote the state: when it ended (0: no run wrote it), how
// long it took and its exit status.
#pragma pack(push, 1)
struct queue_state_header_rec {
  char magic[8];            // kQueueStateMagic
  uint16_t version;         // kQueueStateVersion
  uint16_t entry_size;      // sizeof(queue_entry_rec)
  uint32_t count;           // entry records behind the header
  uint64_t profile_digest;  // 0 unless kStateProfileKnown
  uint32_t flags;           // kStateProfileKnown
  uint32_t reserved;        // 0
  uint64_t generation;      // of this file, from 1 on
  int64_t last_run_ended;   // calendar seconds; 0: none
  int64_t last_run_millis;  // the run's duration, 0 without a run
  int32_t last_run_status;  // its exit status, 0 without a run
  uint32_t reserved2;       // 0
};
#pragma pack(pop)
static_assert(sizeof(queue_state_header_rec) == 64);
static_assert(offsetof(queue_state_header_rec, version) == 8);
static_assert(offsetof(queue_state_header_rec, entry_size) == 10);
static_assert(offsetof(queue_state_header_rec, count) == 12);
static_assert(offsetof(queue_state_header_rec, profile_digest) == 16);
static_assert(offsetof(queue_state_header_rec, flags) == 24);
static_assert(offsetof(queue_state_header_rec, reserved) == 28);
static_assert(offsetof(queue_state_header_rec, generation) == 32);
static_assert(offsetof(queue_state_header_rec, last_run_ended) == 40);
static_assert(offsetof(queue_state_header_rec, last_run_millis) == 48);
static_assert(offsetof(queue_state_header_rec, last_run_status) == 56);
static_assert(offsetof(queue_state_header_rec, reserved2) == 60);

inline constexpr uint32_t kStateProfileKnown = 1;

// One message of LOCAL.NET: the packet at `offset` whose header, list and
// text have the digest `digest` (FNV-1a 64). `first_offset` is where it
// stood when it was first tried, which stays when the host compacts
// LOCAL.NET and the message moves. Times are seconds of the calendar clock
// (Unix time), 0 where there is none yet. Entries follow one another by
// ascending offset, each offset once.
#pragma pack(push, 1)
struct queue_entry_rec {
  int64_t offset;         // of the packet's header in LOCAL.NET
  uint64_t digest;        // of the packet's bytes, header included
  int64_t first_attempt;  // the first dispatch that did not end handled
  int64_t last_attempt;   // the latest one
  int64_t next_due;       // not dispatched by a run before this time
  uint32_t attempts;      // dispatches that did not end handled
  uint32_t flags;         // kEntry*
  int32_t last_status;    // the handler's status at the last attempt
  uint32_t reserved;      // 0
  int64_t first_offset;   // its offset when its entry was made
};
#pragma pack(pop)
static_assert(sizeof(queue_entry_rec) == 64);
static_assert(offsetof(queue_entry_rec, digest) == 8);
static_assert(offsetof(queue_entry_rec, first_attempt) == 16);
static_assert(offsetof(queue_entry_rec, last_attempt) == 24);
static_assert(offsetof(queue_entry_rec, next_due) == 32);
static_assert(offsetof(queue_entry_rec, attempts) == 40);
static_assert(offsetof(queue_entry_rec, flags) == 44);
static_assert(offsetof(queue_entry_rec, last_status) == 48);
static_assert(offsetof(queue_entry_rec, reserved) == 52);
static_assert(offsetof(queue_entry_rec, first_offset) == 56);

// Version 1 of the file: a 32-byte header (the fields of the one above up
// to `reserved`) and entries of 56 bytes (up to `reserved`), read into
// today's records with no last run, generation 0, and each message's first
// place its offset.
inline constexpr size_t kQueueStateHeaderSize1 = 32;
inline constexpr size_t kQueueEntrySize1 = 56;

inline constexpr uint32_t kEntryHeld = 1;     // no run dispatches it
inline constexpr uint32_t kEntryGivenUp = 2;  // held by the give-up rule
inline constexpr uint32_t kEntryNoticed = 4;  // its first notice is written
inline constexpr uint32_t kEntryFlags =
    kEntryHeld | kEntryGivenUp | kEntryNoticed;

// Behind the last entry: FNV-1a 64 of every byte before it.
inline constexpr size_t kQueueStateTrailerSize = 8;

// How the last run that wrote the state ended.
struct LastRun {
  int64_t ended = 0;   // calendar seconds, from 1 on
  int64_t millis = 0;  // how long it ran
  int32_t status = 0;  // its exit status
};

// The state as a run holds it.
struct QueueState {
  bool profile_known = false;
  uint64_t profile_digest = 0;
  uint64_t generation = 0;  // of the file read; 0: none, or of version 1
  LastRun last_run;         // ended 0: no run wrote the state yet
  std::vector<queue_entry_rec> entries;  // by ascending offset
};

// The last run that wrote `state`, or nullopt when none did.
std::optional<LastRun> LastRunOf(const QueueState& state);

// Records in `state` the run that is about to write it: ended at `ended`
// (seconds of the calendar clock, taken as 1 when the clock gives less),
// after `millis`, with exit status `status`.
void SetLastRun(QueueState* state, int64_t ended, int64_t millis,
                int32_t status);

// The identity that a handler is given for the message whose packet has
// `digest` and that stood at `first_offset` when it was first tried (or
// stands there now, where no queue keeps it): the same for every attempt,
// also after the host compacts LOCAL.NET, and another for every other
// packet or place. 16 lower-case hex digits, a hyphen, then the offset in
// hex: plain ASCII that the left part of a Message-ID may hold. Pure.
std::string MessageIdOf(uint64_t digest, int64_t first_offset);

// What is wrong with the form of `entry` (its flags, its times, fields
// that must be 0), or null when nothing is.
const char* EntryFormFault(const queue_entry_rec& entry);

// The entry at `offset`, or null.
queue_entry_rec* FindEntry(QueueState& state, int64_t offset);
const queue_entry_rec* FindEntry(const QueueState& state, int64_t offset);

// The entry of `state` that counts for the pending mail at `offset` whose
// packet has `digest`: the one at that offset when its digest is the
// packet's, else null (another message took the offset). The one rule of
// which entry counts; an entry whose message moved is found again first
// (RefindEntries).
const queue_entry_rec* CountingEntry(const QueueState& state, int64_t offset,
                                     uint64_t digest);
queue_entry_rec* CountingEntry(QueueState& state, int64_t offset,
                               uint64_t digest);

// The entry of the message at `offset` with `digest`: the one that counts, else
// a new one in its place (another message took the offset), all zero but
// offset, first offset and digest. Null when the state is full.
queue_entry_rec* EntryFor(QueueState& state, int64_t offset, uint64_t digest);

// Takes the entry at `offset` away. False when there is none.
bool RemoveEntry(QueueState& state, int64_t offset);

// The bytes of a state file holding `state`. Pure.
std::string EncodeQueueState(const QueueState& state);

// Reads the bytes of a whole state file into `state`. Returns "" when they
// are a state file, exactly as EncodeQueueState writes one or as version 1
// wrote one; else what is wrong with them ("bad checksum", "of unknown
// version 3", ...), and `state` is left alone: nothing of a refused file is
// ever taken. Pure.
std::string DecodeQueueState(std::string_view bytes, QueueState* state);

// The digest of the `size` bytes at `offset` of `file` (a packet), read in
// pieces. False when they cannot all be read.
[[nodiscard]] bool DigestPacket(platform::File& file, int64_t offset,
                                uint64_t size, uint64_t* digest);

// Adds the `size` bytes at `offset` of `file` to `digest`, read in pieces.
// False when they cannot all be read.
[[nodiscard]] bool AddFileBytes(platform::File& file, int64_t offset,
                                uint64_t size, Fnv1a64* digest);

}  // namespace packet
