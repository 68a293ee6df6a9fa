// Unit tests of the walk on real files: what each entry says of the bytes
// of the file, and a file that changes under the walk.
#include "packet/walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host_files.h"
#include "tests/temp_host.h"

namespace packet {
namespace {

using testing_support::HeaderBytes;
using testing_support::MailHeader;
using testing_support::Packet;

class WalkTest : public testing_support::TempHost {
 protected:
  platform::File Open(const std::string& bytes) {
    WriteFile("LOCAL.NET", bytes);
    platform::File file = platform::OpenFile(
        "LOCAL.NET", platform::Access::kReadWrite, platform::Create::kNo);
    EXPECT_TRUE(file.is_open());
    return file;
  }

  // "offset:fromuser" for each packet, "offset:cut N" for a cut header,
  // and "+N" behind a packet that lacks N bytes.
  std::vector<std::string> Walked(platform::File& file) {
    std::vector<std::string> seen;
    Walk walk(file);
    Entry entry;
    while (walk.Next(&entry) == Step::kEntry) {
      std::string shown = std::to_string(entry.offset) + ":";
      shown += entry.tail_bytes > 0 ? "cut " + std::to_string(entry.tail_bytes)
                                    : std::to_string(entry.header.fromuser);
      if (entry.missing_bytes > 0) {
        shown += " +" + std::to_string(entry.missing_bytes);
      }
      seen.push_back(shown);
    }
    return seen;
  }
};

TEST_F(WalkTest, WalkTellsEachEntryAndWhatItLacks) {
  net_header_rec big = MailHeader(3);
  big.length = 4000000000u;
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> seen;
  };
  const Case kCases[] = {
      {"empty", "", {}},
      {"two packets",
       Packet(MailHeader(1), "ab", "text") + Packet(MailHeader(2), "", ""),
       {"0:1", "30:2"}},
      {"cut header",
       Packet(MailHeader(1), "", "x") + "0123456789",
       {"0:1", "25:cut 10"}},
      {"cut text",
       Packet(MailHeader(1), "", "x") + HeaderBytes(big) + "abc",
       {"0:1", "25:3 +3999999997"}},
  };
  for (const Case& c : kCases) {
    platform::File file = Open(c.bytes);
    EXPECT_EQ(c.seen, Walked(file)) << c.what;
  }
}

// After Drop the walk reads the file as it is now, behind the last entry.
TEST_F(WalkTest, WalkSeesAFileThatGrewOrChanged) {
  platform::File file = Open(Packet(MailHeader(1), "", "x"));
  Walk walk(file);
  Entry entry;
  ASSERT_EQ(Step::kEntry, walk.Next(&entry));
  WriteFile("LOCAL.NET",
            Packet(MailHeader(1), "", "x") + Packet(MailHeader(2), "", "y"));
  walk.Drop();
  ASSERT_EQ(Step::kEntry, walk.Next(&entry));
  EXPECT_EQ(25, entry.offset);
  EXPECT_EQ(2, entry.header.fromuser);
  EXPECT_EQ(0u, entry.missing_bytes);
  EXPECT_EQ(Step::kEnd, walk.Next(&entry));
}

// The name is taken from behind the list, within the packet's own text:
// never from the list's words, nor from the packet that follows.
TEST_F(WalkTest, ReadNameTakesEachEntrysOwnText) {
  net_header_rec cut = MailHeader(3);
  cut.length = 100;  // only "DAVE" of it is in the file
  platform::File file =
      Open(Packet(MailHeader(1), "XY", "BOB\ntext") +
           Packet(MailHeader(2), "", "") + HeaderBytes(cut) + "DAVE");
  Walk walk(file);
  Entry entry;
  std::vector<std::string> names;
  while (walk.Next(&entry) == Step::kEntry) {
    char name[kNameMax + 1];
    ASSERT_TRUE(walk.ReadName(entry, name)) << entry.offset;
    names.emplace_back(name);
  }
  EXPECT_EQ((std::vector<std::string>{"BOB", "", "DAVE"}), names);
}

}  // namespace
}  // namespace packet
