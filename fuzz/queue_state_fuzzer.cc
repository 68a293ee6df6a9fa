// Fuzz target: arbitrary bytes as the queue state file QUORPQ.DAT and its
// journal QUORPQ.JNL, read by LoadQueueState. A file is either taken
// exactly (encoded again in its own version's layout, it gives the same
// bytes) or refused whole: set aside byte for byte, nothing of it kept; the
// journal's records that follow its generation are applied on top, in
// order. Input: a flags byte, then the file's bytes (and the journal's).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_host.h"
#include "packet/digest.h"
#include "packet/queue_file.h"
#include "packet/queue_journal.h"
#include "packet/queue_state.h"

namespace {

// The file's last 8 bytes become the digest of the rest, so that inputs
// reach the checks behind the checksum.
constexpr uint8_t kFixChecksum = 1;
// The two bytes after the flags give the state file's size; the bytes
// behind it are its journal QUORPQ.JNL.
constexpr uint8_t kWithJournal = 2;

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

std::string WithChecksum(std::string bytes) {
  if (bytes.size() >= packet::kQueueStateTrailerSize) {
    const size_t body = bytes.size() - packet::kQueueStateTrailerSize;
    const uint64_t check =
        packet::Fnv1a64Of(std::string_view(bytes).substr(0, body));
    std::memcpy(bytes.data() + body, &check, sizeof check);
  }
  return bytes;
}

// `state` in the layout of version 1, which has no last run, no generation
// and no first offsets.
std::string VersionOne(const packet::QueueState& state) {
  packet::queue_state_header_rec header{};
  std::memcpy(header.magic, packet::kQueueStateMagic, sizeof header.magic);
  header.version = packet::kQueueStateVersion1;
  header.entry_size = packet::kQueueEntrySize1;
  header.count = static_cast<uint32_t>(state.entries.size());
  header.flags = state.profile_known ? packet::kStateProfileKnown : 0;
  header.profile_digest = state.profile_digest;
  std::string bytes(reinterpret_cast<const char*>(&header),
                    packet::kQueueStateHeaderSize1);
  for (const packet::queue_entry_rec& entry : state.entries) {
    bytes.append(reinterpret_cast<const char*>(&entry),
                 packet::kQueueEntrySize1);
  }
  const uint64_t check = packet::Fnv1a64Of(bytes);
  bytes.append(reinterpret_cast<const char*>(&check), sizeof check);
  return bytes;
}

// True when `state` is what a version 1 file can hold.
bool FitsVersionOne(const packet::QueueState& state) {
  for (const packet::queue_entry_rec& entry : state.entries) {
    if (entry.first_offset != entry.offset) {
      return false;
    }
  }
  return state.generation == 0 && !packet::LastRunOf(state).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const uint8_t flags = data[0];
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::optional<std::string> journal;
  if ((flags & kWithJournal) != 0 && bytes.size() >= 2) {
    const size_t split = std::min<size_t>(
        bytes.size() - 2, static_cast<uint8_t>(bytes[0]) |
                              size_t{static_cast<uint8_t>(bytes[1])} << 8);
    journal = bytes.substr(2 + split);
    bytes = bytes.substr(2, split);
  }
  if ((flags & kFixChecksum) != 0) {
    bytes = WithChecksum(std::move(bytes));
  }
  fuzz::ResetHost();
  fuzz::WriteHostFile("NET/QUORPQ.DAT", bytes);
  if (journal) {
    fuzz::WriteHostFile("NET/QUORPQ.JNL", *journal);
  }

  packet::QueueState state;
  state.entries.resize(1);  // a load must not keep anything of this
  const packet::StateLoad load = packet::LoadQueueState("NET/", &state);
  packet::QueueState decoded;
  const std::string why = packet::DecodeQueueState(bytes, &decoded);
  // The state is the file's, or a fresh one, with the journal's records
  // that follow its generation, in order.
  packet::QueueState expected = why.empty() ? decoded : packet::QueueState();
  Check(packet::ApplyJournal(journal.value_or(""), &expected) ==
        load.journal_applied);
  Check(load.journal == journal.has_value());
  Check(packet::EncodeQueueState(expected) == packet::EncodeQueueState(state));
  Check(fuzz::ReadHostFile("NET/QUORPQ.JNL") == journal);  // reading leaves it
  for (size_t i = 1; i < state.entries.size(); ++i) {
    Check(state.entries[i - 1].offset < state.entries[i].offset);
  }
  if (why.empty()) {
    Check(load.result == packet::StateLoad::Result::kLoaded);
    const bool version_one = bytes[8] == 1 && bytes[9] == 0;
    Check(!version_one || FitsVersionOne(decoded));
    Check((version_one ? VersionOne(decoded)
                       : packet::EncodeQueueState(decoded)) == bytes);
    Check(fuzz::ReadHostFile("NET/QUORPQ.DAT") == bytes);
    // What was read is written back as the next generation, in today's
    // layout, and read again as it was; the journal, in it now, goes.
    const uint64_t generation = state.generation;
    Check(packet::SaveQueueState("NET/", &state, 0600));
    Check(state.generation != generation && state.generation != 0);
    Check(fuzz::ReadHostFile("NET/QUORPQ.DAT") ==
          packet::EncodeQueueState(state));
    Check(!fuzz::ReadHostFile("NET/QUORPQ.NEW").has_value());
    Check(!fuzz::ReadHostFile("NET/QUORPQ.JNL").has_value());
    packet::QueueState again;
    Check(packet::DecodeQueueState(packet::EncodeQueueState(state), &again)
              .empty());
    Check(packet::EncodeQueueState(again) == packet::EncodeQueueState(state));
  } else {
    Check(load.result == packet::StateLoad::Result::kSetAside);
    Check(why == load.why);
    Check(load.set_aside == "QUORPQ.BAD");
    Check(!fuzz::ReadHostFile("NET/QUORPQ.DAT").has_value());
    Check(fuzz::ReadHostFile("NET/QUORPQ.BAD") == bytes);
    Check(!packet::DescribeStateLoad("NET/", load).empty());
  }
  return 0;
}
