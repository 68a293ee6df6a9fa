// End-to-end tests of the dispatch of name-addressed mail on a healthy host:
// real handler scripts on PATH, the console bytes, and LOCAL.NET, QUORP.NET
// and PQRPTMP.NET on disk after the run. Faults are in faults_test.cc.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/e2e/quorp_host.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::HeaderBytes;
using testing_support::MailPacket;
using testing_support::NetworkRecord;
using testing_support::Packet;
using testing_support::RunOptions;
using testing_support::RunResult;

using QuorpDispatch = QuorpHost;

TEST_F(QuorpDispatch, RecipientNameIsCutFromThePacketsOwnText) {
  net_header_rec letters{};  // a header whose first bytes end no name
  letters.tosys = letters.touser = 0x4141;
  letters.main_type = 2;
  const std::string seventy(70, 'x');
  struct Case {
    std::string packet;
    std::string name;
  };
  const Case kCases[] = {
      {MailPacket(std::string("BOB\0rest", 8)), "BOB"},
      {MailPacket("BOB\nrest"), "BOB"},
      {MailPacket("BOB\r\nrest"), "BOB"},  // the CR is no part of it
      {MailPacket("J\xfcRGEN\n"), "J\xfcRGEN"},
      {MailPacket(seventy), seventy.substr(0, 60)},
      {MailPacket("\x01"
                  "BOB"),
       ""},
      // Never the bytes of the packet that follows.
      {MailPacket("BO") + HeaderBytes(letters), "BO"},
  };
  for (const Case& c : kCases) {
    WriteFile("NET/LOCAL.NET", c.packet);
    const RunResult run = RunWithHandlers();
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(Start() + kMailLine + NotFound(c.name),
              run.out.substr(0, Start().size() + kMailLine.size() +
                                    NotFound(c.name).size()))
        << c.name;
    EXPECT_EQ(c.packet, ReadFile("NET/LOCAL.NET")) << c.name;
    EXPECT_FALSE(Exists("NET/QUORP.NET"));
    EXPECT_FALSE(Exists("NET/PQRPTMP.NET"));
  }

  // Behind a list of list_len 3 the name starts after the list's 6 bytes.
  net_header_rec mail{};
  mail.main_type = 7;
  WriteFile("NET/LOCAL.NET", Packet(mail, "ABCDEF", "ANN\n"));
  EXPECT_NE(std::string::npos, RunWithHandlers().out.find(NotFound("ANN")));
}

TEST_F(QuorpDispatch, HandledPacketGetsTheProcessedMark) {
  Profile("BOB=ok\r\n");
  Handler("ok", "exit 0");
  const std::string mail = MailPacket("BOB\r\nHello, Bob.\r\n");
  const std::string before = Other() + mail + Other();
  WriteFile("NET/LOCAL.NET", before);
  // An older, longer extract left behind leaves no tail behind the packet.
  WriteFile("NET/QUORP.NET", std::string(500, 'z'));
  RunResult run = RunWithHandlers();
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(
      Start() + kOtherLine + kMailLine + Invoking("BOB", "ok") + kOtherLine,
      run.out);
  EXPECT_EQ(Marked(before, Other().size()), ReadFile("NET/LOCAL.NET"));
  EXPECT_EQ("QUORP.NET\n.0\n", ReadFile("rec/ok/args"));
  EXPECT_EQ(dir() + "\n", ReadFile("rec/ok/cwd"));
  EXPECT_EQ(mail, ReadFile("rec/ok/extract"));  // main_type still 7
  EXPECT_FALSE(Exists("NET/QUORP.NET"));
  EXPECT_FALSE(Exists("NET/PQRPTMP.NET"));

  // Later runs pass the marked packet by.
  run = RunWithHandlers();
  EXPECT_EQ(Start() + kOtherLine + "\r    1@2 ->     0@    1 type    -1/0 \r" +
                kOtherLine,
            run.out);
  EXPECT_EQ(1u, Runs("ok"));
}

