// The journal: its records replayed onto the state in order, torn tails and
// records of older generations passed over, and its life beside the state
// file.
#include "packet/queue_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "packet/queue_file.h"
#include "tests/temp_host.h"

namespace packet {
namespace {

namespace fs = std::filesystem;

// The digest follows from the offset, so entries at different offsets never share one, and a
// forget built with the same offset matches its entry.
queue_entry_rec Entry(int64_t offset, uint32_t attempts) {
  queue_entry_rec entry{};
  entry.offset = offset;
  entry.first_offset = offset;
  entry.digest = 0xabc0 + static_cast<uint64_t>(offset);
  entry.attempts = attempts;
  return entry;
}

std::string Bytes(const queue_journal_rec& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

std::string Put(uint64_t generation, const queue_entry_rec& entry) {
  return Bytes(JournalRecord(kJournalPut, generation, entry));
}

std::string Forget(uint64_t generation, const queue_entry_rec& entry) {
  return Bytes(JournalRecord(kJournalForget, generation, entry));
}

TEST(ApplyJournal, RecordsOfTheStatesGenerationInOrder) {
  QueueState state;
  state.generation = 5;
  state.entries = {Entry(0, 1), Entry(100, 2)};
  queue_entry_rec forgotten_elsewhere = Entry(100, 2);
  forgotten_elsewhere.digest = 1;  // another message's: nothing goes
  const std::string journal =
      Put(4, Entry(300, 9)) +  // folded in already: passed over
      Put(5, Entry(50, 1)) + Put(5, Entry(0, 2)) + Forget(5, Entry(100, 2)) +
      Forget(5, forgotten_elsewhere) + Put(5, Entry(100, 3));
  // Five of the six records count: the one of generation 4 is passed over, while the forget that
  // finds no entry is still counted.
  EXPECT_EQ(5u, ApplyJournal(journal, &state));
  ASSERT_EQ(3u, state.entries.size());
  EXPECT_EQ(0, state.entries[0].offset);
  EXPECT_EQ(2u, state.entries[0].attempts);
  EXPECT_EQ(50, state.entries[1].offset);
  // The forget took this entry out and the last put made it anew, so 3 attempts here show that
  // records replay in order.
  EXPECT_EQ(100, state.entries[2].offset);
  EXPECT_EQ(3u, state.entries[2].attempts);
}

TEST(ApplyJournal, StopsAtATornOrDamagedRecord) {
  // Generation 0 is that of the default QueueState below, so these records are not passed over for
  // their generation.
  const std::string first = Put(0, Entry(0, 1));
  std::string damaged = Put(0, Entry(24, 1));
  // Byte 20 lies in the entry, which starts at byte 16, so the record's check no longer matches.
  damaged[20] ^= 1;
  // JournalRecord computes the check over these flags too, so the check matches and only the test
  // of the entry's form refuses the record.
  queue_entry_rec bad_form = Entry(24, 1);
  bad_form.flags = kEntryGivenUp;  // given up but not held
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The tail has 50 of a record's 88 bytes. Behind the flipped bit stands a sound record, which
  // must not be applied either.
  const Case kCases[] = {
      {"a torn tail", first + Put(0, Entry(24, 1)).substr(0, 50)},
      {"a flipped bit", first + damaged + Put(0, Entry(48, 1))},
      {"an entry of unknown form", first + Put(0, bad_form)},
  };
  for (const Case& c : kCases) {
    QueueState state;
    EXPECT_EQ(1u, ApplyJournal(c.bytes, &state)) << c.what;
    ASSERT_EQ(1u, state.entries.size()) << c.what;
    EXPECT_EQ(0, state.entries[0].offset) << c.what;
  }
}

class QueueJournalFile : public testing_support::TempHost {
 protected:
  void SetUp() override {
    TempHost::SetUp();
    MakeDir("NET");
  }
  // Refused files are set aside by default, so a load may rename files in NET.
  StateLoad Load(QueueState* state) { return LoadQueueState("NET/", state); }
};

// What a killed run appended is read by the next reader, and the next
// write of the state takes it in and removes the journal.
TEST_F(QueueJournalFile, AppendedRecordsOutliveTheRunUntilTheStateIsWritten) {
  QueueState state;
  state.entries = {Entry(0, 1)};
  // Saving raises state.generation from 0 to 1, the generation the records below must name to be
  // applied.
  ASSERT_TRUE(SaveQueueState("NET/", &state, 0600));
  {
    // The block ends with neither Sync nor SaveQueueState called, so the records rest on Append's
    // own writes alone.
    QueueJournal journal("NET/", 0600);
    ASSERT_TRUE(journal.Append(
        JournalRecord(kJournalPut, state.generation, Entry(64, 4))));
    ASSERT_TRUE(journal.Append(
        JournalRecord(kJournalForget, state.generation, Entry(0, 1))));
  }  // the run dies here
  QueueState read;
  StateLoad load = Load(&read);
  EXPECT_TRUE(load.journal);
  EXPECT_EQ(2u, load.journal_applied);
  ASSERT_EQ(1u, read.entries.size());
  EXPECT_EQ(64, read.entries[0].offset);
  EXPECT_EQ(4u, read.entries[0].attempts);
  ASSERT_TRUE(SaveQueueState("NET/", &read, 0600));
  EXPECT_FALSE(Exists("NET/QUORPQ.JNL"));
  // The entry at 64 now comes from QUORPQ.DAT alone.
  load = Load(&read);
  EXPECT_FALSE(load.journal);
  EXPECT_EQ(1u, read.entries.size());
}

TEST_F(QueueJournalFile, AJournalOfAnEarlierStateIsNotAppliedAgain) {
  QueueState state;
  ASSERT_TRUE(SaveQueueState("NET/", &state, 0600));
  // Written after the save, which removes any journal. The state is at generation 1, so only the
  // second record applies.
  WriteFile("NET/QUORPQ.JNL", Put(0, Entry(8, 1)) +  // no state yet
                                  Put(state.generation, Entry(16, 1)));
  QueueState read;
  EXPECT_EQ(1u, Load(&read).journal_applied);
  ASSERT_EQ(1u, read.entries.size());
  EXPECT_EQ(16, read.entries[0].offset);
}

TEST_F(QueueJournalFile, AJournalThatIsNoFileOfItsOwnIsSetAside) {
  // This record would apply to a fresh state, so an empty state after the load shows that the link
  // was not followed.
  WriteFile("elsewhere", Put(0, Entry(8, 1)));
  fs::create_symlink(Path("elsewhere"), Path("NET/QUORPQ.JNL"));
  QueueState read;
  const StateLoad load = Load(&read);
  EXPECT_TRUE(read.entries.empty());
  EXPECT_EQ("a symbolic link", load.journal_why);
  EXPECT_EQ("QUORPQ.BAD", load.journal_set_aside);
  EXPECT_EQ(
      "Warning: the queue journal NET\\QUORPQ.JNL is a symbolic link; set "
      "aside as NET\\QUORPQ.BAD, going on without it.\n",
      DescribeStateLoad("NET\\", load));
  // No run appends through it either.
  fs::create_symlink(Path("elsewhere"), Path("NET/QUORPQ.JNL"));
  QueueJournal journal("NET/", 0600);
  EXPECT_FALSE(journal.Append(JournalRecord(kJournalPut, 0, Entry(8, 1))));
  EXPECT_FALSE(journal.why().empty());
  EXPECT_EQ(Put(0, Entry(8, 1)), ReadFile("elsewhere"));
}

}  // namespace
}  // namespace packet
