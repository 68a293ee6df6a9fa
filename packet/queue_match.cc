// Which entry of the queue state belongs to which packet of LOCAL.NET.
#include "packet/queue_match.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

namespace packet {
namespace {

// True when the packet that starts at `entry.offset` of `file` (`length`
// bytes long) has the entry's digest, or had it before it was marked
// processed: a message handled in place keeps its entry until the run
// drops it, and an equal message elsewhere must not take it. The offset
// need not start a packet any more: a header read there may declare any
// size, so it is held against the file's length before anything more is
// read.
bool HoldsItsPacket(platform::File& file, int64_t length,
                    const queue_entry_rec& entry) {
  net_header_rec header;
  if (file.ReadAt(&header, sizeof header, entry.offset) !=
      static_cast<int64_t>(sizeof header)) {
    return false;
  }
  const uint64_t size = PacketSize(header);
  if (static_cast<uint64_t>(entry.offset) + size >
      static_cast<uint64_t>(length)) {
    return false;
  }
  if (header.main_type == kMainTypeProcessed) {
    header.main_type = kMainTypeNameMail;  // as it was before the mark
  }
  Fnv1a64 digest;
  digest.Add(&header, sizeof header);
  return AddFileBytes(file, entry.offset + static_cast<int64_t>(sizeof header),
                      size - sizeof header, &digest) &&
         digest.value() == entry.digest;
}

// The entries that lost their packet, by digest, each digest's in offset
// order, and how many of each digest's are taken so far.
class Orphans {
 public:
  void Add(uint64_t digest, size_t index) {
    by_digest_[digest].push_back(index);
  }
  bool empty() const { return by_digest_.empty(); }

  // The next entry of `digest` not taken yet, taken now; nullopt: none.
  std::optional<size_t> Take(uint64_t digest) {
    const auto it = by_digest_.find(digest);
    if (it == by_digest_.end()) {
      return std::nullopt;
    }
    size_t& taken = taken_[digest];
    if (taken >= it->second.size()) {
      return std::nullopt;
    }
    return it->second[taken++];
  }

 private:
  std::unordered_map<uint64_t, std::vector<size_t>> by_digest_;
  std::unordered_map<uint64_t, size_t> taken_;
};

// The moves of orphans to the packets that are theirs: (entry, offset).
using Moves = std::vector<std::pair<size_t, int64_t>>;

// Walks `file` and pairs each packet of pending mail that no entry holds
// with the next orphan of its digest. False (errno set) on a read error.
bool PairOrphans(const QueueState& state, const std::vector<bool>& holds,
                 platform::File& file, Orphans* orphans, Moves* moves) {
  Walk walk(file);
  Entry entry;
  for (;;) {
    const Step step = walk.Next(&entry);
    if (step == Step::kError) {
      return false;
    }
    if (step == Step::kEnd || entry.tail_bytes > 0) {
      return true;
    }
    const queue_entry_rec* own = FindEntry(state, entry.offset);
    if (own != nullptr &&
        holds[static_cast<size_t>(own - state.entries.data())]) {
      continue;
    }
    if (const std::optional<uint64_t> digest = PendingMailDigest(file, entry)) {
      if (const std::optional<size_t> index = orphans->Take(*digest)) {
        moves->emplace_back(*index, entry.offset);
      }
    }
  }
}

// `state` with the `moves` made; an orphan left at an offset that a moved
// entry takes goes.
void ApplyMoves(QueueState* state, const Moves& moves) {
  std::vector<std::pair<queue_entry_rec, bool>> entries;  // and moved
  entries.reserve(state->entries.size());
  for (const queue_entry_rec& entry : state->entries) {
    entries.emplace_back(entry, false);
  }
  for (const auto& [index, offset] : moves) {
    entries[index].first.offset = offset;
    entries[index].second = true;
  }
  // At equal offsets the moved entry comes first, and is the one kept.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) {
                     return a.first.offset != b.first.offset
                                ? a.first.offset < b.first.offset
                                : a.second && !b.second;
                   });
  state->entries.clear();
  for (const auto& [entry, moved] : entries) {
    if (state->entries.empty() ||
        state->entries.back().offset != entry.offset) {
      state->entries.push_back(entry);
    }
  }
}

}  // namespace

std::optional<uint64_t> PendingMailDigest(platform::File& file,
                                          const Entry& entry) {
  uint64_t digest = 0;
  if (entry.tail_bytes > 0 || entry.missing_bytes > 0 ||
      entry.header.main_type != kMainTypeNameMail ||
      !DigestPacket(file, entry.offset, PacketSize(entry.header), &digest)) {
    return std::nullopt;
  }
  return digest;
}

const queue_entry_rec* CountingEntry(const QueueState& state,
                                     platform::File& file, const Entry& entry) {
  if (FindEntry(state, entry.offset) == nullptr) {
    return nullptr;  // no digest to read
  }
  const std::optional<uint64_t> digest = PendingMailDigest(file, entry);
  return digest ? CountingEntry(state, entry.offset, *digest) : nullptr;
}

int RefindEntries(QueueState* state, platform::File& file) {
  if (state->entries.empty()) {
    return 0;
  }
  const int64_t length = file.Length();
  if (length < 0) {
    return -1;
  }
  std::vector<bool> holds(state->entries.size());
  Orphans orphans;
  for (size_t i = 0; i < state->entries.size(); ++i) {
    holds[i] = HoldsItsPacket(file, length, state->entries[i]);
    if (!holds[i]) {
      orphans.Add(state->entries[i].digest, i);
    }
  }
  if (orphans.empty()) {
    return 0;
  }
  Moves moves;
  if (!PairOrphans(*state, holds, file, &orphans, &moves)) {
    return -1;
  }
  ApplyMoves(state, moves);
  return static_cast<int>(moves.size());
}

}  // namespace packet
