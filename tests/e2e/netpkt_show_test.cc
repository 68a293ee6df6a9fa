// netpkt show and requeue run end to end: one packet shown whole or as its
// raw bytes, and processed mail handed back to quorp, never while a run
// holds the network.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/lock.h"
#include "tests/e2e/netpkt_host.h"
#include "tests/e2e/quorp_host.h"
#include "tests/host_files.h"
#include "tests/run_program.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::HeaderBytes;
using testing_support::Packet;
using testing_support::RunResult;
using namespace std::string_literals;

// The fields every shown packet begins with, for `h` at `offset`.
std::string Fields(uint64_t offset, const net_header_rec& h,
                   const std::string& kind) {
  // Pads a label to 12 columns, the width at which show starts each value. The resize would also
  // cut a longer label; the longest one here, "minor_type", has 10 characters, so two spaces
  // remain.
  const auto line = [](const char* name, const std::string& value) {
    std::string label(name);
    label.resize(12, ' ');
    return label + value + "\n";
  };
  // The order is that of show's output, not that of Header's parameters: the system comes before
  // the user, and the receiver before the sender. `kind` is put straight behind the main_type
  // number, so a caller passes its leading space, as in " (notice)", or "" for a type without a
  // word of its own.
  return line("offset", std::to_string(offset)) +
         line("tosys", std::to_string(h.tosys)) +
         line("touser", std::to_string(h.touser)) +
         line("fromsys", std::to_string(h.fromsys)) +
         line("fromuser", std::to_string(h.fromuser)) +
         line("main_type", std::to_string(h.main_type) + kind) +
         line("minor_type", std::to_string(h.minor_type)) +
         line("list_len", std::to_string(h.list_len)) +
         line("daten", std::to_string(h.daten)) +
         line("length", std::to_string(h.length)) +
         line("method", std::to_string(h.method));
}

// `header` as Packet writes it, list_len and length set.
net_header_rec Sized(net_header_rec header, size_t words, size_t text) {
  // `words` counts 16-bit list words, not bytes: a list of 6 bytes is given as 3. Packet fills
  // both fields in the bytes it returns, but Fields reads them from the header itself, so an
  // expected header has to carry them too.
  header.list_len = static_cast<uint16_t>(words);
  header.length = static_cast<uint32_t>(text);
  return header;
}

// One packet of each kind is shown: pending mail, processed mail, a notice and a type with no word
// of its own. The whole output is compared, so a missing or an additional line fails as well.
TEST_F(NetpktTest, ShowPrintsEveryFieldTheListAndTheText) {
  // The words 0 to 11, each as two bytes with the low byte first. The braces build a string of
  // exactly two characters, so the NULs stay in it; a C string would end at the first one.
  std::string twelve_words;
  // Twelve words are two more than one output line takes: show prints ten, then goes on below
  // them, indented to the value column.
  for (char w = 0; w < 12; ++w) {
    twelve_words += std::string{w, '\0'};
  }
  // Type 2 is neither mail nor a notice, so show gives no kind and no name for it, only the list
  // and the text.
  net_header_rec dated = Header(4, 3, 2, 1, 2, 9);
  // This value is above 2147483647, so a field printed as a signed 32-bit number would come out
  // negative.
  dated.daten = 4000000000u;
  dated.method = 77;
  // The new packet stands where KnownFile's cut-short header began.
  WriteFile("LOCAL.NET", KnownFile().substr(0, 164) +
                             Packet(dated, twelve_words, "\x1b[2J"));
  struct Case {
    uint64_t offset;
    std::string shown;
  };
  // Control bytes are shown as \xNN, and a line feed is followed by a real line break as well:
  // "BOB\nhello" takes two lines, the first ending in \x0a. A text that ends in a line feed gets
  // no second break, as the first case shows. Byte 0x82 of the notice appears as é, and the escape
  // byte of the last text never reaches the output raw.
  const Case kCases[] = {
      {0, Fields(0, Sized(Header(1, 2, 0, 1, 7), 3, 10), " (pending mail)") +
              "list        1 2 3\n"
              "name        \"ALICE\"\n"
              "text\n"
              "ALICE\\x00Hi\\x0d\\x0a\n"},
      {40, Fields(40, Sized(Header(1, 2, 5, 1, 65535, 3), 0, 9),
                  " (processed mail)") +
               "name        \"BOB\"\n"
               "text\n"
               "BOB\\x0a\n"
               "hello\n"},
      {73, Fields(73, Sized(Header(0, 1, 1, 1, 15), 0, 42), " (notice)") +
               "text\n"
               "QUORP 1.0: 3 error execing café\\x09x for BOB\\x00\n"},
      {164, Fields(164, Sized(dated, 12, 4), "") +
                "list        0 1 2 3 4 5 6 7 8 9\n"
                "            10 11\n"
                "text\n"
                "\\x1b[2J\n"},
  };
  // The offsets 0, 40, 73 and 164 are the sums of the packet sizes before them: the first packet
  // has 24 header bytes, 6 list bytes and 10 text bytes, so the next begins at 40.
  for (const Case& c : kCases) {
    const RunResult r = Netpkt({"show", "LOCAL.NET", std::to_string(c.offset)});
    EXPECT_EQ(0, r.status) << c.offset << ": " << r.err;
    EXPECT_EQ(c.shown, r.out) << c.offset;
  }
}

