// AppendPacket on real files: the limit of the text's size, checked before
// the first byte is written, for texts of known and of unknown size.
#include "tools/netpkt_add.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/host_files.h"
#include "tests/temp_host.h"

namespace {

using testing_support::Packet;
using namespace std::string_literals;

class AppendPacketTest : public testing_support::TempHost {};

// The limit is lowered here so that an endless /dev/zero meets it soon; a
// regular file is measured before a byte is written.
TEST_F(AppendPacketTest, RefusesATextThatReadsPastTheLimit) {
  const std::string before = Packet(net_header_rec{}, "", "X");
  WriteFile("EXACT", std::string(1000, 'e'));
  WriteFile("OVER", std::string(1001, 'o'));
  WriteFile("NEARLY", std::string(998, 'n'));
  struct Case {
    const char* text_file;
    std::string text;
    const char* error;  // nullptr: the packet is added
  };
  const Case kCases[] = {
      {"/dev/zero", "", "the text from /dev/zero has more than 1000 bytes"},
      {"/dev/zero", "AB", "the text from /dev/zero has more than 1000 bytes"},
      {"OVER", "", "the text would have 1001 bytes"},
      {"NEARLY", "ABC", "the text would have 1001 bytes"},
      {"EXACT", "", nullptr},
      {"NEARLY", "AB", nullptr},
  };
  for (const bool existed : {true, false}) {
    for (const Case& c : kCases) {
      if (existed) {
        WriteFile("LOCAL.NET", before);
      } else {
        std::filesystem::remove(Path("LOCAL.NET"));
      }
      netpkt::AddRequest request;
      request.file = "LOCAL.NET";
      request.header.main_type = 2;
      request.text = c.text;
      request.text_file = c.text_file;
      request.max_text_bytes = 1000;
      std::string error;
      try {
        netpkt::AppendPacket(request);
      } catch (const std::exception& e) {
        error = e.what();
      }
      const std::string what = c.text_file + " "s + c.text;
      if (c.error == nullptr) {
        EXPECT_EQ("", error) << what;
        EXPECT_EQ(
            (existed ? before : "") +
                Packet(request.header, "", c.text + *ReadFile(c.text_file)),
            ReadFile("LOCAL.NET"))
            << what;
        continue;
      }
      EXPECT_NE(std::string::npos, error.find(c.error)) << what << error;
      if (existed) {
        EXPECT_EQ(before, ReadFile("LOCAL.NET")) << what;
      } else {
        EXPECT_FALSE(Exists("LOCAL.NET")) << what;
      }
    }
  }
}

}  // namespace
