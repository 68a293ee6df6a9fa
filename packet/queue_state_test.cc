// The state file on a real directory: its bytes read back exactly, every
// kind of damage refused whole and set aside, and the atomic replacement.
#include "packet/queue_state.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "packet/digest.h"
#include "packet/queue_file.h"
#include "platform/file.h"
#include "tests/temp_host.h"

namespace packet {
namespace {

namespace fs = std::filesystem;

// The digest varies with the offset, so two entries of one state never share it. `first_offset` is
// left 0, and tests that care about it set it themselves.
queue_entry_rec Entry(int64_t offset, uint32_t attempts, uint32_t flags = 0) {
  queue_entry_rec entry{};
  entry.offset = offset;
  entry.digest = 0x1122334455667788ULL + static_cast<uint64_t>(offset);
  entry.first_attempt = 1'800'000'000;
  entry.last_attempt = 1'800'000'600;
  entry.next_due = 1'800'001'200;
  entry.attempts = attempts;
  entry.flags = flags;
  entry.last_status = -1;
  return entry;
}

// Chosen so that single bytes can be damaged with a known effect: 96 is 0x60, so clearing the
// lowest byte of the second offset makes it 0, the same as the first. The second entry carries
// both flags because given up is valid only together with held.
QueueState TwoEntries() {
  QueueState state;
  state.profile_known = true;
  state.profile_digest = 42;
  state.generation = 3;
  SetLastRun(&state, 1'800'002'000, 1500, 75);
  state.entries = {Entry(0, 1, kEntryNoticed),
                   Entry(96, 7, kEntryHeld | kEntryGivenUp)};
  state.entries[1].first_offset = 200;  // it moved since its first try
  return state;
}

// The bytes of a version 1 file holding `state`'s entries, as such a file
// was written: a 32-byte header, 56-byte entries, the checksum.
std::string VersionOne(const QueueState& state) {
  queue_state_header_rec header{};
  std::memcpy(header.magic, kQueueStateMagic, sizeof header.magic);
  header.version = 1;
  header.entry_size = kQueueEntrySize1;
  header.count = static_cast<uint32_t>(state.entries.size());
  header.flags = state.profile_known ? kStateProfileKnown : 0;
  // Copied without a look at `profile_known`, so a state passed in here must have digest 0 when
  // its profile is unknown, or the file is refused.
  header.profile_digest = state.profile_digest;
  // Cutting today's header at 32 bytes gives the old one, because the newer fields were all added
  // behind `reserved`.
  std::string bytes(reinterpret_cast<const char*>(&header),
                    kQueueStateHeaderSize1);
  for (const queue_entry_rec& entry : state.entries) {
    // The cut at 56 bytes drops `first_offset`, so a test comparing whole records must expect it
    // to equal the offset.
    bytes.append(reinterpret_cast<const char*>(&entry), kQueueEntrySize1);
  }
  const uint64_t check = Fnv1a64Of(bytes);
  bytes.append(reinterpret_cast<const char*>(&check), sizeof check);
  return bytes;
}

// `bytes` with a fresh checksum, for damage that the checksum alone would
// not show.
std::string Rechecked(std::string bytes) {
  // The last 8 bytes are overwritten whatever they were, so this also gives a shortened file a
  // matching checksum. `bytes` must hold at least those 8.
  const size_t body = bytes.size() - kQueueStateTrailerSize;
  const uint64_t check = Fnv1a64Of(std::string_view(bytes).substr(0, body));
  std::memcpy(bytes.data() + body, &check, sizeof check);
  return bytes;
}

TEST(Fnv1a64, KnownValuesAndPieces) {
  EXPECT_EQ(0xcbf29ce484222325ULL, Fnv1a64Of(""));
  EXPECT_EQ(0xaf63dc4c8601ec8cULL, Fnv1a64Of("a"));
  EXPECT_EQ(0x85944171f73967e8ULL, Fnv1a64Of("foobar"));
  // Adding in pieces must equal adding at once, because AddFileBytes feeds a packet to the digest
  // one buffer at a time.
  Fnv1a64 pieces;
  pieces.Add("foo");
  pieces.Add("bar");
  EXPECT_EQ(Fnv1a64Of("foobar"), pieces.value());
}

TEST(QueueStateBytes, ReadBackExactly) {
  const QueueState state = TwoEntries();
  const std::string bytes = EncodeQueueState(state);
  // A 64-byte header, two entries of 64 and the 8-byte checksum: 200 bytes.
  ASSERT_EQ(64u + 2 * 64 + 8, bytes.size());
  EXPECT_EQ("QRPQUEUE", bytes.substr(0, 8));
  QueueState read;
  ASSERT_EQ("", DecodeQueueState(bytes, &read));
  EXPECT_TRUE(read.profile_known);
  EXPECT_EQ(42u, read.profile_digest);
  EXPECT_EQ(3u, read.generation);
  ASSERT_TRUE(LastRunOf(read).has_value());
  EXPECT_EQ(1'800'002'000, LastRunOf(read)->ended);
  EXPECT_EQ(1500, LastRunOf(read)->millis);
  EXPECT_EQ(75, LastRunOf(read)->status);
  ASSERT_EQ(2u, read.entries.size());
  // The records are packed without padding, so comparing raw memory compares exactly their fields,
  // the reserved one included.
  EXPECT_EQ(0, std::memcmp(state.entries.data(), read.entries.data(),
                           2 * sizeof(queue_entry_rec)));
  // Encoding what was read must give the same file again, which would also show a header field
  // lost on the way.
  EXPECT_EQ(bytes, EncodeQueueState(read));
  // The offset is the entry's first field, little-endian; the first offset
  // its last.
  EXPECT_EQ(std::string("\x60\0\0\0\0\0\0\0", 8), bytes.substr(64 + 64, 8));
  EXPECT_EQ(std::string("\xc8\0\0\0\0\0\0\0", 8),
            bytes.substr(64 + 64 + 56, 8));
}

TEST(QueueStateBytes, NoRunRecordedIsNoLastRun) {
  QueueState state;
  EXPECT_FALSE(LastRunOf(state).has_value());
  // -5 is raised to 1 and -1 to 0, the lowest values that a file may carry for a recorded run.
  SetLastRun(&state, -5, -1, 1);  // a clock before 1970 still records it
  ASSERT_TRUE(LastRunOf(state).has_value());
  EXPECT_EQ(1, LastRunOf(state)->ended);
  EXPECT_EQ(0, LastRunOf(state)->millis);
}

// The files of the first version are read, not set aside: their entries
// keep every field, with their offset as their first place.
TEST(QueueStateBytes, ReadsVersionOneFiles) {
  QueueState old = TwoEntries();
  // Version 1 has no room for the 200 set by TwoEntries, so the expected first place becomes the
  // offset, 96.
  old.entries[1].first_offset = old.entries[1].offset;
  const std::string bytes = VersionOne(old);
  ASSERT_EQ(32u + 2 * 56 + 8, bytes.size());
  QueueState read;
  ASSERT_EQ("", DecodeQueueState(bytes, &read));
  // The header copy stops before these fields, so they keep their zeros, although the state that
  // was encoded had generation 3 and a last run.
  EXPECT_EQ(0u, read.generation);
  EXPECT_FALSE(LastRunOf(read).has_value());
  EXPECT_EQ(42u, read.profile_digest);
  ASSERT_EQ(2u, read.entries.size());
  EXPECT_EQ(0, std::memcmp(old.entries.data(), read.entries.data(),
                           2 * sizeof(queue_entry_rec)));
  // Damage is refused as in today's files.
  std::string cut = bytes;
  // Byte 33 is the second byte of the first entry's offset, as entries begin at 32. The length is
  // unchanged, so only the checksum can tell.
  cut[33] ^= 1;
  EXPECT_EQ("damaged: bad checksum", DecodeQueueState(cut, &read));
  EXPECT_EQ("damaged: cut short or of the wrong size",
            DecodeQueueState(bytes.substr(0, bytes.size() - 1), &read));
}

TEST(QueueStateBytes, RefusesEveryDamageWhole) {
  const std::string good = EncodeQueueState(TwoEntries());
  // Replaces one byte of the good file. With `recheck` the checksum is made to match, so the case
  // reaches the check behind it; without, the checksum itself is on trial.
  auto with = [&](size_t at, char byte, bool recheck) {
    std::string bytes = good;
    bytes[at] = byte;
    return recheck ? Rechecked(bytes) : bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* why;
  };
  // Positions are those of the packed records: the header is bytes 0 to 63, the first entry 64 to
  // 127, the second from 128. Numbers are little-endian, so '\x80' in the last byte of a field
  // (47, 64 + 39, 64 + 63) sets its sign bit and makes it negative. Version and size are checked
  // before the checksum, which is why version 3 is named even when the checksum is bad.
  const Case kCases[] = {
      {"empty", "", "damaged: cut short"},
      {"one byte short", good.substr(0, good.size() - 1),
       "damaged: cut short or of the wrong size"},
      {"one byte more", good + "x", "damaged: cut short or of the wrong size"},
      {"an entry short", Rechecked(good.substr(0, good.size() - 64)),
       "damaged: cut short or of the wrong size"},
      {"a flipped bit", with(40, static_cast<char>(good[40] ^ 1), false),
       "damaged: bad checksum"},
      {"another magic", with(0, 'X', true), "damaged: not a queue state file"},
      {"version 3", with(8, 3, true), "of unknown version 3"},
      {"version 3, checksum bad too", with(8, 3, false),
       "of unknown version 3"},
      {"version 1 with today's layout", with(8, 1, true),
       "damaged: cut short or of the wrong size"},
      {"another entry size", with(10, 65, true),
       "damaged: cut short or of the wrong size"},
      {"unknown header flag", with(24, 3, true),
       "damaged: a header of unknown form"},
      {"generation 0", with(32, 0, true), "damaged: a header of unknown form"},
      {"a run ended before 1970", with(47, '\x80', true),
       "damaged: a header of unknown form"},
      {"a second reserved field", with(60, 1, true),
       "damaged: a header of unknown form"},
      {"offsets out of order", with(64 + 64, 0, true),  // 96 becomes 0
       "damaged: entries out of order"},
      {"unknown entry flag", with(64 + 44, 8, true),
       "damaged: an entry of unknown form"},
      {"given up but not held", with(64 + 64 + 44, kEntryGivenUp, true),
       "damaged: an entry of unknown form"},
      {"negative first offset", with(64 + 63, '\x80', true),
       "damaged: an entry of unknown form"},
      {"negative time", with(64 + 39, '\x80', true),
       "damaged: an entry with a time before 1970"},
  };
  for (const Case& c : kCases) {
    // The state starts with one entry while the damaged files derive from one with two, so taking
    // over the decoded entries would show in the count.
    QueueState state = TwoEntries();
    state.entries.pop_back();
    EXPECT_EQ(c.why, DecodeQueueState(c.bytes, &state)) << c.what;
    EXPECT_EQ(1u, state.entries.size()) << c.what << ": state changed";
  }
}

TEST(QueueStateEntries, AnotherMessageAtTheOffsetStartsAfresh) {
  QueueState state = TwoEntries();
  // Same offset and same digest: the entry found keeps its 7 attempts.
  queue_entry_rec* same = EntryFor(state, 96, TwoEntries().entries[1].digest);
  ASSERT_NE(nullptr, same);
  EXPECT_EQ(7u, same->attempts);
  // Another digest at the same offset reuses the slot but clears it, so neither the attempts nor
  // the held flag pass to the new message.
  queue_entry_rec* other = EntryFor(state, 96, 5);
  ASSERT_NE(nullptr, other);
  EXPECT_EQ(0u, other->attempts);
  EXPECT_EQ(0u, other->flags);
  EXPECT_EQ(5u, other->digest);
  // This insertion may move the vector's memory, so `same` and `other` must not be used from here
  // on.
  ASSERT_NE(nullptr, EntryFor(state, 50, 9));  // kept in offset order
  ASSERT_EQ(3u, state.entries.size());
  EXPECT_EQ(50, state.entries[1].offset);
  QueueState read;
  // The decoder checks order and form, so it confirms that the edited state can still be saved and
  // loaded.
  EXPECT_EQ("", DecodeQueueState(EncodeQueueState(state), &read));
  EXPECT_TRUE(RemoveEntry(state, 50));
  EXPECT_FALSE(RemoveEntry(state, 50));
  EXPECT_EQ(nullptr, FindEntry(state, 50));
}

class QueueStateFile : public testing_support::TempHost {
 protected:
  void SetUp() override {
    // The base class goes first, since the directory is made inside the temporary host it sets up.
    TempHost::SetUp();
    MakeDir("NET");
  }
  // The functions under test take the directory as a DOS path with its closing backslash, while
  // the helpers of the fixture use slashes.
  StateLoad Load(QueueState* state) { return LoadQueueState("NET\\", state); }
};

TEST_F(QueueStateFile, SavedStateLoadsAndLeavesNothingElse) {
  QueueState state;
  EXPECT_EQ(StateLoad::Result::kAbsent, Load(&state).result);
  EXPECT_TRUE(fs::is_empty(Path("NET")));  // reading made nothing
  // A fixed umask makes the expected mode independent of the caller's: 022 clears none of the bits
  // of 0640.
  const mode_t old_mask = umask(022);
  QueueState saved = TwoEntries();
  ASSERT_TRUE(SaveQueueState("NET\\", &saved, 0640));
  umask(old_mask);
  EXPECT_EQ(4u, saved.generation);  // the next one
  // Encoded after the save, so the expected bytes hold the raised generation, 4.
  EXPECT_EQ(EncodeQueueState(saved), ReadFile("NET/QUORPQ.DAT"));
  EXPECT_EQ(fs::perms(0640),
            fs::status(Path("NET/QUORPQ.DAT")).permissions() & fs::perms::all);
  ASSERT_EQ(StateLoad::Result::kLoaded, Load(&state).result);
  EXPECT_EQ(2u, state.entries.size());
  EXPECT_EQ(4u, state.generation);
  // One directory entry is left, the state file: the name used for writing is gone after the save.
  EXPECT_EQ(1, std::distance(fs::directory_iterator(Path("NET")),
                             fs::directory_iterator()));
}

// A leftover QUORPQ.NEW is replaced; one that cannot be removed (a
// directory) is set aside, or the queue could never be saved again.
TEST_F(QueueStateFile, SaveReplacesALeftoverOrSetsItAside) {
  WriteFile("NET/QUORPQ.NEW", "left by a run that died");
  QueueState empty;
  ASSERT_TRUE(SaveQueueState("NET\\", &empty, 0600));
  EXPECT_FALSE(Exists("NET/QUORPQ.NEW"));
  // The directory holds another, so it cannot be removed like a plain leftover file.
  MakeDir("NET/QUORPQ.NEW/x");
  QueueState two = TwoEntries();
  ASSERT_TRUE(SaveQueueState("NET\\", &two, 0600));
  EXPECT_EQ(EncodeQueueState(two), ReadFile("NET/QUORPQ.DAT"));
  // Finding `x` inside shows that the directory was renamed whole, not emptied.
  EXPECT_TRUE(fs::is_directory(Path("NET/QUORPQ.BAD/x")));
  EXPECT_FALSE(Exists("NET/QUORPQ.NEW"));
}

// A save that cannot be written whole says which file failed and leaves
// the old state file and the state as they were.
TEST_F(QueueStateFile, SaveKeepsTheOldFileOnFailure) {
  QueueState empty;
  ASSERT_TRUE(SaveQueueState("NET\\", &empty, 0600));
  const std::string before = ReadFile("NET/QUORPQ.DAT").value_or("");
  QueueState two = TwoEntries();
  // Kept for the end, because a successful save would raise it in `two`.
  const uint64_t generation = two.generation;
  rlimit old_limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
  rlimit limit = old_limit;
  // Only the soft limit is lowered, so the process may raise it again afterwards.
  limit.rlim_cur = 40;  // less than the header and one entry
  // By default SIGXFSZ ends the process; ignored, the write beyond the limit fails with an error
  // that the save can report.
  const sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
  const char* failed = nullptr;
  const bool saved = SaveQueueState("NET\\", &two, 0600, &failed);
  // Restored before any check, so that a failing expectation can still write its output.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  (void)signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(saved);
  EXPECT_STREQ(kQueueStateNewFile, failed);
  EXPECT_EQ(before, ReadFile("NET/QUORPQ.DAT"));
  EXPECT_EQ(generation, two.generation);  // not written: still the one it was
  EXPECT_FALSE(Exists("NET/QUORPQ.NEW"));
}

// A refused file is never trusted in part, never lost, and never in the way.
TEST_F(QueueStateFile, RefusedFilesAreSetAsideUnderFreeNames) {
  const std::string good = EncodeQueueState(TwoEntries());
  // 50 bytes pass the 40-byte minimum and show a valid magic and version, but two entries need
  // 200, so it is the size check that refuses them.
  WriteFile("NET/QUORPQ.DAT", good.substr(0, 50));
  QueueState state = TwoEntries();
  StateLoad load = Load(&state);
  ASSERT_EQ(StateLoad::Result::kSetAside, load.result);
  // The caller's two entries are gone: unlike DecodeQueueState, the load leaves an empty state
  // behind a refused file.
  EXPECT_TRUE(state.entries.empty());
  EXPECT_EQ("QUORPQ.BAD", load.set_aside);
  EXPECT_EQ(good.substr(0, 50), ReadFile("NET/QUORPQ.BAD"));
  EXPECT_FALSE(Exists("NET/QUORPQ.DAT"));
  EXPECT_EQ(
      "Warning: the queue state NET\\QUORPQ.DAT is damaged: cut short or of "
      "the wrong size; set aside as NET\\QUORPQ.BAD, going on without it.\n",
      DescribeStateLoad("NET\\", load));

  // A second refusal finds QUORPQ.BAD taken and must use the next name without touching the first
  // file.
  WriteFile("NET/QUORPQ.DAT", "second");
  load = Load(&state);
  EXPECT_EQ("QUORPQ.B01", load.set_aside);
  EXPECT_EQ("second", ReadFile("NET/QUORPQ.B01"));
  EXPECT_EQ(good.substr(0, 50), ReadFile("NET/QUORPQ.BAD"));
}

TEST_F(QueueStateFile, LinksFifosAndDirectoriesAreRefused) {
  // The link's target is a valid state file, so only its being a link can cause the refusal.
  WriteFile("elsewhere", EncodeQueueState(TwoEntries()));
  struct Case {
    const char* what;
    const char* why;
  };
  const Case kCases[] = {
      {"link", "a symbolic link"},
      {"fifo", "not a regular file"},
      {"directory", "not a regular file"},
  };
  for (const Case& c : kCases) {
    const std::string what = c.what;
    if (what == "link") {
      fs::create_symlink(Path("elsewhere"), Path("NET/QUORPQ.DAT"));
    } else if (what == "fifo") {
      // Opening a FIFO for reading normally waits for a writer, and there is none here.
      ASSERT_EQ(0, mkfifo(Path("NET/QUORPQ.DAT").c_str(), 0600));
    } else {
      MakeDir("NET/QUORPQ.DAT");
    }
    QueueState state;
    const StateLoad load = Load(&state);  // a FIFO must not hang it
    EXPECT_EQ(StateLoad::Result::kSetAside, load.result) << c.what;
    EXPECT_EQ(c.why, load.why) << c.what;
    EXPECT_TRUE(state.entries.empty()) << c.what;
    // symlink_status looks at the name itself; a plain exists() would follow a link and report on
    // its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path("NET/QUORPQ.DAT"))))
        << c.what;
    // Frees the name, so that each case starts from the same directory.
    fs::remove_all(Path("NET/QUORPQ.BAD"));
  }
  // The link went aside as a link: its target is untouched.
  EXPECT_EQ(EncodeQueueState(TwoEntries()), ReadFile("elsewhere"));
}

TEST_F(QueueStateFile, NoFreeNameLeavesTheFileWhereItIs) {
  WriteFile("NET/QUORPQ.DAT", "bad");
  WriteFile("NET/QUORPQ.BAD", "");
  // With QUORPQ.BAD this takes all 100 names, B01 to B99 included.
  for (int i = 1; i < 100; ++i) {
    char name[32];
    (void)std::snprintf(name, sizeof name, "NET/QUORPQ.B%02d", i);
    WriteFile(name, "");
  }
  QueueState state;
  const StateLoad load = Load(&state);
  EXPECT_EQ(StateLoad::Result::kRefused, load.result);
  // The refused file must survive under its own name, as there is nowhere to move it.
  EXPECT_EQ("bad", ReadFile("NET/QUORPQ.DAT"));
  EXPECT_NE(std::string::npos,
            DescribeStateLoad("NET\\", load).find("cannot be set aside"));
}

TEST_F(QueueStateFile, DigestPacketReadsTheWholeRange) {
  // More than three buffers of 65536 bytes: the fourth read takes the remaining 3392, so both full
  // and partial pieces are covered.
  const std::string bytes(200000, 'x');
  WriteFile("NET/LOCAL.NET", "head" + bytes);
  platform::File file =
      platform::OpenFile(Path("NET/LOCAL.NET"), platform::Access::kReadOnly,
                         platform::Create::kNo);
  uint64_t digest = 0;
  // Starting at 4 skips "head"; a digest that began at the wrong offset would differ.
  ASSERT_TRUE(DigestPacket(file, 4, bytes.size(), &digest));
  EXPECT_EQ(Fnv1a64Of(bytes), digest);
  // The last read wants 3393 bytes and gets 3392, which must fail rather than give the digest of a
  // shorter packet.
  EXPECT_FALSE(DigestPacket(file, 4, bytes.size() + 1, &digest));  // cut short
}

}  // namespace
}  // namespace packet