// A packet cut short can still be shown, with what is there and a count of what is not, but it
// cannot be written raw.
TEST_F(NetpktTest, ShowTellsWhatACutShortPacketLacks) {
  net_header_rec h = Header(1, 2, 0, 1, 7);
  // Set by hand and written by HeaderBytes, because Packet would put in the true length. The
  // header announces 100 bytes and 6 follow ("CAROL" and its NUL), so 94 are missing.
  h.length = 100;
  WriteFile("LOCAL.NET", HeaderBytes(h) + "CAROL\0"s);
  const RunResult r = Netpkt({"show", "LOCAL.NET", "0"});
  EXPECT_EQ(0, r.status) << r.err;
  // The length shown is the 100 that the header announces, not the 6 bytes found. The name can be
  // told all the same, since its NUL lies before the cut.
  EXPECT_EQ(Fields(0, h, " (pending mail)") +
                "missing     94 bytes beyond the end of the file (cut short)\n"
                "name        \"CAROL\"\n"
                "text\n"
                "CAROL\\x00\n",
            r.out);
  // Raw output is meant to be a whole packet, so the same packet fails here. The empty standard
  // output matters: a caller who redirects it must not be left with part of a packet.
  const RunResult raw = Netpkt({"show", "--raw", "LOCAL.NET", "0"});
  EXPECT_EQ(1, raw.status);
  EXPECT_EQ("", raw.out);
  EXPECT_NE(std::string::npos,
            raw.err.find("the packet at offset 0 of LOCAL.NET is cut short: "
                         "94 bytes are missing"))
      << raw.err;
}

// Each packet's bytes, a text of several read chunks among them.
TEST_F(NetpktTest, ShowRawWritesThePacketsBytesUnchanged) {
  // 24 header bytes, 2 list bytes and 200009 text bytes make 200035. High bytes, a carriage
  // return, a line feed and 0x1a are what a conversion of text would change on the way out.
  const std::string large =
      Packet(Header(1, 2, 0, 1, 7), "\1\0"s,
             "ALICE\0"s + std::string(200000, '\xfe') + "\r\n\x1a");
  // The 10 bytes of the cut-short header are dropped, so that the large packet starts at 164,
  // where a header is expected.
  const std::string known = KnownFile().substr(0, 164);
  WriteFile("LOCAL.NET", known + large);
  struct Case {
    uint64_t offset;
    std::string bytes;
  };
  // The lengths 40, 33, 66 and 25 add up to 164, so the cases cover the file from its first byte
  // to its last without a gap.
  const Case kCases[] = {
      {0, known.substr(0, 40)},
      {40, known.substr(40, 33)},
      {73, known.substr(73, 66)},
      {139, known.substr(139, 25)},
      {164, large},
  };
  for (const Case& c : kCases) {
    // The option stands between FILE and OFFSET here and before FILE in the test above; both
    // places must work.
    const RunResult r =
        Netpkt({"show", "LOCAL.NET", "--raw", std::to_string(c.offset)});
    EXPECT_EQ(0, r.status) << c.offset << ": " << r.err;
    // Compared inside EXPECT_TRUE, so that a failure prints the size and not 200 kB of bytes.
    EXPECT_TRUE(c.bytes == r.out) << c.offset << ": " << r.out.size();
  }
}

