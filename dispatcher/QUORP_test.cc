// Unit tests of the result of process_msg; the whole program is tested end
// to end in tests/e2e/.
#include "dispatcher/QUORP.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/host_files.h"
#include "tests/scoped_env.h"
#include "tests/temp_host.h"

// The result says whether a handler was run (or its start tried), which
// the scan does not look at but a caller of process_msg may.
class ProcessMsgTest : public testing_support::TempHost {
 protected:
  void SetUp() override {
    TempHost::SetUp();
    std::memset(&Net, 0, sizeof Net);  // LOCAL.NET in the current directory
    netnum = 0;
    WriteFile("TELV.INI", "[quorp]\r\nBOB=true\r\nNOBODY=no-such-handler\r\n");
  }

  int Dispatch(const std::string& packet) {
    WriteFile("LOCAL.NET", packet);
    platform::File file = platform::OpenFile(
        "LOCAL.NET", platform::Access::kReadWrite, platform::Create::kNo);
    EXPECT_TRUE(file.is_open());
    net_header_rec nhr;
    std::memcpy(&nhr, packet.data(), sizeof nhr);
    EXPECT_EQ(int64_t{24}, file.Seek(24, platform::Whence::kStart));
    return process_msg(&nhr, 0, file);
  }
};

TEST_F(ProcessMsgTest, ResultTellsWhetherAHandlerWasRun) {
  struct Case {
    const char* what;
    std::string packet;
    int result;
  };
  std::string cut_short = testing_support::MailPacket("BOB\n");
  cut_short.resize(cut_short.size() - 1);
  const Case kCases[] = {
      {"handled", testing_support::MailPacket("BOB\n"), 1},
      {"handler cannot start", testing_support::MailPacket("NOBODY\n"), 1},
      {"no handler", testing_support::MailPacket("CAROL\n"), 0},
      {"incomplete", cut_short, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.result, Dispatch(c.packet)) << c.what;
  }
}

// Another program rewrote the header in LOCAL.NET after the caller read it:
// the message is not handed out on the strength of the old header, and
// the file keeps the bytes the other program wrote.
TEST_F(ProcessMsgTest, HeaderChangedSinceItWasReadIsNotHandedOut) {
  WriteScript("bin/probe", "echo ran > '" + Path("ran") + "'");
  const testing_support::ScopedEnv path("PATH", Path("bin") + ":/usr/bin:/bin");
  WriteFile("TELV.INI", "[quorp]\r\nBOB=probe\r\n");
  const std::string packet = testing_support::MailPacket("BOB\n");
  WriteFile("LOCAL.NET", packet);
  platform::File file = platform::OpenFile(
      "LOCAL.NET", platform::Access::kReadWrite, platform::Create::kNo);
  ASSERT_TRUE(file.is_open());
  net_header_rec nhr;
  std::memcpy(&nhr, packet.data(), sizeof nhr);
  ++nhr.fromuser;  // as it was when the caller read it

  testing::internal::CaptureStdout();
  const int result = process_msg(&nhr, 0, file);
  (void)std::fflush(stdout);
  EXPECT_EQ(
      "\nProcessing message for \"BOB\": Invoking probe\n"
      "\nError: LOCAL.NET changed under the scan: message for \"BOB\" "
      "not handed out.\n",
      testing::internal::GetCapturedStdout());
  EXPECT_EQ(0, result);
  EXPECT_FALSE(Exists("ran"));
  EXPECT_EQ(packet, ReadFile("LOCAL.NET"));
  EXPECT_FALSE(Exists("PQRPTMP.NET"));
}
