// Text from packet files for the terminal: code page 437 decoded, control
// bytes, quotes and backslashes escaped.
#include "tools/netpkt_text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "include/cp437.h"

namespace {

using namespace std::string_literals;

TEST(ShowText, DecodesCodePage437AndEscapesControlBytes) {
  struct Case {
    std::string bytes;
    std::string shown;
  };
  const Case kCases[] = {
      {"plain text", "plain text"},
      {"\x80\xcd\xe1\xfb", "Ç═ß√"},
      {"\xff", "\u00a0"},                     // the last byte: no-break space
      {"\x1b[2J\r\n", "\\x1b[2J\\x0d\\x0a"},  // nothing reaches the terminal
      {"\x7f"s + '\0', "\\x7f\\x00"},
      // A quote or a backslash in a name cannot pass for the end of the
      // quoted name or for an escape.
      {"a\"b\\x", "a\\\"b\\\\x"},
      {"\\x1b", "\\\\x1b"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.shown, netpkt::ShowText(c.bytes)) << c.shown;
  }
}

// A slip in the table (a repeated or a plain ASCII entry) shows here.
TEST(Cp437ToUtf8, HighBytesBecomeDistinctNonAsciiCharacters) {
  std::set<std::string> seen;
  for (int b = 0x80; b <= 0xff; ++b) {
    const std::string utf8 = Cp437ToUtf8(std::string(1, char(b)));
    ASSERT_GE(utf8.size(), 2u) << b;
    EXPECT_TRUE(seen.insert(utf8).second) << b;
  }
}

}  // namespace