// The message a handler gets: the text less the recipient name and its
// NUL, bytes unchanged; a name ended by a line end keeps that byte, and a
// packet that is not mail gives its whole text.
TEST_F(NetpktTest, TextWritesTheMessageWithoutTheRecipientName) {
  const std::string high(200000, '\xfe');
  // This packet takes 24 + 2 + 6 + 200000 = 200032 bytes. Its list of one word lets --list be
  // checked in front of a large text.
  const std::string carol =
      Packet(Header(1, 2, 0, 1, 7), "\7\0"s, "CAROL\0"s + high);
  // The text is the name alone, with no NUL behind it, so nothing is left for the message.
  const std::string dave = Packet(Header(1, 2, 0, 1, 7), "", "DAVE");
  // KnownFile is cut at 139, which drops its packet of another kind and the cut-short header. The
  // last packet's name has 61 characters and no end mark, one more than a name can hold.
  WriteFile("LOCAL.NET",
            KnownFile().substr(0, 139) + carol + dave +
                Packet(Header(1, 2, 0, 1, 7), "", std::string(61, 'N')));
  struct Case {
    uint64_t offset;
    std::vector<std::string> options;
    std::string bytes;
  };
  // 139 + 200032 = 200171; DAVE's packet has 28 bytes, so the one behind it starts at 200199.
  const uint64_t at_dave = 139 + carol.size();
  // --list puts the list's raw bytes in front of the message. The NUL behind ALICE is dropped, but
  // the line feed behind BOB stays and begins the message. The notice keeps its final NUL, since
  // no name is taken off it.
  const Case kCases[] = {
      {0, {}, "Hi\r\n"},
      {0, {"--list"}, "\1\0\2\0\3\0Hi\r\n"s},
      {40, {}, "\nhello"},  // processed mail, name ended by a line feed
      {73, {}, "QUORP 1.0: 3 error execing caf\x82\tx for BOB\0"s},
      {139, {}, high},
      {139, {"--list"}, "\7\0"s + high},
      {at_dave, {}, ""},                 // a name that is all the text
      {at_dave + dave.size(), {}, "N"},  // a name cut at 60 bytes
  };
  for (const Case& c : kCases) {
    std::vector<std::string> args = {"text"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"LOCAL.NET", std::to_string(c.offset)});
    const RunResult r = Netpkt(args);
    EXPECT_EQ(0, r.status) << c.offset << ": " << r.err;
    EXPECT_TRUE(c.bytes == r.out) << c.offset << ": " << r.out.size();
  }
}

// Unlike show, text prints nothing of a packet cut short: a handler would take the part for the
// whole message.
TEST_F(NetpktTest, TextRefusesAPacketCutShortOrAnOffsetWithoutOne) {
  net_header_rec h = Header(1, 2, 0, 1, 7);
  h.length = 100;
  // The first packet has 24 header and 4 text bytes, so the cut one begins at 28. It announces 100
  // text bytes and has 6.
  WriteFile("LOCAL.NET", Packet(Header(1, 2, 0, 1, 7), "", "AL\0x"s) +
                             HeaderBytes(h) + "CAROL\0"s);
  struct Case {
    const char* offset;
    const char* message;
  };
  const Case kCases[] = {
      {"28",
       "the packet at offset 28 of LOCAL.NET is cut short: 94 bytes are "
       "missing"},
      {"3", "no packet starts at offset 3 of LOCAL.NET"},
  };
  for (const Case& c : kCases) {
    const RunResult r = Netpkt({"text", "LOCAL.NET", c.offset});
    EXPECT_EQ(1, r.status) << c.offset;
    EXPECT_EQ("", r.out) << c.offset;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
  }
}

