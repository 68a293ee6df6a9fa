// Unit tests of the recipient name rule and of reading the name from a
// packet file.
#include "packet/name.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "tests/host_files.h"
#include "tests/temp_host.h"

namespace packet {
namespace {

TEST(CutRecipientName, EndsAtAControlByteOrTheLimit) {
  struct Case {
    std::string text;
    size_t available;  // bytes of text at hand
    size_t length;
  };
  const std::string seventy(70, 'x');
  const Case kCases[] = {
      {std::string("BOB\0x", 5), 5, 3},
      {"BOB\nx", 5, 3},
      {"BOB\r\nx", 6, 3},         // a carriage return ends it too
      {"J\xc3\xbcrgen\n", 8, 7},  // bytes of 128 and more belong to it
      {"A\x0c"
       "B",
       3, 1},  // 12 ends it
      {"A\x0e"
       "B",
       3, 3},  // 14 does not
      {"\x01"
       "BOB",
       4, 0},             // the empty name
      {seventy, 70, 60},  // at most 60 bytes
      {"BOBBY", 3, 3},    // never past the bytes at hand
      {"", 0, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(
        c.length,
        CutRecipientName(reinterpret_cast<const unsigned char*>(c.text.data()),
                         c.available))
        << c.text;
  }
}

class ReadNameTest : public testing_support::TempHost {};

// The name comes from the packet's own text, behind its list, and never
// from the bytes of the packet that follows.
TEST_F(ReadNameTest, ReadsTheTextOfItsOwnPacketOnly) {
  net_header_rec mail{};
  mail.main_type = kMainTypeNameMail;
  struct Case {
    std::string list, text, next;
    const char* name;
  };
  const Case kCases[] = {
      {"", "BOB\nhi", "", "BOB"},
      {std::string("\x01\x00\x02\x00\x03\x00", 6), "ALICE", "", "ALICE"},
      {"", "BO", "B-next", "BO"},
      {"", "", "BOB", ""},
      {"", std::string(70, 'x'), "",
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
  };
  for (const Case& c : kCases) {
    WriteFile("LOCAL.NET",
              "pad" + testing_support::Packet(mail, c.list, c.text) + c.next);
    platform::File file = platform::OpenFile(
        "LOCAL.NET", platform::Access::kReadOnly, platform::Create::kNo);
    net_header_rec header = mail;
    header.list_len = static_cast<uint16_t>(c.list.size() / 2);
    header.length = static_cast<uint32_t>(c.text.size());
    char name[kNameMax + 1];
    EXPECT_TRUE(ReadRecipientName(file, 3, header, name)) << c.name;
    EXPECT_STREQ(c.name, name);
    // The same from the bytes a reader holds, whatever follows them.
    const std::string held = c.text + c.next + "MORE";
    EXPECT_TRUE(ReadRecipientName(
        file, 3, header,
        std::span(reinterpret_cast<const unsigned char*>(held.data()),
                  held.size()),
        name))
        << c.name;
    EXPECT_STREQ(c.name, name);
  }
}

// Held bytes serve only when they cover what the name may take; fewer send
// the read to the file, so a name is never cut where a buffer ends.
TEST_F(ReadNameTest, HeldBytesServeOnlyWhenTheyCoverTheName) {
  net_header_rec mail{};
  mail.main_type = kMainTypeNameMail;
  mail.length = 7;
  WriteFile("LOCAL.NET", testing_support::Packet(mail, "", "CAROL\nx"));
  platform::File file = platform::OpenFile(
      "LOCAL.NET", platform::Access::kReadOnly, platform::Create::kNo);
  const unsigned char kHeld[] = {'D', 'A', 'V', 'E', '\n', 'y', 'z'};
  char name[kNameMax + 1];
  ASSERT_TRUE(ReadRecipientName(file, 0, mail, kHeld, name));
  EXPECT_STREQ("DAVE", name);  // from the bytes held, not the file
  ASSERT_TRUE(ReadRecipientName(file, 0, mail, std::span(kHeld, 6), name));
  EXPECT_STREQ("CAROL", name);  // too few held: read from the file
  net_header_rec empty = mail;
  empty.length = 0;
  ASSERT_TRUE(ReadRecipientName(file, 0, empty, {}, name));
  EXPECT_STREQ("", name);  // no text, nothing held
}

}  // namespace
}  // namespace packet
