// The JSON writer of netpkt list --json: escapes and object layout.
#include "tools/netpkt_json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(JsonString, EscapesQuotesBackslashesAndControlBytes) {
  EXPECT_EQ(R"("a\"b\\c\u000d\u0000\u007f\u001f é")",
            netpkt::JsonString("a\"b\\c\r"s + '\0' + "\x7f\x1f é"));
  EXPECT_EQ(R"({"n":4294967295,"s":"x","b":false,"z":null})",
            netpkt::JsonObject()
                .Number("n", 4294967295u)
                .String("s", "x")
                .Bool("b", false)
                .Null("z")
                .str());
}

}  // namespace