// A FIFO that nobody writes, and a device that never ends, are refused at
// once by each command that reads a packet file; a run that hangs is killed
// at the deadline.
TEST_F(NetpktTest, ReadingCommandsRefuseAFifoAndADeviceAtOnce) {
  // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody does
  // here.
  ASSERT_EQ(0, mkfifo(Path("FIFO").c_str(), 0600));
  const std::vector<std::string> kCommands[] = {
      {"list"}, {"list", "--json"}, {"show"}, {"show", "--raw"}, {"text"}};
  for (const char* file : {"FIFO", "/dev/zero"}) {
    for (const std::vector<std::string>& command : kCommands) {
      testing_support::RunOptions options;
      options.args = command;
      options.args.push_back(file);
      // list takes a file alone; the other commands need an OFFSET too and would otherwise fail
      // with a usage error before they looked at the file.
      if (command[0] != "list") {
        options.args.push_back("0");
      }
      // /dev/zero never reaches an end, so a command that read it would not stop by itself.
      options.timeout_seconds = 10;
      const RunResult r = testing_support::RunProgram(NETPKT_BIN, options);
      const std::string what = command[0] + " " + file;
      EXPECT_EQ(1, r.status) << what;
      EXPECT_EQ("", r.out) << what;
      EXPECT_EQ("netpkt: " + std::string(file) + ": not a regular file\n",
                r.err)
          << what;
    }
  }
}

// '-' reads standard input: a regular file there by its offsets from its
// first byte, whatever its position (as a handler gets the extract); a pipe
// as far as the command needs, so a writer that never ends does not keep
// it reading; a device not at all.
TEST_F(NetpktTest, StandardInputIsReadAsAPacketFile) {
  WriteFile("LOCAL.NET", KnownFile());
  struct Case {
    const char* what;
    std::string script;
    int status;
    std::string out;
    std::string err;
  };
  // In "read on", head moves the position both programs share to 30, yet 40 still counts from the
  // first byte. Zero bytes read as empty packets of 24 bytes each, so one starts at 48 in the
  // endless pipe, while 48 such bytes hold packets at 0 and 24 only. The packet at 139 ends at
  // 164, so a pipe of 163 bytes lacks one. grep counts 5 lines because the cut-short header is an
  // entry too.
  const Case kCases[] = {
      {"text from the extract", "\"$NETPKT\" text - 0 <LOCAL.NET", 0, "Hi\r\n",
       ""},
      {"text from a file read on",
       "{ head -c 30 >/dev/null; \"$NETPKT\" text - 40; } <LOCAL.NET", 0,
       "\nhello", ""},
      {"text from a pipe", "cat LOCAL.NET | \"$NETPKT\" text --list - 0", 0,
       "\1\0\2\0\3\0Hi\r\n"s, ""},
      {"raw packet from a pipe", "cat LOCAL.NET | \"$NETPKT\" show --raw - 40",
       0, KnownFile().substr(40, 33), ""},
      {"list from a pipe",
       "cat LOCAL.NET | \"$NETPKT\" list --json - | grep -c offset", 0, "5\n",
       ""},
      {"text from an endless pipe",
       "cat /dev/zero 2>/dev/null | \"$NETPKT\" text - 48", 0, "", ""},
      {"offset past a pipe's end",
       "head -c 48 /dev/zero | \"$NETPKT\" text - 60", 1, "",
       "netpkt: no packet starts at offset 60 of standard input; the last "
       "packet starts at 24\n"},
      {"packet cut short by a pipe's end",
       "head -c 163 LOCAL.NET | \"$NETPKT\" text - 139", 1, "",
       "netpkt: the packet at offset 139 of standard input is cut short: 1 "
       "bytes are missing\n"},
      {"a device", "\"$NETPKT\" show - 0 </dev/zero", 1, "",
       "netpkt: standard input: neither a regular file nor a pipe\n"},
      {"a directory", "\"$NETPKT\" list - <.", 1, "",
       "netpkt: standard input: is a directory\n"},
      {"a pipe with nowhere to spool it",
       "cat LOCAL.NET 2>/dev/null | TMPDIR=./none \"$NETPKT\" list -", 1, "",
       "netpkt: cannot make a temporary file for standard input: No such "
       "file or directory\n"},
  };
  // Without pipefail a pipeline gives the status of its last command, so cat being stopped by a
  // closed pipe does not count.
  for (const Case& c : kCases) {
    testing_support::RunOptions options;
    options.args = {"-c", c.script};
    options.env = {{"NETPKT", NETPKT_BIN}};
    // Bash() has no parameter for a deadline, so the options are built here. A command that read
    // the endless pipe to its end would be stopped by it.
    options.timeout_seconds = 10;
    const RunResult r = testing_support::RunProgram("/bin/bash", options);
    EXPECT_EQ(c.status, r.status) << c.what << ": " << r.err;
    EXPECT_TRUE(c.out == r.out) << c.what << ": " << r.out;
    EXPECT_EQ(c.err, r.err) << c.what;
  }
}

