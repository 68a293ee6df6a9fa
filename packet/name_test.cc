// Unit tests of the recipient name rule and of reading the name from a
// packet file.
#include "packet/name.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace packet