// A network directory relative to a drive's own directory (C:NET\, the
// drive without a trailing separator): the extract, the handler and the
// mark all find the network where it lies.
TEST_F(QuorpDispatch, NetworkDirectoryRelativeToADrive) {
  SetNetworks({testing_support::NetworkRecord("TESTNET", "C:NET\\", 7)});
  Profile("BOB=ok\r\n");
  Handler("ok", "exit 0", "drive_c/NET/");
  const std::string mail = MailPacket("BOB\r\nHello, Bob.\r\n");
  WriteFile("drive_c/NET/LOCAL.NET", mail);
  RunOptions options;
  options.env = {{"TELV_DRIVE_C", Path("drive_c")}};
  const RunResult run = RunWithHandlers(options);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(Start("C:NET\\LOCAL.NET") + kMailLine + Invoking("BOB", "ok"),
            run.out);
  EXPECT_EQ(mail, ReadFile("rec/ok/extract"));
  EXPECT_EQ(Marked(mail, 0), ReadFile("drive_c/NET/LOCAL.NET"));
  EXPECT_FALSE(Exists("drive_c/NET/QUORP.NET"));
}

// The header's layout, byte for byte, with no help from the record type
// (the other tests build their bytes from it, so a field out of place would
// pass them): a packet of raw bytes shows each field from its own place,
// the notice of a failed run and the processed mark are these exact bytes.
TEST_F(QuorpDispatch, HeaderFieldsAreReadAndWrittenInTheirPlaces) {
  // tosys 0x0102, touser 0x0304, fromsys 0x0506, fromuser 0x0708, type 7,
  // minor 9, no list, daten 0x0A0B0C0D, length 4, method 0x0E0F.
  const std::string mail(
      "\x02\x01\x04\x03\x06\x05\x08\x07\x07\x00\x09\x00\x00\x00\x0d\x0c"
      "\x0b\x0a\x04\x00\x00\x00\x0f\x0e"
      "BOB\n",
      28);
  const std::string line = "\r 1800@1286 ->   772@  258 type     7/9 \r";
  const std::string notice = "QUORP 1.0: 3 error execing bad for BOB";
  // To and from user 1 and system 7 of this host, type 15, length 39.
  const std::string ssm =
      std::string(
          "\x07\x00\x01\x00\x07\x00\x00\x00\x0f\x00\x00\x00\x00\x00\x00\x00"
          "\x00\x00\x27\x00\x00\x00\x00\x00",
          24) +
      notice + std::string(1, '\0');
  WriteFile("NET/LOCAL.NET", mail);
  Profile("BOB=bad\r\n");
  Handler("bad", "exit 3");
  RunResult run = RunWithHandlers();
  EXPECT_EQ(Start() + line + Invoking("BOB", "bad"), run.out);
  EXPECT_EQ(mail, ReadFile("rec/bad/extract"));
  EXPECT_EQ(ssm, ReadFile("NET/PQRPTMP.NET"));
  EXPECT_EQ(mail, ReadFile("NET/LOCAL.NET"));

  Profile("BOB=ok\r\n");
  Handler("ok", "exit 0");
  run = RunWithHandlers();
  EXPECT_EQ(Start() + line + Invoking("BOB", "ok"), run.out);
  EXPECT_EQ(
      std::string("\x02\x01\x04\x03\x06\x05\x08\x07\xff\xff\x09\x00\x00\x00\x0d"
                  "\x0c\x0b\x0a\x04\x00\x00\x00\x0f\x0e"
                  "BOB\n",
                  28),
      ReadFile("NET/LOCAL.NET"));
}