// Both commands find a packet by walking the headers from the start of the file, and they word the
// refusal alike, with the nearest offsets that would have worked.
TEST_F(NetpktTest, ShowAndRequeueRefuseAnOffsetWhereNoPacketStarts) {
  WriteFile("LOCAL.NET", KnownFile());
  WriteFile("EMPTY.NET", "");
  struct Case {
    const char* file;
    const char* offset;
    const char* message;
  };
  // Packets start at 0, 40, 73 and 139. Offset 5 has a neighbour on both sides; 140 lies in the
  // last packet and has only one. The header at 164 is cut short and counts as no packet, so 170
  // names 139 as the last. The huge offset is 2^63 - 1, the largest that is taken. In an empty
  // file even 0 is refused.
  const Case kCases[] = {
      {"LOCAL.NET", "5",
       "no packet starts at offset 5 of LOCAL.NET; the nearest packets start "
       "at 0 and 40"},
      {"LOCAL.NET", "140",
       "no packet starts at offset 140 of LOCAL.NET; the last packet starts "
       "at 139"},
      {"LOCAL.NET", "164",
       "no packet starts at offset 164 of LOCAL.NET: the file ends there in "
       "a cut-short header (10 of 24 bytes)"},
      {"LOCAL.NET", "170",
       "no packet starts at offset 170 of LOCAL.NET; the last packet starts "
       "at 139"},
      {"LOCAL.NET", "9223372036854775807",
       "no packet starts at offset 9223372036854775807 of LOCAL.NET; the last "
       "packet starts at 139"},
      {"EMPTY.NET", "0",
       "no packet starts at offset 0 of EMPTY.NET; the file holds no packet"},
  };
  for (const char* command : {"show", "requeue"}) {
    for (const Case& c : kCases) {
      const RunResult r = Netpkt({command, c.file, c.offset});
      EXPECT_EQ(1, r.status) << command << " " << c.offset;
      EXPECT_EQ("netpkt: "s + c.message + "\n", r.err) << command;
      EXPECT_EQ("", r.out) << command;
    }
  }
  // None of the refused requeues may have touched the file.
  EXPECT_EQ(KnownFile(), ReadFile("LOCAL.NET"));
}

// Mistakes in the arguments end with status 2. No file F is made here, so they are found before
// the file matters.
TEST_F(NetpktTest, ShowAndRequeueTakeAFileAndAnOffset) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // "-1" is read as an option named 1, not as a negative offset. 9223372036854775808 is 2^63, one
  // more than the largest offset that the test above passes.
  const Case kCases[] = {
      {{"show", "F"}, "netpkt show: missing OFFSET\n"},
      {{"show"}, "netpkt show: missing FILE\n"},
      {{"show", "F", "0", "1"}, "netpkt show: unexpected argument '1'\n"},
      {{"show", "F", "-1"}, "netpkt show: invalid option -- '1'\n"},
      {{"show", "F", "1e3"}, "OFFSET: '1e3' is not a decimal number"},
      {{"requeue", "F", "9223372036854775808"},
       "OFFSET: 9223372036854775808 does not fit"},
      {{"requeue", "F", "0", "--raw"},
       "netpkt requeue: unrecognized option '--raw'"},
  };
  for (const Case& c : kCases) {
    const RunResult r = Netpkt(c.args);
    EXPECT_EQ(2, r.status) << c.err;
    EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
  }
}

