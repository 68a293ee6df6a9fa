// The state file's bytes and their checks, and the entries of a state.
// A state file is taken only when every byte of it is as a run writes it.
#include "packet/queue_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "packet/digest.h"
#include "platform/checked_open.h"
#include "platform/dos_path.h"
#include "platform/file_util.h"
#include "platform/rename.h"

namespace packet {
namespace {

// The element comes first and the sought offset second, the order in which std::lower_bound calls
// its comparison.
bool ByOffset(const queue_entry_rec& entry, int64_t offset) {
  return entry.offset < offset;
}

// The first entry at or behind `offset`, or end(). The binary search works only while the entries
// ascend by offset, so code that adds or moves entries must keep that order. With entries at 0 and
// 96, asking for 50 gives the one at 96, which is also where a new 50 is inserted.
std::vector<queue_entry_rec>::iterator LowerBound(QueueState& state,
                                                  int64_t offset) {
  return std::lower_bound(state.entries.begin(), state.entries.end(), offset,
                          ByOffset);
}

// What is wrong with the entry `entry` behind one at `previous` (or -1).
const char* EntryFault(const queue_entry_rec& entry, int64_t previous) {
  // An equal offset is refused as well: behind 96, another 96 fails and 97 passes.
  if (entry.offset < 0 || entry.offset <= previous) {
    return "entries out of order";
  }
  return EntryFormFault(entry);
}

// The layout of one version of the file.
struct Layout {
  size_t header_size;
  size_t entry_size;
};

// What is wrong with the header fields behind those of version 1.
const char* LastRunFault(const queue_state_header_rec& header) {
  // Without a recorded run its duration and status must be 0 too. A version 1 file has generation
  // 0 and would fail here, so the caller asks only for version 2.
  if (header.generation == 0 || header.reserved2 != 0 ||
      header.last_run_ended < 0 || header.last_run_millis < 0 ||
      (header.last_run_ended == 0 &&
       (header.last_run_millis != 0 || header.last_run_status != 0))) {
    return "damaged: a header of unknown form";
  }
  return nullptr;
}

// The entries of a file of `layout`, in today's record.
std::vector<queue_entry_rec> EntriesOf(std::string_view bytes,
                                       const Layout& layout, uint32_t count) {
  // The records start all zero, so the field that the shorter version 1 copy does not reach is 0
  // until it is filled from the offset below.
  std::vector<queue_entry_rec> entries(count);
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(&entries[i],
                bytes.data() + layout.header_size + i * layout.entry_size,
                layout.entry_size);
    if (layout.entry_size == kQueueEntrySize1) {
      entries[i].first_offset = entries[i].offset;
    }
  }
  return entries;
}

}  // namespace

std::string MessageIdOf(uint64_t digest, int64_t first_offset) {
  // The longest result is 16 digits, a hyphen, 16 digits and the final NUL, 34 bytes in all.
  // Digest 0xab first seen at 200 gives "00000000000000ab-c8".
  char id[40];
  (void)std::snprintf(
      id, sizeof id, "%016llx-%llx", static_cast<unsigned long long>(digest),
      static_cast<unsigned long long>(first_offset < 0 ? 0 : first_offset));
  return id;
}

const char* EntryFormFault(const queue_entry_rec& entry) {
  // Given up is a reason for being held, so that flag without kEntryHeld is refused.
  if ((entry.flags & ~kEntryFlags) != 0 ||
      ((entry.flags & kEntryGivenUp) != 0 && (entry.flags & kEntryHeld) == 0) ||
      entry.reserved != 0 || entry.first_offset < 0) {
    return "an entry of unknown form";
  }
  if (entry.first_attempt < 0 || entry.last_attempt < 0 || entry.next_due < 0) {
    return "an entry with a time before 1970";
  }
  return nullptr;
}

queue_entry_rec* FindEntry(QueueState& state, int64_t offset) {
  const auto it = LowerBound(state, offset);
  return it != state.entries.end() && it->offset == offset ? &*it : nullptr;
}

