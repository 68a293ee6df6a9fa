// End-to-end tests of quorp's start-up and scan of LOCAL.NET: the console
// bytes, carriage returns included, the exit status and the files after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/e2e/quorp_host.h"

namespace e2e {
namespace {

using testing_support::HeaderBytes;
using testing_support::NetworkRecord;
using testing_support::Packet;
using testing_support::RunOptions;

using QuorpScan = QuorpHost;

TEST_F(QuorpScan, StartUpMessagesComeInOrder) {
  // Replaces the TELV.INI that SetUp wrote with one that has no [quorp] section, which is what
  // makes quorp add the entry and announce it.
  WriteFile("TELV.INI", "; host profile\r\n[other]\r\nA=B\r\n");
  ASSERT_TRUE(std::filesystem::remove(Path("CONFIG.DAT")));
  WriteFile("NET/LOCAL.NET", "");
  const auto run = Run();
  EXPECT_EQ(0, run.status);
  // SetUp put the network list in DATA, while the fallback directory is shown as './data'. TESTNET
  // still appears in the last line, so the list was found although the case differs.
  EXPECT_EQ(kBanner + "Adding [quorp] entry to TELV.INI.\n" +
                "Unable to open CONFIG.DAT.  Assuming data dir is './data'\n" +
                "Processing file NET\\LOCAL.NET for TESTNET...\n",
            run.out);
  // The old text stays as it was, and the new section goes behind it after one empty line.
  EXPECT_EQ("; host profile\r\n[other]\r\nA=B\r\n\r\n[quorp]\r\n",
            ReadFile("TELV.INI"));
}

// The banner's double lines are code page 437 bytes: into a pipe they stay
// so, whatever the locale; a terminal is shown them as characters when its
// locale's character set is UTF-8, else as the bytes.
TEST_F(QuorpScan, BannerIsUtf8OnlyOnATerminalThatTakesIt) {
  WriteFile("NET/LOCAL.NET", "");
  const std::string kUtf8Banner =
      "\xE2\x95\x90\xE2\x95\x90QUORP 1.0 - name-addressed mail "
      "dispatcher\xE2\x95\x90\xE2\x95\x90\n";
  struct Case {
    const char* what;
    bool terminal;
    const char* lc_all;
    std::string banner;
  };
  const Case kCases[] = {
      {"pipe, UTF-8", false, "C.UTF-8", kBanner},
      {"pipe, C", false, "C", kBanner},
      {"terminal, UTF-8", true, "C.UTF-8", kUtf8Banner},
      {"terminal, C", true, "C", kBanner},
  };
  for (const Case& c : kCases) {
    RunOptions options;
    options.env = {{"LC_ALL", c.lc_all}};
    std::string out;
    if (c.terminal) {
      options.args = {"-qc", quorp_, "/dev/null"};
      options.env.push_back({"TELV_NET", std::nullopt});
      const auto run = testing_support::RunProgram("/usr/bin/script", options);
      EXPECT_EQ(0, run.status) << c.what;
      // The terminal turns each line feed into CR LF.
      out = run.out.substr(0, run.out.find("\r\n")) + "\n";
    } else {
      const auto run = Run(options);
      EXPECT_EQ(0, run.status) << c.what;
      out = run.out.substr(0, run.out.find('\n') + 1);
    }
    EXPECT_EQ(c.banner, out) << c.what;
  }
}

// SetUp makes the NET directory but no LOCAL.NET in it, so the run stops after the banner, before
// any "Processing file" line.
TEST_F(QuorpScan, MissingPacketFileEndsWithStatusOne) {
  const auto run = Run();
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(kBanner + "Unable to open NET\\LOCAL.NET.\n", run.out);
  EXPECT_FALSE(Exists("NET/LOCAL.NET"));  // never created
}

TEST_F(QuorpScan, EmptyPacketFileShowsNoProgressLine) {
  WriteFile("NET/LOCAL.NET", "");
  const auto run = Run();
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(Start(), run.out);
}

TEST_F(QuorpScan, OtherKindsAreShownAndLeftUntouched) {
  // Kind 65535 is the value of the processed mark, so the third packet stands for mail already
  // dispatched. It shows as -1, because the column prints the 16 bits as a signed number.
  const std::string bytes = Packet(Kind(2), "ab", "text") +
                            Packet(Kind(15), "", "notice") +
                            Packet(Kind(65535), "", "done");
  WriteFile("NET/LOCAL.NET", bytes);
  const auto run = Run();
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(Start() + KindLine("    2") + KindLine("   15") + KindLine("   -1"),
            run.out);
  EXPECT_EQ(bytes, ReadFile("NET/LOCAL.NET"));
}

// Values from 32768 up show as the value less 65536: 40000 becomes -25536 and 65535 becomes -1.
// The six characters of -25536 overflow the five-wide tosys column and are printed whole.
TEST_F(QuorpScan, FieldsShowAsSigned16BitNumbers) {
  net_header_rec nhr{};
  nhr.fromuser = 65535;
  nhr.fromsys = 32768;
  nhr.touser = 3;
  nhr.tosys = 40000;
  nhr.main_type = 65535;
  nhr.minor_type = 65535;
  WriteFile("NET/LOCAL.NET", HeaderBytes(nhr));
  const auto run = Run();
  EXPECT_EQ(Start() + "\r   -1@-32768 ->     3@-25536 type    -1/-1 \r",
            run.out);
}

// A wrong step reads the next header out of the bytes of the list or the
// text, which are filled with 'A' so that such a header shows.
TEST_F(QuorpScan, StepsOverListAndTextByTheirFullSize) {
  struct Case {
    const char* what;
    size_t list_bytes;
    size_t text_bytes;
  };
  // The step is 24 + 2 * list_len + length, so the first case gives 24 + 6 + 10 = 40. With
  // list_len 40000 the next header is at 24 + 80000 + 5 = 80029. A list size wrapped to 16 bits
  // would be 14464 and land at 14493, among the 'A' bytes, where a header would show type 16705
  // (0x4141).
  const Case kCases[] = {
      {"list_len 3, length 10: next header at +40", 6, 10},
      {"nothing behind the header: next at +24", 0, 0},
      {"list_len 40000 is 80000 bytes, not 16-bit wrapped", 80000, 5},
      {"list_len 65535", 131070, 0},
  };
  for (const Case& c : kCases) {
    WriteFile("NET/LOCAL.NET", Packet(Kind(2), std::string(c.list_bytes, 'A'),
                                      std::string(c.text_bytes, 'A')) +
                                   Packet(Kind(3), "", ""));
    const auto run = Run();
    EXPECT_EQ(0, run.status) << c.what;
    EXPECT_EQ(Start() + KindLine("    2") + KindLine("    3"), run.out)
        << c.what;
  }
}

// A length of 2^31 or more taken as a signed 32-bit number would step
// backwards and scan forever.
TEST_F(QuorpScan, HugeLengthIsPassedOverForward) {
  // The file ends right after this header. A packet of kind 2 that claims more bytes than the file
  // has draws no error and ends the scan with status 0, unlike mail to a name, which is reported
  // as incomplete.
  net_header_rec huge = Kind(2);
  huge.length = 0x80000010u;
  WriteFile("NET/LOCAL.NET", HeaderBytes(huge));
  auto run = Run();
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(Start() + KindLine("    2"), run.out);

  // In a sparse file the packet behind it is reached.
  {
    // Opening for both reading and writing keeps the header already in the file; output mode alone
    // would truncate it. The enclosing block closes the stream, and so flushes it, before quorp
    // runs again.
    std::fstream out(Path("NET/LOCAL.NET"),
                     std::ios::in | std::ios::out | std::ios::binary);
    // The sum is 0x80000028, which still fits in 32 unsigned bits. Seeking there leaves a hole, so
    // the file takes up little disk space despite its size of over 2 GB.
    out.seekp(static_cast<std::streamoff>(24 + huge.length));
    const std::string next = HeaderBytes(Kind(3));
    out.write(next.data(), static_cast<std::streamsize>(next.size()));
    ASSERT_TRUE(out.good());
  }
  run = Run();
  EXPECT_EQ(Start() + KindLine("    2") + KindLine("    3"), run.out);

  // The largest step a header can ask for: 24 + 131070 + 4294967295 = 4295098389, more than 32
  // bits can hold.
  net_header_rec largest = Kind(4);
  largest.list_len = 65535;
  largest.length = 0xFFFFFFFFu;
  WriteFile("NET/LOCAL.NET", HeaderBytes(largest));
  run = Run();
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(Start() + KindLine("    4"), run.out);
}

TEST_F(QuorpScan, CutShortHeaderIsReportedAndEndsTheScan) {
  // The first packet takes 24 + 4 = 28 bytes, hence the offset in the message. The 23 bytes behind
  // it are one short of a header.
  WriteFile("NET/LOCAL.NET",
            Packet(Kind(2), "", "abcd") + std::string(23, '\x07'));
  const auto run = Run();
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(Start() + KindLine("    2") +
                "\nIncomplete packet header at offset 28 of NET\\LOCAL.NET.\n",
            run.out);
}

TEST_F(QuorpScan, NetworkFollowsTelvNetAndTheLastDotArgument) {
  std::vector<std::string> records;
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    records.push_back(NetworkRecord("NET" + n, "N" + n + "\\", 1));
    WriteFile("N" + n + "/LOCAL.NET", "");
  }
  SetNetworks(records);
  struct Case {
    std::optional<std::string> telv_net;
    std::vector<std::string> args;
    int network;
  };
  const Case kCases[] = {
      {std::nullopt, {}, 0},     {"2", {}, 2}, {"1", {".2", "x", ".3"}, 3},
      {"2", {"3"}, 2},            // an argument without the point is ignored
      {std::nullopt, {".9"}, 0},  // beyond the last record: record 0
  };
  for (const Case& c : kCases) {
    RunOptions options;
    options.args = c.args;
    // Run puts an unset TELV_NET in front of this list, so the entry given here comes later and
    // decides.
    options.env = {{"TELV_NET", c.telv_net}};
    const auto run = Run(options);
    const std::string n = std::to_string(c.network);
    EXPECT_EQ(Start("N" + n + "\\LOCAL.NET", "NET" + n), run.out)
        << c.telv_net.value_or("unset") << " "
        << testing::PrintToString(c.args);
  }
}

TEST_F(QuorpScan, DirectoryIsUsedAsWritten) {
  // A directory of 69 characters and a name of 16 fill their fields in the record to the last
  // byte. A reader that relied on a closing NUL would run on into the bytes that follow, and the
  // shown path or name would give it away.
  const std::string full_dir(69, 'D');  // fills its field: no NUL
  struct Case {
    std::string dir;
    std::string file;  // where LOCAL.NET lies below the host
    std::string shown;
    std::string name = "TESTNET";
  };
  const Case kCases[] = {
      {"NET", "NETLOCAL.NET", "NETLOCAL.NET"},  // no separator is added
      {"C:\\HOST\\NET\\", "drive_c/HOST/NET/LOCAL.NET",
       "C:\\HOST\\NET\\LOCAL.NET"},
      {"c:\\host\\net\\", "drive_c/HOST/NET/LOCAL.NET",
       "c:\\host\\net\\LOCAL.NET"},  // the host's names are case-blind
      {full_dir, full_dir + "LOCAL.NET", full_dir + "LOCAL.NET",
       "SIXTEEN LETTERS!"},  // nor does the name's field
  };
  for (const Case& c : kCases) {
    SetNetworks({NetworkRecord(c.name, c.dir, 7)});
    WriteFile(c.file, HeaderBytes(Kind(2)));
    RunOptions options;
    // Stands in for drive C:, so the two cases with a drive letter resolve below the temporary
    // host.
    options.env = {{"TELV_DRIVE_C", Path("drive_c")}};
    const auto run = Run(options);
    EXPECT_EQ(0, run.status) << c.dir;
    EXPECT_EQ(Start(c.shown, c.name) + KindLine("    2"), run.out) << c.dir;
  }
}

TEST_F(QuorpScan, WithoutNetworkRecordTheCurrentDirectoryIsUsed) {
  ASSERT_TRUE(std::filesystem::remove(Path("DATA/NETWORKS.DAT")));
  WriteFile("LOCAL.NET", HeaderBytes(Kind(2)));
  const auto run = Run();
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(kBanner + "DATA/NETWORKS.DAT not found.\n" +
                "Processing file LOCAL.NET for ...\n" + KindLine("    2"),
            run.out);
}

// The progress lines of a long scan are gathered in a buffer of their own:
// one for every packet comes out, in order, past its first filling.
TEST_F(QuorpScan, ProgressOfALongScanComesWhole) {
  constexpr size_t kPackets = 30000;  // about 1.1 MiB of lines
  std::string local;
  std::string lines;
  for (size_t i = 0; i < kPackets; ++i) {
    local += Other("o");
    lines += kOtherLine;
  }
  WriteFile("NET/LOCAL.NET", local);
  const auto run = Run();
  EXPECT_EQ(0, run.status);
  EXPECT_TRUE(Start() + lines == run.out)
      << run.out.size() << " bytes, not " << (Start() + lines).size();
}

TEST_F(QuorpScan, HelpAndVersionTouchNoFile) {
  // A normal start can write to TELV.INI, so a directory that is still empty afterwards shows that
  // the option was answered before any of that work.
  MakeDir("empty");
  RunOptions options;
  options.cwd = Path("empty");
  options.args = {"--version"};
  auto run = Run(options);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("QUORP 1.0\n", run.out);

  options.args = {"--help"};
  run = Run(options);
  EXPECT_EQ(0, run.status);
  // rfind with position 0 can match only at the start, so this checks that the output begins with
  // the usage line, with no banner before it.
  EXPECT_EQ(0u, run.out.rfind("Usage: quorp [OPTION]... [.N]\n", 0)) << run.out;
  EXPECT_TRUE(std::filesystem::is_empty(Path("empty")));

  // Beside a network argument it still only answers.
  options.args = {"-h", ".0"};
  run = Run(options);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(0u, run.out.rfind("Usage: quorp [OPTION]... [.N]\n", 0)) << run.out;
  EXPECT_TRUE(std::filesystem::is_empty(Path("empty")));
}

}  // namespace
}  // namespace e2e