// Works on a quorp host with one packet file, NET/LOCAL.NET, whose first packet is processed mail.
// pending_ and processed_ are the same mail before and after the mark, so a test can tell from the
// whole file whether requeue changed it.
class NetpktRequeue : public QuorpHost {
 protected:
  // Processed mail for ALICE, then what the test puts behind it.
  void WriteLocalNet(const std::string& behind = "") {
    // Replaces the file, so each call starts again from marked mail, whatever a requeue did
    // before.
    WriteFile("NET/LOCAL.NET", processed_ + behind);
  }

  RunResult Requeue(const std::string& offset) {
    testing_support::RunOptions options;
    options.args = {"requeue", "NET/LOCAL.NET", offset};
    return testing_support::RunProgram(NETPKT_BIN, options);
  }

  const std::string pending_ =
      testing_support::MailPacket("ALICE\0lost by its handler"s);
  // Made from pending_, which must stay declared above it: members are initialized in the order of
  // their declaration.
  const std::string processed_ = Marked(pending_, 0);
};

// The mark goes, and nothing else changes: the next run hands the mail to
// ALICE's handler again, byte for byte as the first time.
TEST_F(NetpktRequeue, ProcessedMailIsDispatchedAgain) {
  WriteLocalNet();
  WriteFile("TELV.INI", "[quorp]\r\nALICE=alice\r\n");
  WriteScript("bin/alice", "cat \"NET/$1\" > alice.got\n");

  const RunResult r = Requeue("0");
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(
      "requeued offset 0 of NET/LOCAL.NET: the mail for \"ALICE\" from 1@2 "
      "is pending again (main_type 65535 -> 7)\n",
      r.out);
  // Checked before quorp runs, because the run marks the mail again.
  EXPECT_EQ(pending_, ReadFile("NET/LOCAL.NET"));

  testing_support::RunOptions options;
  // TELV.INI names the handler as a bare "alice", so bin has to be in the PATH of the run.
  options.env = {{"PATH", Path("bin") + ":/usr/bin:/bin"}};
  EXPECT_EQ(0, Run(options).status);
  EXPECT_EQ(pending_, ReadFile("alice.got"));
  // The handler succeeded, so the run set the mark once more and the file is back where the test
  // began.
  EXPECT_EQ(processed_, ReadFile("NET/LOCAL.NET"));
}

TEST_F(NetpktRequeue, RefusesAllButWholeProcessedMail) {
  // Carries the mark of processed mail, so the cases that use it pass the check of the type and
  // are refused for their text.
  net_header_rec nameless = Header(1, 2, 0, 1, kMainTypeProcessed);
  net_header_rec cut = nameless;
  // The packet holds "ALICE" and its NUL, 6 of 50 bytes, so 44 are missing. The name is whole;
  // only the cut stands in the way.
  cut.length = 50;
  // The packet under test directly follows the first one, so its offset is the first one's size.
  const size_t at = processed_.size();
  struct Case {
    std::string behind;
    const char* reason;
  };
  // A text that begins with a line end has an empty name, although "ALICE" comes after it. An
  // empty text has none either.
  const Case kCases[] = {
      {pending_,
       "it is not processed mail: its main_type is 7 (pending mail), not "
       "65535"},
      {Ssm("QUORP 1.0: 3 error execing x for ALICE"),
       "it is not processed mail: its main_type is 15 (notice), not 65535"},
      {Packet(nameless, "", "\r\nALICE"),
       "its text does not begin with a recipient name"},
      {Packet(nameless, "", ""),
       "its text does not begin with a recipient name"},
      {HeaderBytes(cut) + "ALICE\0"s, "it is cut short: 44 bytes are missing"},
  };
  for (const Case& c : kCases) {
    WriteLocalNet(c.behind);
    const RunResult r = Requeue(std::to_string(at));
    EXPECT_EQ(1, r.status) << c.reason;
    EXPECT_EQ("netpkt: the packet at offset " + std::to_string(at) +
                  " of NET/LOCAL.NET is not requeued: " + c.reason + "\n",
              r.err);
    EXPECT_EQ("", r.out);
    // The first packet is processed mail that could be requeued, so this also shows that the wrong
    // packet was not changed instead.
    EXPECT_EQ(processed_ + c.behind, ReadFile("NET/LOCAL.NET")) << c.reason;
  }
}