// The scan reads headers in large blocks, and its output goes out a few
// system calls per buffer, not two per packet: into a pipe fully buffered,
// onto a terminal (script(1) gives quorp one) paced to ten flushes a
// second. The handler of the last packet reads quorp's own counts of read
// and write calls.
TEST_F(QuorpDispatch, ScanReadsAndWritesInLargeBlocks) {
  if (!std::filesystem::exists("/proc/self/io")) {
    GTEST_SKIP() << "this kernel keeps no I/O counts";
  }
  if (UnderValgrind()) {
    GTEST_SKIP() << "the counts would include valgrind's own calls";
  }
  const size_t kPackets = 20000;
  std::string bytes;
  for (size_t i = 0; i < kPackets; ++i) {
    bytes += Other("12345678");
  }
  WriteFile("NET/LOCAL.NET", bytes + MailPacket("BOB\n"));
  Profile("BOB=count\r\n");
  Handler("count", "cat /proc/$PPID/io > \"$r/io\"");
  for (const bool terminal : {false, true}) {
    ClearRecords();
    WriteFile("NET/LOCAL.NET", bytes + MailPacket("BOB\n"));
    RunOptions options;
    if (terminal) {
      ASSERT_TRUE(fs::exists("/usr/bin/script"));
      quorp_ = "/usr/bin/script";
      options.args = {"-qec", QUORP_BIN, "/dev/null"};
    }
    const RunResult run = RunWithHandlers(options);
    quorp_ = QUORP_BIN;
    ASSERT_EQ(0, run.status) << terminal;
    const std::string io = ReadFile("rec/count/io").value_or("");
    auto count = [&io](const std::string& name) {
      const size_t at = io.find(name + ": ");
      return at == std::string::npos
                 ? kPackets
                 : std::stoul(io.substr(at + name.size() + 2));
    };
    // About ten blocks of headers and a dozen of output, plus the start-up.
    EXPECT_LT(count("syscr"), 100u) << "terminal " << terminal << "\n" << io;
    EXPECT_LT(count("syscw"), 100u) << "terminal " << terminal << "\n" << io;
  }
}

TEST_F(QuorpDispatch, FailedRunAppendsANoticeAndLeavesThePacketPending) {
  struct Case {
    const char* profile_value;
    const char* script;  // body of bin/<profile_value>, or null for none
    const char* notice;
    const char* extra_output;
  };
  const Case kCases[] = {
      {"fails", "exit 3", "QUORP 1.0: 3 error execing fails for BOB", ""},
      {"missing", nullptr, "QUORP 1.0: -1 error execing missing for BOB",
       "Can't invoke missing\n"},
      // The whole value names the program; nothing is split off it.
      {"fails 0", nullptr, "QUORP 1.0: -1 error execing fails 0 for BOB",
       "Can't invoke fails 0\n"},
  };
  const Case* last = nullptr;
  for (const Case& c : kCases) {
    if (c.script == nullptr && UnderValgrind()) {
      continue;
    }
    last = &c;
    Profile(std::string("BOB=") + c.profile_value + "\r\n");
    if (c.script != nullptr) {
      WriteScript(std::string("bin/") + c.profile_value, c.script);
    }
    fs::remove(Path("NET/PQRPTMP.NET"));
    const std::string before = MailPacket("BOB\n") + Other();
    WriteFile("NET/LOCAL.NET", before);
    const RunResult run = RunWithHandlers();
    EXPECT_EQ(0, run.status) << c.notice;
    EXPECT_EQ(Start() + kMailLine + Invoking("BOB", c.profile_value) +
                  c.extra_output + kOtherLine,
              run.out);
    EXPECT_EQ(before, ReadFile("NET/LOCAL.NET")) << c.notice;
    EXPECT_EQ(Ssm(c.notice), ReadFile("NET/PQRPTMP.NET")) << c.notice;
    EXPECT_FALSE(Exists("NET/QUORP.NET")) << c.notice;
  }

  // The packet stays pending: the next run dispatches it again and puts
  // a second notice behind the first.
  RunWithHandlers();
  EXPECT_EQ(Ssm(last->notice) + Ssm(last->notice), ReadFile("NET/PQRPTMP.NET"));
}

TEST_F(QuorpDispatch, LongNamesAreUsedWholeAndTheNoticeCutTo77) {
  // The longest value a one-letter key can have in TELV.INI: the rest of
  // a 118-character line.
  const std::string handler(116, 'h');
  Profile("X=" + handler + "\r\n");
  Handler(handler, "exit 5");
  WriteFile("NET/LOCAL.NET", MailPacket("X\n"));
  RunWithHandlers();
  EXPECT_EQ(1u, Runs(handler));
  const std::string notice =
      ("QUORP 1.0: 5 error execing " + handler + " for X").substr(0, 77);
  const std::string ssm = Ssm(notice);
  EXPECT_EQ(ssm, ReadFile("NET/PQRPTMP.NET"));
  EXPECT_EQ(24u + 78u, ssm.size());
}

