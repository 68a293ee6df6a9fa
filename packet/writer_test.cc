// Unit tests of the packet writer: the stored bytes, field by field, and
// the sizes no header can tell.
#include "packet/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace packet {
namespace {

std::string Bytes(const std::vector<char>& out) {
  return std::string(out.begin(), out.end());
}

// Every field at its stored place, little-endian, list_len and length from
// the list and the text whatever the header said.
TEST(EncodePacket, LaysOutHeaderListAndText) {
  net_header_rec header{};
  header.tosys = 0x0102;
  header.touser = 0x0304;
  header.fromsys = 0x0506;
  header.fromuser = 0x0708;
  header.main_type = 0x090a;
  header.minor_type = 0x0b0c;
  header.list_len = 99;  // replaced
  header.daten = 0x11121314;
  header.length = 99;  // replaced
  header.method = 0x1516;
  const uint16_t kList[] = {0x2122, 0x2324};
  std::vector<char> out = {'>'};  // what was there stays in front
  ASSERT_TRUE(EncodePacket(header, kList, std::string_view("hi\0", 3), &out));
  const std::string kExpected(
      ">"
      "\x02\x01\x04\x03\x06\x05\x08\x07\x0a\x09\x0c\x0b"
      "\x02\x00"          // list_len
      "\x14\x13\x12\x11"  // daten
      "\x03\x00\x00\x00"  // length
      "\x16\x15"
      "\x22\x21\x24\x23"
      "hi\0",
      1 + 24 + 4 + 3);
  EXPECT_EQ(kExpected, Bytes(out));
}

TEST(EncodePacketStart, LeavesRoomForTheTextItAnnounces) {
  net_header_rec header{};
  header.main_type = kMainTypeNameMail;
  std::vector<char> out;
  ASSERT_TRUE(EncodePacketStart(header, {}, kMaxTextBytes, &out));
  ASSERT_EQ(kHeaderSize, out.size());
  EXPECT_EQ(std::string("\xff\xff\xff\xff", 4), Bytes(out).substr(18, 4));
}

TEST(EncodePacketStart, RefusesSizesTheHeaderCannotTell) {
  const std::vector<uint16_t> long_list(kMaxListWords + 1);
  struct Case {
    const char* name;
    size_t words;
    uint64_t text_bytes;
    bool fits;
  };
  const Case kCases[] = {
      {"largest list", kMaxListWords, 0, true},
      {"list one word too long", kMaxListWords + 1, 0, false},
      {"text one byte too long", 0, kMaxTextBytes + 1, false},
  };
  for (const Case& c : kCases) {
    std::vector<char> out = {'x'};
    EXPECT_EQ(c.fits, EncodePacketStart({}, std::span(long_list).first(c.words),
                                        c.text_bytes, &out))
        << c.name;
    EXPECT_EQ(c.fits ? 1 + kHeaderSize + 2 * c.words : 1, out.size()) << c.name;
  }
}

}  // namespace
}  // namespace packet