// A quorp run holds exactly this lock on its network directory while it
// scans; the test takes it the same way.
TEST_F(NetpktRequeue, WaitsForNoRunOfTheNetwork) {
  WriteLocalNet();
  platform::DirectoryLock run;
  ASSERT_EQ(platform::LockResult::kLocked, run.TryLock(Path("NET")));
  const RunResult r = Requeue("0");
  // Status 75 sets this failure apart from the status 1 of the refusals above: the same command
  // can succeed later.
  EXPECT_EQ(75, r.status);
  EXPECT_EQ(
      "netpkt: the network in NET/ is being processed by another run; "
      "nothing was changed, try again later\n",
      r.err);
  EXPECT_EQ("", r.out);
  EXPECT_EQ(processed_, ReadFile("NET/LOCAL.NET"));
  run.Unlock();
  // The same request succeeds once the lock is gone, so the lock was the only reason for the
  // refusal.
  EXPECT_EQ(0, Requeue("0").status);
  EXPECT_EQ(pending_, ReadFile("NET/LOCAL.NET"));
}

// requeue writes LOCAL.NET, so it opens it as quorp does: a second name of
// a file elsewhere, a symbolic link another user made or a FIFO at the name
// is refused before a byte is written.
TEST_F(NetpktRequeue, OpensLocalNetAsQuorpDoes) {
  struct Case {
    const char* what;
    // A function, since each name has to be made anew inside the loop, after OUTSIDE has been
    // written.
    std::function<void()> setup;  // with processed mail at OUTSIDE
    const char* err;
  };
  const std::optional<testing_support::Unprivileged> user =
      testing_support::FindUnprivilegedUser();
  const Case kCases[] = {
      {"second name",
       [&] { fs::create_hard_link(Path("OUTSIDE"), Path("NET/LOCAL.NET")); },
       "netpkt: NET/LOCAL.NET: a file with more than one name\n"},
      {"link of another user",
       [&] {
         // lchown gives away the link itself; chown would follow it and change OUTSIDE. ASSERT_EQ
         // leaves only the lambda on failure, and for that the lambda must return void.
         fs::create_symlink(Path("OUTSIDE"), Path("NET/LOCAL.NET"));
         ASSERT_EQ(0, lchown(Path("NET/LOCAL.NET").c_str(),
                             static_cast<uid_t>(user->uid),
                             static_cast<gid_t>(user->gid)));
       },
       "netpkt: NET/LOCAL.NET: a symbolic link that is not to be trusted\n"},
      {"FIFO",
       [&] { ASSERT_EQ(0, mkfifo(Path("NET/LOCAL.NET").c_str(), 0666)); },
       "netpkt: NET/LOCAL.NET: not a regular file\n"},
  };
  for (const Case& c : kCases) {
    // The setup of this case reads through `user`, which is empty when no such user was found, so
    // the skip has to come before it.
    if (std::string(c.what) == "link of another user" &&
        (!testing_support::RunningAsRoot() || !user)) {
      continue;  // only root can give a link to another user
    }
    // Removes the name that the case before left behind. It must go before OUTSIDE is written
    // again, so that OUTSIDE has a single name by then. A link is removed itself, not its target,
    // and a name that is not there is no error.
    fs::remove(Path("NET/LOCAL.NET"));
    WriteFile("OUTSIDE", processed_);
    c.setup();
    const RunResult r = Requeue("0");
    EXPECT_EQ(1, r.status) << c.what;
    EXPECT_EQ(c.err, r.err) << c.what;
    // OUTSIDE holds mail that requeue would accept, so following either link would show as a lost
    // mark.
    EXPECT_EQ(processed_, ReadFile("OUTSIDE")) << c.what;
  }
}

}  // namespace
}  // namespace e2e
