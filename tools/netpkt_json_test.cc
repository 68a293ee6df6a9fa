// The JSON writer of netpkt's --json output: escapes and object layout.
#include "tools/netpkt_json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(JsonObject, WritesFieldsInOrderWithTheSharedEscaping) {
  // Quotes, backslashes and control bytes escaped; a high byte as its
  // character in code page 437 (0x81 is u with diaeresis).
  EXPECT_EQ(R"({"n":4294967295,"i":-3,"s":"a\"b\\c\u000d\u0000\u007f\u00fc",)"
            R"("b":false,"z":null,"o":[1]})",
            netpkt::JsonObject()
                .Number("n", 4294967295u)
                .Signed("i", -3)
                .String("s", "a\"b\\c\r"s + '\0' + "\x7f\x81")
                .Bool("b", false)
                .Null("z")
                .Raw("o", "[1]")
                .str());
}

}  // namespace
