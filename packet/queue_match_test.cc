// Entries matched to packets: the digest rule, and entries found again
// after the host compacted LOCAL.NET.
#include "packet/queue_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packet/digest.h"
#include "packet/walk.h"
#include "tests/host_files.h"
#include "tests/temp_host.h"

namespace packet {
namespace {

using testing_support::MailPacket;

const std::string kAlice = MailPacket(std::string("ALICE\0a", 7));
const std::string kBob = MailPacket(std::string("BOB\0bob's", 9));
const std::string kCarol = MailPacket(std::string("CAROL\0c", 7));

queue_entry_rec EntryOf(const std::string& packet, int64_t offset,
                        uint32_t attempts) {
  queue_entry_rec entry{};
  entry.offset = offset;
  entry.first_offset = offset;
  entry.digest = Fnv1a64Of(packet);
  entry.attempts = attempts;
  return entry;
}

std::string Marked(std::string packet) {
  packet[8] = packet[9] = '\xff';
  return packet;
}

class QueueMatch : public testing_support::TempHost {
 protected:
  // LOCAL.NET of `bytes`, opened.
  platform::File& Local(const std::string& bytes) {
    WriteFile("LOCAL.NET", bytes);
    file_ = platform::OpenFile(Path("LOCAL.NET"), platform::Access::kReadOnly,
                               platform::Create::kNo);
    return file_;
  }

  // The offsets and attempts of `state`'s entries.
  static std::vector<std::pair<int64_t, uint32_t>> Placed(
      const QueueState& state) {
    std::vector<std::pair<int64_t, uint32_t>> placed;
    for (const queue_entry_rec& entry : state.entries) {
      placed.emplace_back(entry.offset, entry.attempts);
    }
    return placed;
  }

  platform::File file_;
};

TEST_F(QueueMatch, AnEntryCountsOnlyForThePacketOfItsDigest) {
  const int64_t bob_at = static_cast<int64_t>(kAlice.size());
  std::string marked = kAlice;
  marked[8] = marked[9] = '\xff';
  platform::File& file = Local(marked + kBob);
  QueueState state;
  state.entries = {EntryOf(kAlice, 0, 1), EntryOf(kAlice, bob_at, 2)};
  Walk walk(file);
  Entry entry;
  ASSERT_EQ(Step::kEntry, walk.Next(&entry));
  EXPECT_EQ(nullptr, CountingEntry(state, file, entry));  // marked since
  ASSERT_EQ(Step::kEntry, walk.Next(&entry));
  EXPECT_EQ(nullptr, CountingEntry(state, file, entry));  // another message
  state.entries[1].digest = Fnv1a64Of(kBob);
  ASSERT_EQ(&state.entries[1], CountingEntry(state, file, entry));
  entry.missing_bytes = 1;  // no digest of a packet cut short
  EXPECT_EQ(nullptr, CountingEntry(state, file, entry));
}

// The host removed handled mail ahead: every entry moves with its message,
// equal messages keeping their order, and keeps its first place.
TEST_F(QueueMatch, EntriesFollowTheirMessagesWhenTheFileIsCompacted) {
  const int64_t a = static_cast<int64_t>(kAlice.size());
  const int64_t b = static_cast<int64_t>(kBob.size());
  QueueState state;
  state.entries = {EntryOf(kBob, a, 1), EntryOf(kBob, a + b, 2),
                   EntryOf(kCarol, a + 2 * b, 3)};
  platform::File& file = Local(kBob + kBob + kCarol);
  ASSERT_EQ(3, RefindEntries(&state, file));
  const std::vector<std::pair<int64_t, uint32_t>> want = {
      {0, 1}, {b, 2}, {2 * b, 3}};
  EXPECT_EQ(want, Placed(state));
  EXPECT_EQ(a, state.entries[0].first_offset);
  EXPECT_EQ(a + 2 * b, state.entries[2].first_offset);
  EXPECT_EQ(0, RefindEntries(&state, file));  // found: nothing moves again
}

TEST_F(QueueMatch, OnlyEntriesThatLostTheirPacketMove) {
  const int64_t a = static_cast<int64_t>(kAlice.size());
  const int64_t b = static_cast<int64_t>(kBob.size());
  struct Case {
    const char* what;
    std::string file;
    std::vector<queue_entry_rec> entries;
    int moved;
    std::vector<std::pair<int64_t, uint32_t>> placed;
  };
  const Case kCases[] = {
      // The second BOB has its entry where it stands: the first, new,
      // must not take it.
      {"an equal packet ahead",
       kBob + kBob,
       {EntryOf(kBob, b, 4)},
       0,
       {{b, 4}}},
      // BOB's message was handled where it stood: its entry is not the
      // equal message's behind it.
      {"a message marked in place",
       Marked(kBob) + kBob,
       {EntryOf(kBob, 0, 4)},
       0,
       {{0, 4}}},
      // CAROL's message is gone: her entry stays, for the run to drop.
      {"a message gone", kAlice + kBob, {EntryOf(kCarol, 3, 4)}, 0, {{3, 4}}},
      // BOB's packet moved to 0, where a gone message had its entry.
      {"an offset taken",
       kBob + kAlice,
       {EntryOf(kCarol, 0, 1), EntryOf(kBob, a, 2)},
       1,
       {{0, 2}}},
      // The entry at BOB's new place is another's: both messages moved.
      {"entries that swap",
       kBob + kAlice,
       {EntryOf(kAlice, 0, 1), EntryOf(kBob, a, 2)},
       2,
       {{0, 2}, {b, 1}}},
  };
  for (const Case& c : kCases) {
    QueueState state;
    state.entries = c.entries;
    platform::File& file = Local(c.file);
    EXPECT_EQ(c.moved, RefindEntries(&state, file)) << c.what;
    EXPECT_EQ(c.placed, Placed(state)) << c.what;
  }
}

}  // namespace
}  // namespace packet