const queue_entry_rec* FindEntry(const QueueState& state, int64_t offset) {
  // Casting the const away is sound because the other overload only searches and writes nothing.
  return FindEntry(const_cast<QueueState&>(state), offset);
}

const queue_entry_rec* CountingEntry(const QueueState& state, int64_t offset,
                                     uint64_t digest) {
  const queue_entry_rec* entry = FindEntry(state, offset);
  return entry != nullptr && entry->digest == digest ? entry : nullptr;
}

queue_entry_rec* CountingEntry(QueueState& state, int64_t offset,
                               uint64_t digest) {
  // The cast to const picks the overload above; without it this function would call itself
  // forever.
  return const_cast<queue_entry_rec*>(
      CountingEntry(static_cast<const QueueState&>(state), offset, digest));
}

// The returned pointer points into the vector, so it holds only until entries are next inserted or
// removed.
queue_entry_rec* EntryFor(QueueState& state, int64_t offset, uint64_t digest) {
  if (queue_entry_rec* counting = CountingEntry(state, offset, digest)) {
    return counting;
  }
  auto it = LowerBound(state, offset);
  if (it == state.entries.end() || it->offset != offset) {
    // The limit matters only for an insertion: a full state can still hand an existing offset to
    // another message.
    if (state.entries.size() >= kMaxQueueEntries) {
      return nullptr;
    }
    it = state.entries.insert(it, queue_entry_rec{});
  }
  *it = queue_entry_rec{};
  it->offset = offset;
  it->first_offset = offset;
  it->digest = digest;
  return &*it;
}

bool RemoveEntry(QueueState& state, int64_t offset) {
  const auto it = LowerBound(state, offset);
  if (it == state.entries.end() || it->offset != offset) {
    return false;
  }
  state.entries.erase(it);
  return true;
}

std::optional<LastRun> LastRunOf(const QueueState& state) {
  if (state.last_run.ended <= 0) {
    return std::nullopt;
  }
  return state.last_run;
}

void SetLastRun(QueueState* state, int64_t ended, int64_t millis,
                int32_t status) {
  // An end time of 0 means that no run was recorded, so the clamp to 1 keeps a run visible to
  // LastRunOf even with a bad clock.
  state->last_run.ended = std::max<int64_t>(ended, 1);
  state->last_run.millis = std::max<int64_t>(millis, 0);
  state->last_run.status = status;
}

std::string EncodeQueueState(const QueueState& state) {
  // Starting from zero keeps the reserved fields 0, as DecodeQueueState demands.
  queue_state_header_rec header{};
  std::memcpy(header.magic, kQueueStateMagic, sizeof header.magic);
  header.version = kQueueStateVersion;
  header.entry_size = sizeof(queue_entry_rec);
  header.count = static_cast<uint32_t>(
      std::min<size_t>(state.entries.size(), kMaxQueueEntries));
  header.flags = state.profile_known ? kStateProfileKnown : 0;
  header.profile_digest = state.profile_known ? state.profile_digest : 0;
  // Written as it stands: a state of generation 0 gives bytes that DecodeQueueState refuses, so
  // the number must be raised before encoding.
  header.generation = state.generation;
  if (const std::optional<LastRun> run = LastRunOf(state)) {
    header.last_run_ended = run->ended;
    header.last_run_millis = run->millis;
    header.last_run_status = run->status;
  }
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  if (header.count > 0) {
    bytes.append(reinterpret_cast<const char*>(state.entries.data()),
                 size_t{header.count} * sizeof(queue_entry_rec));
  }
  const uint64_t check = Fnv1a64Of(bytes);
  bytes.append(reinterpret_cast<const char*>(&check), sizeof check);
  return bytes;
}

