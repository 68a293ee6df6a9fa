// The built netpkt run end to end: on packet files, on a demo host with
// quorp, and in the demo.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/netpkt_host.h"
#include "tests/host_files.h"
#include "tests/unprivileged.h"

namespace e2e {
namespace {

using testing_support::HeaderBytes;
using testing_support::Packet;
using testing_support::RunOptions;
using testing_support::RunResult;
using namespace std::string_literals;

// The first line of every table that netpkt list prints.
const std::string kHeading =
    "    OFFSET  FROM         TO           TYPE          LIST      LENGTH  "
    "SUMMARY\n";

// The whole table is compared, column widths included. It holds one row for each packet and one
// for the cut-short header.
TEST_F(NetpktTest, ListShowsOneRowPerPacket) {
  WriteFile("LOCAL.NET", KnownFile());
  const RunResult r = Netpkt({"list", "LOCAL.NET"});
  EXPECT_EQ(0, r.status) << r.err;
  // TYPE joins main and minor type, LIST counts words and not bytes (3 for 6 bytes), and LENGTH is
  // the text alone. A packet of another kind ends at its length with no summary and no trailing
  // spaces. The notice is shown without its final NUL. The file has 174 bytes, so 10 remain at
  // 164.
  const std::string rows =
      "         0  1@2          0@1          7/0              3          10  "
      "pending \"ALICE\"\n"
      "        40  1@2          5@1          65535/3          0           9  "
      "processed \"BOB\"\n"
      "        73  0@1          1@1          15/0             0          42  "
      "notice \"QUORP 1.0: 3 error execing café\\x09x for BOB\"\n"
      "       139  65535@65535  9@8          2/1              0           1\n"
      "       164  cut-short header: 10 of 24 bytes\n";
  EXPECT_EQ(kHeading + rows, r.out);
  // A cut-short header is reported as a row of the table, so neither the status nor standard error
  // tells of it.
  EXPECT_EQ("", r.err);
}

TEST_F(NetpktTest, ListShowsAPacketThatReachesPastTheEnd) {
  net_header_rec h = Header(1, 2, 0, 1, 7);
  // HeaderBytes keeps this length, where Packet would correct it. Only the 6 bytes of "CAROL" and
  // its NUL follow, so 94 are missing; the LENGTH column still shows 100.
  h.length = 100;
  WriteFile("LOCAL.NET", HeaderBytes(h) + "CAROL\0"s);
  const RunResult r = Netpkt({"list", "LOCAL.NET"});
  EXPECT_EQ(0, r.status) << r.err;
  const std::string rows =
      "         0  1@2          0@1          7/0              0         100  "
      "pending \"CAROL\" (cut short: 94 bytes missing)\n";
  EXPECT_EQ(kHeading + rows, r.out);
}

// Headers are read through a 64 KiB window of the file: a header that
// straddles its edge, and one far behind a large text, still read whole.
TEST_F(NetpktTest, ListReadsHeadersAcrossLargeTexts) {
  // The first packet takes 24 + 65496 = 65520 bytes, so the second header covers 65520 to 65543
  // and crosses 65536, the window's edge. That packet has 30 bytes, which puts the third at 65550,
  // and 1000024 bytes later the last begins at 1065574. A change of the window's size needs a new
  // length for the first text.
  WriteFile("LOCAL.NET",
            Packet(Header(1, 1, 1, 1, 2), "", std::string(65496, 'a')) +
                Packet(Header(1, 2, 0, 1, 7), "", "ALICE\0"s) +
                Packet(Header(1, 1, 1, 1, 3), "", std::string(1000000, 'b')) +
                Packet(Header(0, 1, 1, 1, 15), "", "note\0"s));
  const RunResult r = Netpkt({"list", "LOCAL.NET"});
  EXPECT_EQ(0, r.status) << r.err;
  const std::string rows =
      "         0  1@1          1@1          2/0              0       65496\n"
      "     65520  1@2          0@1          7/0              0           6  "
      "pending \"ALICE\"\n"
      "     65550  1@1          1@1          3/0              0     1000000\n"
      "   1065574  0@1          1@1          15/0             0           5  "
      "notice \"note\"\n";
  EXPECT_EQ(kHeading + rows, r.out);
}

// Each entry is an object on a line of its own, so line tools can read the array too. The order of
// the keys is compared as well.
TEST_F(NetpktTest, ListJsonGivesOneObjectPerEntry) {
  WriteFile("LOCAL.NET", KnownFile());
  const RunResult r = Netpkt({"list", "--json", "LOCAL.NET"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(
      "[\n"
      R"(  {"schema":1,"offset":0,"state":"pending","from":"1@2","to":"0@1",)"
      R"("fromuser":1,"fromsys":2,)"
      R"("touser":0,"tosys":1,"main_type":7,"minor_type":0,"list_len":3,)"
      R"("daten":0,"length":10,"method":0,"recipient":"ALICE","notice":null,)"
      R"("notice_cut":false,"missing_bytes":0},)"
      "\n"
      R"(  {"schema":1,"offset":40,"state":"processed","from":"1@2",)"
      R"("to":"5@1","fromuser":1,"fromsys":2,)"
      R"("touser":5,"tosys":1,"main_type":65535,"minor_type":3,"list_len":0,)"
      R"("daten":0,"length":9,"method":0,"recipient":"BOB","notice":null,)"
      R"("notice_cut":false,"missing_bytes":0},)"
      "\n"
      R"(  {"schema":1,"offset":73,"state":"notice","from":"0@1","to":"1@1",)"
      R"("fromuser":0,"fromsys":1,)"
      R"("touser":1,"tosys":1,"main_type":15,"minor_type":0,"list_len":0,)"
      R"("daten":0,"length":42,"method":0,"recipient":null,)"
      R"("notice":"QUORP 1.0: 3 error execing caf\u00e9\u0009x for BOB",)"
      R"("notice_cut":false,"missing_bytes":0},)"
      "\n"
      R"(  {"schema":1,"offset":139,"state":"other","from":"65535@65535",)"
      R"("to":"9@8","fromuser":65535,"fromsys":65535,)"
      R"("touser":9,"tosys":8,"main_type":2,"minor_type":1,"list_len":0,)"
      R"("daten":0,"length":1,"method":0,"recipient":null,"notice":null,)"
      R"("notice_cut":false,"missing_bytes":0},)"
      "\n"
      R"(  {"schema":1,"offset":164,"state":"cut_header","bytes":10})"
      "\n]\n",
      r.out);
}

// Without entries the brackets stand together on one line, which is still valid JSON.
TEST_F(NetpktTest, ListJsonOfAnEmptyFileIsAnEmptyArray) {
  WriteFile("EMPTY.NET", "");
  const RunResult r = Netpkt({"list", "--json", "EMPTY.NET"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("[]\n", r.out);
}

// A packet file that add makes is written by its owner alone, whatever
// the umask: under 000 it was made writable by every user.
TEST_F(NetpktTest, AddMakesAFileNoOneElseMayWrite) {
  // The unlink before each add matters: a mode is given when a file is made, so a file left from
  // the last mask would keep its old one.
  for (const char* mask : {"000", "002", "077"}) {
    (void)unlink(Path("NEW.NET").c_str());
    // The umask is set inside the script, so it holds for this netpkt alone and not for the test
    // program. The && lets a failed add skip stat, and the status then shows it.
    const RunResult r = Bash(std::string("umask ") + mask +
                             " && \"$NETPKT\" add NEW.NET --to 0@1 --from 1@2 "
                             "--name ALICE --text Hi && stat -c %a NEW.NET");
    EXPECT_EQ(0, r.status) << mask << r.err;
    // The umask only takes bits away: 644 loses nothing to 000 or 002, and under 077 it becomes
    // 600.
    EXPECT_EQ(std::string(mask) == "077" ? "600\n" : "644\n", r.out) << mask;
  }
}

// Three adds to one file, each with other ways to give the options. The bytes are checked first
// and then what list makes of them, so an error shared by add and list cannot hide.
TEST_F(NetpktTest, AddWritesExactlyThePacketThatListShows) {
  // The NUL in the middle shows that a text file is taken by its size and not as a C string.
  WriteFile("BODY", "body\0bytes"s);
  // No --type is given, so the packet becomes mail, type 7. The name is put before the text with a
  // NUL between them.
  ASSERT_EQ(0, Netpkt({"add", "NEW.NET", "--to", "0@1", "--from", "1@2",
                       "--name", "ALICE", "--text", "Hi"})
                   .status);
  // --list may be given more than once, and its words are joined in order: 1, 65535, 7. Both 65535
  // and the 4294967295 of --daten are the largest values their fields hold.
  ASSERT_EQ(
      0, Netpkt({"add",    "NEW.NET", "--to",       "3@4",      "--from",
                 "5@6",    "--type",  "15",         "--minor",  "2",
                 "--list", "1,65535", "--list",     "7",        "--text-file",
                 "BODY",   "--daten", "4294967295", "--method", "9"})
             .status);
  // The options are written with '=', two of them before the file name, and the text comes from
  // standard input. All of these must work as the plain form does.
  ASSERT_EQ(0, Netpkt({"add", "--type=2", "--to=1@1", "NEW.NET", "--from=1@1",
                       "--text-file", "-"},
                      "stdin")
                   .status);

  // Header takes the sender first, while the command gave --to first: 5@6 is the sender and 3@4
  // the receiver.
  net_header_rec second = Header(5, 6, 3, 4, 15, 2);
  second.daten = 4294967295u;
  second.method = 9;
  // Without --name the text begins with the first byte of the file or of standard input, with no
  // NUL put before it.
  EXPECT_EQ(Packet(Header(1, 2, 0, 1, 7), "", "ALICE\0Hi"s) +
                Packet(second, "\1\0\xff\xff\7\0"s, "body\0bytes"s) +
                Packet(Header(1, 1, 1, 1, 2), "", "stdin"),
            ReadFile("NEW.NET"));
  const RunResult r = Netpkt({"list", "NEW.NET"});
  EXPECT_EQ(0, r.status) << r.err;
  // The packets take 24 + 8 = 32 and 24 + 6 + 10 = 40 bytes, hence the offsets 32 and 72. The
  // summary of the notice ends at the NUL in its text, although its length counts all 10 bytes.
  const std::string rows =
      "         0  1@2          0@1          7/0              0           8  "
      "pending \"ALICE\"\n"
      "        32  5@6          3@4          15/2             3          10  "
      "notice \"body\"\n"
      "        72  1@1          1@1          2/0              0           5\n";
  EXPECT_EQ(kHeading + rows, r.out);
}

// "0,0,...": `count` list words.
std::string Words(int count) {
  // The first word has no comma before it, so the loop starts at 1: Words(3) is "0,0,0". A count
  // of 0 would still give one word.
  std::string words = "0";
  for (int i = 1; i < count; ++i) {
    words += ",0";
  }
  return words;
}

// Each case breaks one rule of add's options. All end with status 2, a message that names the
// option or the mistake, and an unchanged file.
TEST_F(NetpktTest, AddRefusesBadOptionsAndWritesNothing) {
  const std::string before = Packet(Header(1, 2, 0, 1, 7), "", "X");
  WriteFile("LOCAL.NET", before);
  WriteFile("BODY", "b");
  // Addressed cases get "--to 1@1 --from 1@1" ahead of their own options.
  enum Addressing { kOwn, kAddressed };
  struct Case {
    // kOwn leaves the addresses to the case, as those that test a bad or missing one need it. The
    // others get valid ones, so that they cannot fail for a missing --to before their own mistake
    // is seen.
    Addressing addressing;
    std::vector<std::string> args;  // behind "add LOCAL.NET"
    // A part of the message is enough; it is searched for in standard error.
    const char* message;
  };
  // Numbers are tried one above the largest value of their field: 65536 for 16 bits, 4294967296
  // for 32. 99999999999999999999 does not even fit 64 bits, so it must not wrap round to a small
  // value. The two lists fit alone, but 40000 + 25536 = 65536 words do not fit together. A name
  // that quorp would cut, at a line feed or after 60 bytes, is refused and not shortened.
  const Case kCases[] = {
      {kOwn, {"--to", "65536@1", "--from", "1@1"}, "--to: 65536 does not fit"},
      {kOwn,
       {"--to", "1@1", "--from", "1@65536"},
       "--from: 65536 does not fit"},
      {kOwn, {"--to", "11", "--from", "1@1"}, "--to: '11' is not USER@SYSTEM"},
      {kOwn,
       {"--to", "@1", "--from", "1@1"},
       "--to: '' is not a decimal number"},
      {kOwn, {"--to", "1@1"}, "missing --from"},
      {kOwn, {"--from", "1@1"}, "missing --to"},
      {kAddressed, {"--type", "65536"}, "--type: 65536 does not fit"},
      {kAddressed, {"--minor", "-1"}, "--minor: '-1' is not a decimal number"},
      {kAddressed,
       {"--method", "0x10"},
       "--method: '0x10' is not a decimal number"},
      {kAddressed,
       {"--daten", "4294967296"},
       "--daten: 4294967296 does not fit"},
      {kAddressed, {"--daten", "99999999999999999999"}, "does not fit"},
      {kAddressed, {"--list", "1,65536"}, "--list: 65536 does not fit"},
      {kAddressed, {"--list", "1,,2"}, "--list: '' is not a decimal number"},
      {kAddressed,
       {"--list", Words(40000), "--list", Words(25536)},
       "the list has 65536 words; a packet holds at most 65535"},
      {kAddressed,
       {"--text", "a", "--text-file", "BODY"},
       "exclude each other"},
      {kAddressed,
       {"--name", "A\nB"},
       "--name: quorp would read 'A\\x0aB' as 'A'"},
      {kAddressed,
       {"--name", std::string(61, 'N')},
       "--name: quorp would read"},
      {kAddressed, {"--bogus"}, "unrecognized option '--bogus'"},
      {kAddressed, {"--bogus=1"}, "unrecognized option '--bogus=1'"},
      {kAddressed, {"--method"}, "option '--method' needs a value"},
      // The option itself is named, not the argument before it.
      {kAddressed, {"-xy"}, "invalid option -- 'x'"},
      {kAddressed, {"-\x1b"}, "invalid option -- '\\x1b'"},
      {kAddressed,
       {"--t", "1"},
       "option '--t' is ambiguous; possibilities: '--to' '--type' '--text' "
       "'--text-file'"},
      {kAddressed, {"--help=yes"}, "option '--help' doesn't allow an argument"},
      {kAddressed, {"EXTRA"}, "unexpected argument 'EXTRA'"},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> args = {"add", "LOCAL.NET"};
    if (c.addressing == kAddressed) {
      args.insert(args.end(), {"--to", "1@1", "--from", "1@1"});
    }
    // The case's options come last, behind the file name and the addresses, so options must be
    // accepted after FILE.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = Netpkt(args);
    EXPECT_EQ(2, r.status) << c.message;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    // Every usage error ends by pointing to the help of the command that was called, here add.
    EXPECT_NE(std::string::npos, r.err.find("Try 'netpkt add --help'."))
        << r.err;
    EXPECT_EQ(before, ReadFile("LOCAL.NET")) << c.message;
  }
}

// The largest list a packet can hold: 40000 + 25535 = 65535 words, one fewer than the list that is
// refused above. Split in two, each option stays well below the 128 KiB that Linux allows for one
// argument.
TEST_F(NetpktTest, AddTakesAListOfAllItsWords) {
  ASSERT_EQ(0, Netpkt({"add", "LOCAL.NET", "--to", "1@1", "--from", "1@1",
                       "--list", Words(40000), "--list", Words(25535)})
                   .status);
  net_header_rec h = Header(1, 1, 1, 1, 7);
  // Each word takes two bytes, so the list has 131070 zero bytes. There is no name and no text,
  // and the type is again the default 7.
  EXPECT_EQ(Packet(h, std::string(2 * 65535, '\0'), ""), ReadFile("LOCAL.NET"));
}

// A text that does not fit the 32-bit length, alone or after the name,
// is refused before a byte is written. The text files are sparse.
TEST_F(NetpktTest, AddRefusesATextOverFourGibibytes) {
  const std::string before = Packet(Header(1, 2, 0, 1, 7), "", "X");
  WriteFile("LOCAL.NET", before);
  struct Case {
    uintmax_t file_size;
    // Further arguments for add; empty when the text file alone is too large.
    std::vector<std::string> name;
    const char* message;
  };
  // The length field holds at most 4294967295. The second file would fit alone, but "AB" and its
  // NUL add 3 bytes: 4294967293 + 3 = 4294967296. The sum must be made in more than 32 bits, or it
  // would wrap round to 0.
  const Case kCases[] = {
      {4294967296u, {}, "the text would have 4294967296 bytes"},
      {4294967293u, {"--name", "AB"}, "the text would have 4294967296 bytes"},
  };
  for (const Case& c : kCases) {
    // resize_file needs a file that exists. It then sets the size without writing data, so where
    // the file system has sparse files the case costs no 4 GiB.
    WriteFile("BIG", "");
    std::filesystem::resize_file(Path("BIG"), c.file_size);
    std::vector<std::string> args = {"add",         "LOCAL.NET", "--to",
                                     "1@1",         "--from",    "1@1",
                                     "--text-file", "BIG"};
    args.insert(args.end(), c.name.begin(), c.name.end());
    const RunResult r = Netpkt(args);
    // Status 1, not 2: the options are well formed, and only the size of the file stands in the
    // way.
    EXPECT_EQ(1, r.status) << c.message;
    EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err;
    EXPECT_EQ(before, ReadFile("LOCAL.NET")) << c.message;
  }
}

// The disk fills up (a file-size limit) halfway through the packet: the
// file is put back as it was, or not left behind when add made it.
TEST_F(NetpktTest, AddUndoesAFailedWrite) {
  const std::string before = Packet(Header(1, 2, 0, 1, 7), "", "X");
  WriteFile("BODY", std::string(200000, 'b'));
  // The two undo paths differ: a file that was there is cut back to its old size, and one that add
  // made is removed.
  for (const bool existed : {true, false}) {
    if (existed) {
      WriteFile("LOCAL.NET", before);
    } else {
      std::filesystem::remove(Path("LOCAL.NET"));
    }
    RunOptions options;
    options.args = {"add",    "LOCAL.NET", "--to",        "1@1",
                    "--from", "1@1",       "--text-file", "BODY"};
    // The limit holds for any file that netpkt writes. The packet needs 24 + 200000 bytes, so
    // writing begins and then fails near 100000, with the header and part of the text already in
    // the file. BODY is larger than the limit, but the test wrote it and netpkt only reads it.
    options.file_size_limit = 100000;
    const RunResult r = testing_support::RunProgram(NETPKT_BIN, options);
    EXPECT_EQ(1, r.status) << existed;
    EXPECT_NE(std::string::npos, r.err.find("cannot write LOCAL.NET")) << r.err;
    if (existed) {
      // The old packet has to be the last thing in the file: a part left behind it would make
      // later adds refuse the file.
      EXPECT_EQ(before, ReadFile("LOCAL.NET"));
    } else {
      // Not even an empty file may remain, since nothing was there before the command.
      EXPECT_FALSE(Exists("LOCAL.NET"));
    }
  }
}

// A text read as a stream goes through a temporary file first: where that
// cannot be made or written, nothing is appended.
TEST_F(NetpktTest, AddThatCannotSpoolTheTextWritesNothing) {
  const std::string before = Packet(Header(1, 2, 0, 1, 7), "", "X");
  struct Case {
    const char* what;
    // Without a value the run keeps the temporary directory it would use anyway, so only the size
    // limit can make it fail.
    std::optional<std::string> tmpdir;
    long long file_size_limit;
    std::string says;
  };
  // The first case names a directory that does not exist. In the second, 5000 bytes of text meet a
  // limit of 1000. That limit would stop the write to LOCAL.NET as well, so the message, which
  // speaks of spooling, is what shows that add failed before it got there.
  const Case kCases[] = {
      {"no temporary directory", Path("none"), -1,
       "netpkt: cannot make a temporary file for the text from standard "
       "input: No such file or directory\n"},
      {"no room", std::nullopt, 1000,
       "netpkt: cannot spool the text from standard input: File too "
       "large\n"},
  };
  for (const Case& c : kCases) {
    WriteFile("LOCAL.NET", before);
    RunOptions options;
    // The text must come from "-": a regular file has a known size and would not pass through a
    // temporary file.
    options.args = {"add",    "LOCAL.NET", "--to",        "1@1",
                    "--from", "1@1",       "--text-file", "-"};
    options.stdin_bytes = std::string(5000, 't');
    if (c.tmpdir) {
      options.env = {{"TMPDIR", *c.tmpdir}};
    }
    options.file_size_limit = c.file_size_limit;
    const RunResult r = testing_support::RunProgram(NETPKT_BIN, options);
    EXPECT_EQ(1, r.status) << c.what;
    EXPECT_EQ(c.says, r.err) << c.what;
    EXPECT_EQ(before, ReadFile("LOCAL.NET")) << c.what;
  }
}

// Another user's link at the packet file, to a file not there yet: add
// would create the file its owner chose, so it refuses and makes nothing.
TEST_F(NetpktTest, AddRefusesAnotherUsersLink) {
  if (!testing_support::RunningAsRoot()) {
    GTEST_SKIP() << "only root can give the link to another user";
  }
  const auto other = testing_support::FindUnprivilegedUser();
  ASSERT_TRUE(other) << "no unprivileged user";
  // The target does not exist, so a plain open that creates files would follow the link and make
  // it.
  std::filesystem::create_symlink(Path("chosen"), Path("LOCAL.NET"));
  // lchown changes the owner of the link itself. chown would follow it and fail, as there is no
  // target.
  ASSERT_EQ(0, lchown(Path("LOCAL.NET").c_str(), static_cast<uid_t>(other->uid),
                      static_cast<gid_t>(other->gid)));
  const RunResult r = Netpkt(
      {"add", "LOCAL.NET", "--to", "1@1", "--from", "1@1", "--text", "x"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("netpkt: LOCAL.NET: a symbolic link that is not to be trusted\n",
            r.err);
  // Asks for the target by its own name: the link is still there, and the question is whether
  // something was made behind it.
  EXPECT_FALSE(std::filesystem::exists(Path("chosen")));
}

// Text files whose size is known only at their end are read as streams.
TEST_F(NetpktTest, AddReadsTheTextFromPipesAndOtherFiles) {
  struct Case {
    // It goes into the script unquoted, so that bash can turn <(...) into the name of a pipe.
    const char* text_file;  // a shell word
    std::string stdin_bytes;
    std::string text;  // the packet's text; empty: check the length only
  };
  // The pipe carries a NUL, which must not end the text. 200000 bytes from standard input take
  // more than one read. /dev/null gives an empty text, so only the name and its NUL remain. The
  // file under /proc reports size 0 although it has contents; a reader that went by that size
  // would add an empty text.
  const Case kCases[] = {
      {"<(printf 'a\\0b')", "", "ALICE\0a\0b"s},
      {"/dev/stdin", "from stdin", "ALICE\0from stdin"s},
      {"-", std::string(200000, 's'), "ALICE\0"s + std::string(200000, 's')},
      {"/dev/null", "", "ALICE\0"s},
      {"/proc/self/status", "", ""},  // regular, yet of size 0
  };
  for (const Case& c : kCases) {
    // add appends, so the packet of the case before would otherwise still stand at the front.
    std::filesystem::remove(Path("NEW.NET"));
    const RunResult r = Bash(
        "\"$NETPKT\" add NEW.NET --to 1@1 --from 1@1 --name ALICE "
        "--text-file "s +
            c.text_file,
        c.stdin_bytes);
    ASSERT_EQ(0, r.status) << c.text_file << ": " << r.err;
    const std::optional<std::string> bytes = ReadFile("NEW.NET");
    ASSERT_TRUE(bytes);
    // The contents of /proc/self/status change from process to process, so that case cannot be
    // compared with a fixed text and goes on to the checks below.
    if (!c.text.empty()) {
      EXPECT_EQ(Packet(Header(1, 1, 1, 1, 7), "", c.text), *bytes)
          << c.text_file;
      continue;
    }
    net_header_rec h;
    // 6 bytes are "ALICE" and its NUL, so there must be at least one byte of the file's own text.
    // This also makes sure that a whole header is there to copy.
    ASSERT_GT(bytes->size(), sizeof h + 6);
    std::memcpy(&h, bytes->data(), sizeof h);
    const uint32_t length = h.length;  // packed: no reference to the field
    // The packet has no list and is alone in the file, so all that follows the header is text. A
    // length taken from the reported size of 0 would be too small here.
    EXPECT_EQ(bytes->size() - sizeof h, length) << c.text_file;
    // A field that Linux writes at the top of this file, so the text did come from there.
    EXPECT_NE(std::string::npos, bytes->find("Name:")) << c.text_file;
  }
}

// The script holds the packet file's lock (flock(1)), as another add
// would. The signal comes while netpkt waits for the lock, and the lock
// goes after it: the text has been read, so netpkt ends without writing.
// A signal that was ignored when netpkt started (nohup) stays ignored.
TEST_F(NetpktTest, AddWritesNothingAfterAStopSignal) {
  const std::string before = Packet(Header(1, 2, 0, 1, 7), "", "X");
  struct Case {
    const char* signal;
    // The shell ignores the signal before it starts netpkt; a child inherits that, as it would
    // under nohup.
    bool ignored;
    int status;
  };
  // An interrupted add ends by itself with status 1; a process killed by the signal would show as
  // 128 plus its number. With HUP ignored the add waits on, gets the lock and succeeds.
  const Case kCases[] = {
      {"HUP", false, 1},  {"QUIT", false, 1}, {"INT", false, 1},
      {"TERM", false, 1}, {"HUP", true, 0},
  };
  for (const Case& c : kCases) {
    // Written before the script opens it: the lock is taken on this very file, and the case that
    // ignores its signal does append to it.
    WriteFile("LOCAL.NET", before);
    // Job control keeps bash from starting the background job with
    // SIGINT and SIGQUIT ignored.
    const std::string script =
        "set -m\n"s + (c.ignored ? "trap '' "s + c.signal + "\n" : "") +
        "exec 4>>LOCAL.NET\n"
        "flock 4\n"
        "\"$NETPKT\" add LOCAL.NET --to 1@1 --from 1@1 --text abc 4>&- &\n"
        "pid=$!\n"
        "for i in $(seq 1000); do\n"
        "  grep -q \"^[0-9]*: -> FLOCK .* $pid \" /proc/locks && break\n"
        "  sleep 0.01\n"
        "done\n"
        "grep -q \"^[0-9]*: -> FLOCK .* $pid \" /proc/locks ||"
        " echo 'netpkt never waited for the lock'\n"
        "kill -s " +
        c.signal +
        " $pid\n"
        "exec 4>&-\n"
        "wait $pid\n"
        "echo \"status $?\"\n";
    // The order in the script is what makes the test sure. The signal is sent only once
    // /proc/locks lists netpkt as waiting ("->"), for which the loop allows about 10 seconds.
    // netpkt is started with descriptor 4 closed: a flock lasts until every copy of its descriptor
    // is closed, so a copy in netpkt would keep the lock held after "exec 4>&-" and netpkt would
    // wait for itself.
    const RunResult r = Bash(script);
    EXPECT_EQ("status " + std::to_string(c.status) + "\n", r.out)
        << c.signal << ": " << r.err;
    if (c.status == 0) {
      // The whole packet must follow the old one, so an ignored signal did not cut the add short
      // either.
      EXPECT_EQ(before + Packet(Header(1, 1, 1, 1, 7), "", "abc"),
                ReadFile("LOCAL.NET"))
          << c.signal;
      continue;
    }
    EXPECT_NE(std::string::npos,
              r.err.find("netpkt: interrupted; LOCAL.NET is left as it was"))
        << c.signal << ": " << r.err;
    // The lock was free before netpkt ended, so it could have written; the unchanged file shows
    // that the signal was heeded first.
    EXPECT_EQ(before, ReadFile("LOCAL.NET")) << c.signal;
  }
}

// Readers find each packet by the size of the one before it. Behind a cut-short packet, a new one
// would be taken for the missing bytes of the old.
TEST_F(NetpktTest, AddRefusesAFileThatEndsInsideAPacket) {
  net_header_rec h = Header(1, 2, 0, 1, 7);
  // The header announces 50 bytes and "short" gives 5.
  h.length = 50;
  const std::string kFiles[] = {
      Packet(Header(1, 2, 0, 1, 7), "", "X") + "0123456789",  // cut header
      HeaderBytes(h) + "short",                               // cut text
  };
  for (const std::string& before : kFiles) {
    WriteFile("LOCAL.NET", before);
    // No text is given, so the packet would be a mere header; even that must not be appended.
    const RunResult r =
        Netpkt({"add", "LOCAL.NET", "--to", "1@1", "--from", "1@1"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("ends inside a cut-short packet"))
        << r.err;
    EXPECT_EQ(before, ReadFile("LOCAL.NET"));
  }
}

// Covers help, version and usage errors of netpkt and its commands. Status 0 is success, 2 a
// mistake in the arguments and 1 a file that cannot be used.
TEST_F(NetpktTest, CommandLineFollowsTheConventions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // An empty string is found in any output, so "" here or in err leaves that stream unchecked by
    // the search.
    const char* out;  // found in stdout
    const char* err;  // found in stderr
  };
  // Help wins over missing arguments: "list --help" succeeds without a file. -V belongs to netpkt
  // itself, so list refuses it as an unknown option. A usage error of a command begins with
  // "netpkt" and its name; errors about files begin with "netpkt:" alone.
  const Case kCases[] = {
      {{"--help"}, 0, "Usage: netpkt COMMAND", ""},
      {{"-h"}, 0, "Usage: netpkt COMMAND", ""},
      {{"list", "--help"}, 0, "Usage: netpkt list", ""},
      {{"add", "--help"}, 0, "Usage: netpkt add", ""},
      {{"show", "--help"}, 0, "Usage: netpkt show", ""},
      {{"requeue", "-h"}, 0, "Usage: netpkt requeue", ""},
      {{"hold", "--help"}, 0, "Usage: netpkt hold", ""},
      {{"release", "--help"}, 0, "Usage: netpkt release", ""},
      {{"status", "--help"}, 0, "Usage: netpkt status", ""},
      {{"mkhost", "--help"}, 0, "Usage: netpkt mkhost", ""},
      {{"--version"}, 0, "netpkt (QUORP 1.0)\n", ""},
      {{"-V"}, 0, "netpkt (QUORP 1.0)\n", ""},
      {{"text", "--help"}, 0, "Usage: netpkt text", ""},
      {{"text", "A"}, 2, "", "netpkt text: missing OFFSET\n"},
      {{"list", "-V", "A"}, 2, "", "netpkt list: invalid option -- 'V'\n"},
      {{}, 2, "", "netpkt: missing command\nTry 'netpkt --help'.\n"},
      {{"frob"}, 2, "", "netpkt: unknown command 'frob'"},
      {{"--frob"}, 2, "", "netpkt: unrecognized option '--frob'"},
      {{"list"}, 2, "", "netpkt list: missing FILE\n"},
      {{"list", "A", "B"}, 2, "", "netpkt list: unexpected argument 'B'"},
      {{"list", "--jsn", "A"}, 2, "", "unrecognized option '--jsn'"},
      {{"list", "--json=x", "A"},
       2,
       "",
       "netpkt list: option '--json' doesn't allow an argument\n"},
      {{"-v"}, 2, "", "netpkt: invalid option -- 'v'\n"},
      {{"list", "NOPE"}, 1, "", "netpkt: cannot open NOPE: No such file"},
      {{"list", "."}, 1, "", "netpkt: .: is a directory"},
      {{"mkhost"}, 2, "", "netpkt mkhost: missing DIR"},
  };
  for (const Case& c : kCases) {
    const RunResult r = Netpkt(c.args);
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(c.status, r.status) << what;
    EXPECT_NE(std::string::npos, r.out.find(c.out)) << what << ": " << r.out;
    EXPECT_NE(std::string::npos, r.err.find(c.err)) << what << ": " << r.err;
    // A command that fails keeps standard output empty, so a script that reads it does not take an
    // error for a result.
    if (c.status != 0) {
      EXPECT_EQ("", r.out) << what;
    }
  }
}

// Output that cannot be written (a full device) fails the command, as
// quorp fails.
TEST_F(NetpktTest, OutputThatCannotBeWrittenFails) {
  WriteFile("LOCAL.NET", Packet(Header(1, 2, 0, 1, 7), "", "X"));
  for (const char* command : {"--help", "list"}) {
    RunOptions options;
    // With sh -c the argument after the script becomes $0 and the next one $1, so this runs netpkt
    // with the command and LOCAL.NET. exec replaces the shell, and the status is netpkt's own.
    // --help gets the file name too and still prints its help.
    options.args = {"-c", "exec \"$0\" $1 LOCAL.NET >/dev/full", NETPKT_BIN,
                    command};
    const RunResult r = testing_support::RunProgram("/bin/sh", options);
    // Writes to /dev/full fail for want of space. Output this short can stay in a buffer until the
    // end, so the last flush has to be checked as well.
    EXPECT_EQ(1, r.status) << command;
    EXPECT_EQ("netpkt: cannot write to standard output\n", r.err) << command;
  }
}

// A long option is taken by its whole name only, as quorp takes it: an
// abbreviation getopt_long would take is refused, and nothing is written.
TEST_F(NetpktTest, LongOptionsAreTakenByTheirWholeNameOnly) {
  WriteFile("LOCAL.NET", "");
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // The message gives the whole name of the option that was meant. "--js" could be no other than
  // --json and is still refused. For "--fro=1@1" only the name is quoted, without the value behind
  // the '='.
  const Case kCases[] = {
      {{"--vers"},
       "netpkt: unrecognized option '--vers'; long options are taken by "
       "their whole name: '--version'\n"},
      {{"list", "--js", "LOCAL.NET"}, "unrecognized option '--js';"},
      {{"add", "LOCAL.NET", "--to", "1@1", "--fro=1@1"},
       "unrecognized option '--fro'; long options are taken by their whole "
       "name: '--from'\n"},
  };
  for (const Case& c : kCases) {
    const RunResult r = Netpkt(c.args);
    EXPECT_EQ(2, r.status) << c.err;
    EXPECT_EQ("", r.out) << c.err;
    EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
  }
  // The file exists and is empty, so a packet added in spite of the error would show.
  EXPECT_EQ("", ReadFile("LOCAL.NET"));
}

// A command that writes its FILE takes "-" for no file: it would otherwise
// write a packet file named "-" that nobody looks for, while the user
// expected standard input or output.
TEST_F(NetpktTest, CommandsThatWriteTakeNoDashForTheirFile) {
  const std::string mail = Packet(Header(1, 2, 0, 1, 7), "", "ALICE\0Hi"s);
  // release is listed in both of its forms, since with --held it takes no offset.
  const std::vector<std::string> kCommands[] = {
      {"add", "-", "--to", "1@1", "--from", "2@2", "--text", "x"},
      {"requeue", "-", "0"},
      {"hold", "-", "0"},
      {"release", "-", "0"},
      {"release", "--held", "-"},
      {"drop", "-", "0"},
  };
  for (const std::vector<std::string>& args : kCommands) {
    // Real mail is offered on standard input, so a command that did read "-" from there would find
    // a packet and could not fail for lack of one.
    const RunResult r = Netpkt(args, mail);
    EXPECT_EQ(2, r.status) << args[0];
    EXPECT_EQ("", r.out) << args[0];
    EXPECT_EQ("netpkt " + args[0] +
                  ": FILE '-' is standard input only for list, status, show "
                  "and text; a file of that name is ./-\nTry 'netpkt " +
                  args[0] + " --help'.\n",
              r.err);
  }
  // Neither a file of that name nor one of the other two may appear, so the commands were refused
  // before they opened or made anything.
  for (const char* name : {"-", "QUORPQ.DAT", "QRPDEAD.NET"}) {
    EXPECT_FALSE(ReadFile(name)) << name;
  }
  // The way out that the message gives has to work: "./-" is an ordinary file name.
  const RunResult added =
      Netpkt({"add", "./-", "--to", "1@1", "--from", "2@2", "--name", "ALICE"});
  EXPECT_EQ(0, added.status) << added.err;
  // --name without a text gives the name and its NUL. "-" is the same file as "./-" here, since
  // the test reads it by path.
  EXPECT_EQ(Packet(Header(2, 2, 1, 1, 7), "", "ALICE\0"s), ReadFile("-"));
}

// Paths from the command line reach the terminal escaped, as packet text
// does.
TEST_F(NetpktTest, ErrorsShowPathsEscaped) {
  // The names hold an escape byte and "]0;", the start of a sequence that sets a terminal's title.
  // Each name serves one kind of error: D is a directory, H a directory that is not empty, C a
  // file with 3 stray bytes behind its packet. N is never made.
  MakeDir("D\x1b]0;");
  WriteFile("H\x1b]0;/x", "");
  WriteFile("C\x1b]0;", Packet(Header(1, 2, 0, 1, 7), "", "X") + "cut");
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // The escape byte is shown as \x1b, and a quote or a backslash gets a backslash before it, so an
  // escaped byte cannot be confused with the same characters typed in a name. The last case goes
  // through x, a plain file, as if it were a directory.
  const Case kCases[] = {
      {{"list", "N\x1b]0;\"\\"}, "cannot open N\\x1b]0;\\\"\\\\: No such"},
      {{"list", "D\x1b]0;"}, "netpkt: D\\x1b]0;: is a directory"},
      {{"mkhost", "H\x1b]0;"}, "netpkt: H\\x1b]0;: not an empty directory"},
      {{"add", "C\x1b]0;", "--to", "1@1", "--from", "1@1"},
       "netpkt: C\\x1b]0; ends inside a cut-short packet"},
      {{"add", "D\x1b]0;", "--to", "1@1", "--from", "1@1"},
       "netpkt: D\\x1b]0;: not a regular file"},
      {{"add", "NEW", "--to", "1@1", "--from", "1@1", "--text-file",
        "D\x1b]0;"},
       "netpkt: D\\x1b]0;: is a directory"},
      {{"add", "NEW", "--to", "1@1", "--from", "1@1", "--text-file",
        "N\x1b]0;"},
       "netpkt: cannot open N\\x1b]0;: No such"},
      {{"add", "N\x1b]0;/F", "--to", "1@1", "--from", "1@1"},
       "netpkt: cannot open N\\x1b]0;/F: No such"},
      {{"mkhost", "H\x1b]0;/x/y"}, "netpkt: H\\x1b]0;/x/y: Not a directory"},
  };
  for (const Case& c : kCases) {
    const RunResult r = Netpkt(c.args);
    EXPECT_EQ(1, r.status) << c.err;
    EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
    // The search above would pass if the name were printed twice, once raw; this makes sure that
    // no escape byte comes out at all.
    EXPECT_EQ(std::string::npos, r.err.find('\x1b')) << r.err;
  }
  // The cases with --text-file fail on the text. The packet file must not have been made by then.
  EXPECT_FALSE(Exists("NEW"));
}

// mkhost writes files of fixed names, CONFIG.DAT and TELV.INI among them, so in a directory that
// is in use it could replace the user's own. It must stop before it writes the first one.
TEST_F(NetpktTest, MkhostRefusesADirectoryThatIsNotEmpty) {
  WriteFile("host/CONFIG.DAT", "mine");
  const RunResult r = Netpkt({"mkhost", "host"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("not an empty directory")) << r.err;
  EXPECT_EQ("mine", ReadFile("host/CONFIG.DAT"));
  EXPECT_FALSE(Exists("host/TELV.INI"));
}

// The demo host does the whole job: mail for ALICE is filed and marked,
// BOB's handler fails and leaves a notice, CAROL has no handler.
// Also for a network number beyond the last network, which reads the
// first record: the demo's handlers go by what quorp tells them.
TEST_F(NetpktTest, MkhostMakesAHostThatQuorpDispatches) {
  for (const char* network : {"", ".5"}) {
    const std::string host = std::string("host") + network;
    ASSERT_EQ(0, Netpkt({"mkhost", host}).status);
    // Read before quorp runs, because the run marks packets in place and the original is needed
    // for both comparisons below.
    const std::optional<std::string> before =
        ReadFile(host + "/nets/alpha/LOCAL.NET");
    ASSERT_TRUE(before);
    net_header_rec first;
    ASSERT_GE(before->size(), sizeof first);
    std::memcpy(&first, before->data(), sizeof first);
    const auto first_size = static_cast<size_t>(PacketSize(first));

    RunOptions options;
    options.cwd = Path(host);
    // A TELV_NET in the environment of the tests could choose the network in place of the
    // argument, so it is removed for the run.
    options.env = {{"TELV_NET", std::nullopt}};
    // The empty name stands for a run without an argument; it is not passed on as an empty one.
    if (*network != '\0') {
      options.args = {network};
    }
    const RunResult r = testing_support::RunProgram(QUORP_BIN, options);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos,
              r.out.find("Error: program for \"CAROL\" not found."))
        << r.out;

    // Bytes 8 and 9 are main_type in the first header, behind the four 16-bit address fields;
    // 0xffff is 65535, processed mail. Only ALICE's packet gets it: BOB's handler failed and CAROL
    // has none, so their mail stays pending and the rest of the file must be unchanged.
    std::string marked = *before;
    marked[8] = '\xff';
    marked[9] = '\xff';
    EXPECT_EQ(marked, ReadFile(host + "/nets/alpha/LOCAL.NET")) << network;
    // ALICE's handler filed the packet as it was before the mark, with its first main_type.
    EXPECT_EQ(before->substr(0, first_size), ReadFile(host + "/mailbox/1.net"))
        << network;
    EXPECT_FALSE(Exists(host + "/mailbox/2.net"));
    // The notice goes from user 0, which the braces leave at zero, to 1@1. Packet puts in the
    // length of the text, whose final NUL counts.
    net_header_rec ssm{};
    ssm.tosys = 1;
    ssm.touser = 1;
    ssm.fromsys = 1;
    ssm.main_type = 15;
    EXPECT_EQ(
        Packet(ssm, "", "QUORP 1.0: 3 error execing ./failmail for BOB\0"s),
        ReadFile(host + "/nets/alpha/PQRPTMP.NET"))
        << network;
    // The notice is found in PQRPTMP.NET alone; no file of this name is left after the run.
    EXPECT_FALSE(Exists(host + "/nets/alpha/QUORP.NET"));
  }
}

// The demo host's files are written by their owner alone whatever the
// umask, so quorp finds nothing to warn of on its runs: under the 002 of a
// private group they came out writable by the group, and every quiet run
// from cron mailed three warnings.
TEST_F(NetpktTest, MkhostMakesFilesThatQuorpRunsWithoutWarnings) {
  for (const char* mask : {"002", "022"}) {
    const std::string host = std::string("host") + mask;
    // grep is last in the script, so its status is the one returned, and 1 means that it found no
    // line. A failure earlier in the chain could give 1 as well; the four lines from stat,
    // compared below, show that mkhost worked and the chain got as far as quorp. 2>&1 lets grep
    // see both output streams.
    const RunResult r =
        Bash(std::string("umask ") + mask + " && \"$NETPKT\" mkhost " + host +
             " >/dev/null && cd " + host +
             " && stat -c '%n %a' CONFIG.DAT DATA/NETWORKS.DAT TELV.INI "
             "nets/alpha/LOCAL.NET && \"$QUORP\" -q .0 2>&1 | grep Warning");
    EXPECT_EQ(1, r.status) << mask << r.err;  // grep found no warning
    // Both masks must give 644: 022 takes away no bit that 644 has, and 002 would leave the
    // group's write bit if mkhost asked for it.
    EXPECT_EQ(
        "CONFIG.DAT 644\nDATA/NETWORKS.DAT 644\nTELV.INI 644\n"
        "nets/alpha/LOCAL.NET 644\n",
        r.out)
        << mask;
  }
}

// The demo's handlers show the recipient name, which comes from the
// packet, with every byte but printable ASCII as '?': a name that would
// retitle the terminal or clear it reaches it as plain text.
TEST_F(NetpktTest, MkhostHandlersShowTheRecipientNameEscaped) {
  ASSERT_EQ(0, Netpkt({"mkhost", "host"}).status);
  // An escape sequence that sets the title, its end mark, and a byte above ASCII. Three of these
  // bytes are not printable ASCII: two escapes and 0xe9.
  const std::string alice = "ALICE\x1b]2;owned\x1b\\\xe9";
  const std::string bob = "BOB\x1b[2J";
  // The demo's handlers are kept, but under the new names: quorp looks a handler up by the name in
  // the packet, so both files must hold the same bytes.
  WriteFile("host/TELV.INI", "[quorp]\r\n" + alice + "=./filemail\r\n" + bob +
                                 "=./failmail\r\n");
  WriteFile("host/nets/alpha/LOCAL.NET",
            testing_support::MailPacket(alice + "\0hi"s) +
                testing_support::MailPacket(bob + "\0hi"s));
  RunOptions options;
  options.cwd = Path("host");
  options.env = {{"TELV_NET", std::nullopt}};
  const RunResult r = testing_support::RunProgram(QUORP_BIN, options);
  EXPECT_EQ(0, r.status) << r.out << r.err;
  // Each such byte becomes one '?', and the printable ones stay: "]2;owned" and the backslash of
  // the end mark are still there, but without the escape they do nothing. Both handlers are
  // checked, the one that files and the one that fails.
  for (const char* line :
       {"filemail: filed the message for ALICE?]2;owned?\\? from 1@2 as "
        "mailbox/1.net\n",
        "failmail: not taking the message for BOB?[2J of network 0 (this "
        "handler always fails)\n"}) {
    EXPECT_NE(std::string::npos, r.out.find(line)) << r.out;
  }
}

// The build directory is given relative to the caller's directory, which
// is not the repository root the script moves to.
TEST_F(NetpktTest, DemoRunsToItsEnd) {
  MakeDir("caller");
  RunOptions options;
  options.args = {QUORP_SOURCE_DIR "/scripts/demo"};
  options.cwd = Path("caller");
  // A relative path means something else once the script has changed its directory, so it has to
  // be resolved before that. TMPDIR puts what the demo makes into this test's own directory.
  options.env = {
      {"QUORP_BUILD_DIR",
       std::filesystem::relative(QUORP_BUILD_DIR, Path("caller")).string()},
      {"TMPDIR", dir()}};
  options.timeout_seconds = 120;
  const RunResult r = testing_support::RunProgram("/bin/bash", options);
  EXPECT_EQ(0, r.status) << r.out << r.err;
  // The demo has to show both outcomes: mail that was handed over, and the notice about the
  // handler that failed.
  EXPECT_NE(std::string::npos, r.out.find("processed \"ALICE\"")) << r.out;
  EXPECT_NE(
      std::string::npos,
      r.out.find("notice \"QUORP 1.0: 3 error execing ./failmail for BOB\""))
      << r.out;
  // Text with DOS line ends would carry carriage returns; none may get into what the demo prints.
  EXPECT_EQ(std::string::npos, r.out.find('\r')) << r.out;
}

}  // namespace
}  // namespace e2e