TEST_F(QuorpDispatch, HandlerLearnsTheNetworkAndFindsTheExtractThere) {
  SetNetworks({NetworkRecord("ZERO", "N0\\", 7),
               NetworkRecord("ONE", "N1\\", 7),
               NetworkRecord("TWO", "N2\\", 7)});
  Profile("BOB=ok\r\n");
  Handler("ok", "exit 0", "N2/");
  // A list and a large text are copied whole.
  std::string text = "BOB\n";
  for (int i = 0; text.size() < 100000; ++i) {
    text += static_cast<char>(i * 7);
  }
  text.resize(100000);
  net_header_rec mail{};
  mail.main_type = 7;
  mail.daten = 0x12345678;
  mail.method = 9;
  const std::string packet = Packet(mail, "L1L2L3", text);
  WriteFile("N2/LOCAL.NET", packet);
  RunOptions options;
  options.args = {".2"};
  const RunResult run = RunWithHandlers(options);
  EXPECT_EQ("QUORP.NET\n.2\n", ReadFile("rec/ok/args"));
  EXPECT_EQ(packet, ReadFile("rec/ok/extract"));
  EXPECT_EQ(Marked(packet, 0), ReadFile("N2/LOCAL.NET"));
  EXPECT_FALSE(Exists("N2/QUORP.NET"));
}

TEST_F(QuorpDispatch, EmptyNetworkDirectoryMeansTheCurrentOne) {
  SetNetworks({NetworkRecord("TESTNET", "", 7)});
  Profile("BOB=fails\r\n");
  Handler("fails", "exit 1", "");
  const std::string mail = MailPacket("BOB\n");
  WriteFile("LOCAL.NET", mail);
  RunWithHandlers();
  EXPECT_EQ(mail, ReadFile("rec/fails/extract"));
  EXPECT_EQ(Ssm("QUORP 1.0: 1 error execing fails for BOB"),
            ReadFile("PQRPTMP.NET"));
  EXPECT_FALSE(Exists("QUORP.NET"));
}

TEST_F(QuorpDispatch, PacketReachingPastTheEndIsNotDispatched) {
  Profile("BOB=ok\r\n");
  Handler("ok", "exit 0");
  net_header_rec mail{};
  mail.main_type = 7;
  struct Case {
    const char* what;
    uint16_t list_len;
    uint32_t length;
    std::string rest;  // the bytes behind the header
  };
  const Case kCases[] = {
      {"text cut short", 0, 100, "BOB\nhalf a message"},
      {"list cut short", 8, 4, "0123"},
  };
  for (const Case& c : kCases) {
    mail.list_len = c.list_len;
    mail.length = c.length;
    const std::string bytes = HeaderBytes(mail) + c.rest;
    WriteFile("NET/LOCAL.NET", bytes);
    const std::string name = c.list_len == 0 ? "BOB" : "";
    const RunResult run = RunWithHandlers();
    EXPECT_EQ(Start() + "\r    0@0 ->     0@    0 type     7/0 \r" +
                  "\nError: message for \"" + name + "\" is incomplete.\n",
              run.out)
        << c.what;
    EXPECT_EQ(bytes, ReadFile("NET/LOCAL.NET")) << c.what;
    EXPECT_EQ(0u, Runs("ok")) << c.what;
    EXPECT_FALSE(Exists("NET/QUORP.NET")) << c.what;
  }
}

TEST_F(QuorpDispatch, HandlerOutputStandsBelowTheMessageThatStartedIt) {
  Profile("BOB=talker\r\n");
  WriteScript("bin/talker", "echo 'handler speaking'");
  WriteFile("NET/LOCAL.NET", MailPacket("BOB\n") + Other());
  const RunResult run = RunWithHandlers();
  EXPECT_EQ(Start() + kMailLine + Invoking("BOB", "talker") +
                "handler speaking\n" + kOtherLine,
            run.out);
}