std::string DecodeQueueState(std::string_view bytes, QueueState* state) {
  queue_state_header_rec header{};
  // 40 bytes, the smallest version 1 file. Passing this makes the 32-byte copy below and the later
  // subtraction of the trailer size valid.
  if (bytes.size() < kQueueStateHeaderSize1 + kQueueStateTrailerSize) {
    return "damaged: cut short";
  }
  // Both versions share these first 32 bytes, enough to learn which layout the rest has.
  std::memcpy(&header, bytes.data(), kQueueStateHeaderSize1);
  if (std::memcmp(header.magic, kQueueStateMagic, sizeof header.magic) != 0) {
    return "damaged: not a queue state file";
  }
  Layout layout{sizeof header, sizeof(queue_entry_rec)};
  if (header.version == kQueueStateVersion1) {
    layout = {kQueueStateHeaderSize1, kQueueEntrySize1};
  } else if (header.version != kQueueStateVersion) {
    return "of unknown version " + std::to_string(header.version);
  }
  // The count is bounded before it is multiplied, and the size must match exactly. Two entries
  // need 64 + 2 * 64 + 8 = 200 bytes in version 2 and 32 + 2 * 56 + 8 = 152 in version 1.
  if (header.entry_size != layout.entry_size ||
      header.count > kMaxQueueEntries ||
      bytes.size() != layout.header_size +
                          size_t{header.count} * layout.entry_size +
                          kQueueStateTrailerSize) {
    return "damaged: cut short or of the wrong size";
  }
  const size_t body = bytes.size() - kQueueStateTrailerSize;
  uint64_t check;
  std::memcpy(&check, bytes.data() + body, sizeof check);
  if (check != Fnv1a64Of(bytes.substr(0, body))) {
    return "damaged: bad checksum";
  }
  // Now that the size is known to fit, the whole header is copied. For version 1 this is again 32
  // bytes, and the generation and last run stay 0.
  std::memcpy(&header, bytes.data(), layout.header_size);
  if ((header.flags & ~kStateProfileKnown) != 0 || header.reserved != 0 ||
      ((header.flags & kStateProfileKnown) == 0 &&
       header.profile_digest != 0)) {
    return "damaged: a header of unknown form";
  }
  if (header.version == kQueueStateVersion) {
    if (const char* fault = LastRunFault(header)) {
      return fault;
    }
  }
  std::vector<queue_entry_rec> entries = EntriesOf(bytes, layout, header.count);
  // One below the lowest valid offset, so that a first entry at 0 passes.
  int64_t previous = -1;
  for (const queue_entry_rec& entry : entries) {
    if (const char* fault = EntryFault(entry, previous)) {
      return std::string("damaged: ") + fault;
    }
    previous = entry.offset;
  }
  // Nothing above writes to `state`; it changes only once every check has passed.
  state->profile_known = (header.flags & kStateProfileKnown) != 0;
  state->profile_digest = header.profile_digest;
  state->generation = header.generation;
  state->last_run = {header.last_run_ended, header.last_run_millis,
                     header.last_run_status};
  state->entries = std::move(entries);
  return "";
}

bool DigestPacket(platform::File& file, int64_t offset, uint64_t size,
                  uint64_t* digest) {
  Fnv1a64 fnv;
  // On failure `*digest` is not written, so a caller's old value survives.
  if (!AddFileBytes(file, offset, size, &fnv)) {
    return false;
  }
  *digest = fnv.value();
  return true;
}

bool AddFileBytes(platform::File& file, int64_t offset, uint64_t size,
                  Fnv1a64* digest) {
  char buf[65536];
  uint64_t done = 0;
  while (done < size) {
    // Tested before the addition below, so that `offset + done` cannot overflow int64_t. A size of
    // 0 never enters the loop and succeeds at any offset.
    if (offset < 0 ||
        done > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() -
                                     offset)) {
      return false;
    }
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(size - done, sizeof buf));
    const int64_t got =
        file.ReadAt(buf, want, offset + static_cast<int64_t>(done));
    // A short read counts as a failure, like an error. The pieces already added stay in `digest`,
    // which is then of no use to the caller.
    if (got != static_cast<int64_t>(want)) {
      return false;
    }
    digest->Add(buf, want);
    done += want;
  }
  return true;
}

}  // namespace packet
