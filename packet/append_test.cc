// Unit tests of whole-packet appends on real files: what a finished and a
// given-up append leave behind, and what is refused.
#include "packet/append.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "platform/file.h"
#include "tests/host_files.h"
#include "tests/temp_host.h"

namespace packet {
namespace {

using testing_support::MailHeader;
using testing_support::Packet;

// Appends name their files by bare name while the helpers build paths in the temporary host, so
// both meet only because that host is the current directory.
class AppendTest : public testing_support::TempHost {};

TEST_F(AppendTest, AppendKeepsAWholePacketAndTakesBackTheRest) {
  const std::string packet = Packet(MailHeader(1), "", "BOB");
  // Each pass may leave a file behind, so the cases without one remove it first; otherwise `made_`
  // would stay false.
  for (const bool existed : {true, false}) {
    for (const bool finish : {true, false}) {
      const std::string before = existed ? Packet(MailHeader(2), "", "x") : "";
      if (existed) {
        WriteFile("PQRPTMP.NET", before);
      } else {
        (void)std::remove(Path("PQRPTMP.NET").c_str());
      }
      {
        // This block ends the appender's life before the file is examined, since the undo runs in
        // its destructor.
        Appender appender;
        ASSERT_EQ(
            AppendOpen::kOpen,
            appender.Open("PQRPTMP.NET", Locking::kRequired, Reading::kNo));
        EXPECT_EQ(static_cast<int64_t>(before.size()), appender.start());
        platform::FileIdentity named;
        ASSERT_TRUE(platform::IdentityOfPath("PQRPTMP.NET", &named));
        EXPECT_EQ(named, appender.identity());
        // Two pieces make the undo depend on their sum: counting only one, the expected end would
        // differ from the file's length and nothing would be cut.
        ASSERT_TRUE(appender.Append(packet.data(), 10));
        ASSERT_TRUE(appender.Append(packet.data() + 10, packet.size() - 10));
        if (finish) {
          EXPECT_TRUE(appender.Finish(Sync::kYes));
        }
      }
      const std::string what = std::string(existed ? "existed" : "made") +
                               (finish ? ", finished" : ", given up");
      if (finish) {
        EXPECT_EQ(before + packet, ReadFile("PQRPTMP.NET")) << what;
      } else if (existed) {
        EXPECT_EQ(before, ReadFile("PQRPTMP.NET")) << what;
      } else {
        // Cut back to length 0, a file this append made loses its name too.
        EXPECT_FALSE(Exists("PQRPTMP.NET")) << what;
      }
    }
  }
}

// A file that ends inside a cut-short header or packet: CheckTail tells
// where and changes nothing; CutTornTail takes off exactly that entry, the
// next packet lands where it began, and every whole packet stays.
TEST_F(AppendTest, TornTailIsFoundAndOnlyItIsCut) {
  const std::string whole =
      Packet(MailHeader(1), "", "ALICE") + Packet(MailHeader(2), "", "B");
  net_header_rec big = MailHeader(3);
  big.length = 4000000000u;
  const std::string big_head = testing_support::HeaderBytes(big);
  const std::string cut_packet = Packet(MailHeader(4), "", "CAROL hello");
  struct Case {
    const char* what;
    std::string bytes;
    TailState found;
    size_t torn_at;
  };
  const Case kCases[] = {
      {"empty", "", TailState::kWhole, 0},
      {"whole", whole, TailState::kWhole, 0},
      {"cut header", whole + cut_packet.substr(0, 10), TailState::kTorn,
       whole.size()},
      {"cut text", whole + cut_packet.substr(0, cut_packet.size() - 1),
       TailState::kTorn, whole.size()},
      {"header of a huge packet", whole + big_head + "x", TailState::kTorn,
       whole.size()},
      {"torn only", cut_packet.substr(0, 30), TailState::kTorn, 0},
  };
  const std::string next = Packet(MailHeader(5), "", "DAVE");
  for (const Case& c : kCases) {
    WriteFile("QRPDEAD.NET", c.bytes);
    const bool torn = c.found == TailState::kTorn;
    const std::string kept = torn ? c.bytes.substr(0, c.torn_at) : c.bytes;
    {
      Appender appender;
      ASSERT_EQ(AppendOpen::kOpen,
                appender.Open("QRPDEAD.NET", Locking::kRequired, Reading::kYes))
          << c.what;
      const Tail checked = appender.CheckTail();
      EXPECT_EQ(c.found, checked.state) << c.what;
      EXPECT_EQ(c.torn_at, static_cast<size_t>(checked.at)) << c.what;
      EXPECT_EQ(c.bytes.size() - kept.size(), checked.bytes) << c.what;
      EXPECT_EQ(c.bytes, ReadFile("QRPDEAD.NET")) << c.what;
      EXPECT_EQ(torn ? TailState::kCut : TailState::kWhole,
                appender.CutTornTail().state)
          << c.what;
      EXPECT_EQ(static_cast<int64_t>(kept.size()), appender.start()) << c.what;
      ASSERT_TRUE(appender.Append(next.data(), next.size())) << c.what;
      ASSERT_TRUE(appender.Finish(Sync::kNo)) << c.what;
    }
    EXPECT_EQ(kept + next, ReadFile("QRPDEAD.NET")) << c.what;
  }
}

TEST_F(AppendTest, AppendRefusesWhatIsNoRegularFile) {
  MakeDir("DIR.NET");
  // Nothing opens the FIFO's other end, so a refusal that waited for one would hang here.
  ASSERT_EQ(0, mkfifo(Path("FIFO.NET").c_str(), 0600));
  for (const char* path : {"DIR.NET", "FIFO.NET"}) {
    Appender appender;
    EXPECT_EQ(AppendOpen::kRefused,
              appender.Open(path, Locking::kRequired, Reading::kYes))
        << path;
    // `check_` starts as kFailed, so this value shows that Open stored the reason.
    EXPECT_EQ(platform::OpenCheck::kNotRegular, appender.check()) << path;
  }
}

}  // namespace
}  // namespace packet