// Mail for several recipients, each with its own outcome, and handlers that
// change the profile and LOCAL.NET on the way: both count from the next
// packet on.
TEST_F(QuorpDispatch, EachRecipientGetsItsOwnOutcome) {
  const std::string ann = MailPacket("ANN\n");
  const std::string bob = MailPacket("BOB\n");
  const std::string carl = MailPacket("CARL\n");
  const std::string other = Other();
  const std::string dave = MailPacket("DAVE\n");
  const size_t other_at = ann.size() + bob.size() + carl.size();
  Profile("ANN=ok\r\nBOB=bad\r\n");
  // ANN's handler turns the packet of another kind into a notice (15) and
  // gives DAVE a handler.
  Handler("ok", "printf '\\017' | dd of=NET/LOCAL.NET bs=1 seek=" +
                    std::to_string(other_at + 8) +
                    " conv=notrunc 2>/dev/null\n"
                    "printf 'DAVE=ok\\r\\n' >> TELV.INI\n"
                    "exit 0");
  Handler("bad", "exit 2");
  const std::string before = ann + bob + carl + other + dave;
  WriteFile("NET/LOCAL.NET", before);
  const RunResult run = RunWithHandlers();
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(Start() + kMailLine + Invoking("ANN", "ok") + kMailLine +
                Invoking("BOB", "bad") + kMailLine + NotFound("CARL") +
                "\r    1@2 ->     0@    1 type    15/0 \r" + kMailLine +
                Invoking("DAVE", "ok"),
            run.out);
  std::string after = Marked(Marked(before, 0), other_at + other.size());
  after[other_at + 8] = '\x0f';
  EXPECT_EQ(after, ReadFile("NET/LOCAL.NET"));
  EXPECT_EQ(Ssm("QUORP 1.0: 2 error execing bad for BOB"),
            ReadFile("NET/PQRPTMP.NET"));
  EXPECT_EQ(2u, Runs("ok"));
}

// The extract is made anew: a link left at its name is not written through.
TEST_F(QuorpDispatch, ExtractIsNeverWrittenThroughALink) {
  Profile("BOB=ok\r\n");
  Handler("ok", "exit 0");
  const std::string mail = MailPacket("BOB\n");
  WriteFile("NET/LOCAL.NET", mail);
  WriteFile("victim", "precious");
  ASSERT_EQ(0, symlink(Path("victim").c_str(), Path("NET/QUORP.NET").c_str()));
  const RunResult run = RunWithHandlers();
  EXPECT_EQ(Start() + kMailLine + Invoking("BOB", "ok"), run.out);
  EXPECT_EQ("precious", ReadFile("victim"));
  EXPECT_EQ(mail, ReadFile("rec/ok/extract"));
  EXPECT_EQ(Marked(mail, 0), ReadFile("NET/LOCAL.NET"));
  EXPECT_FALSE(Exists("NET/QUORP.NET"));
}

// A stale extract whose name differs in case is the extract all the same:
// it goes, and the new one is made under the name as the host writes it.
TEST_F(QuorpDispatch, StaleExtractOfAnotherCaseIsReplaced) {
  Profile("BOB=ok\r\n");
  Handler("ok", "exit 0");
  const std::string mail = MailPacket("BOB\n");
  WriteFile("NET/LOCAL.NET", mail);
  WriteFile("NET/quorp.net", std::string(500, 'z'));
  const RunResult run = RunWithHandlers();
  EXPECT_EQ(Start() + kMailLine + Invoking("BOB", "ok"), run.out);
  EXPECT_EQ(mail, ReadFile("rec/ok/extract"));
  EXPECT_EQ(Marked(mail, 0), ReadFile("NET/LOCAL.NET"));
  EXPECT_FALSE(Exists("NET/quorp.net"));
  EXPECT_FALSE(Exists("NET/QUORP.NET"));
}

}  // namespace
}  // namespace e2e
