// Tests of the class TELVini over small TELV.INI files in a temporary host,
// checking the bytes on disk after each Open as well as what it printed.
#include "profile/TELVINI.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/cwd.h"
#include "platform/file_stamp.h"
#include "tests/faulty_calls.h"
#include "tests/proc_locks.h"
#include "tests/run_program.h"
#include "tests/temp_host.h"
#include "tests/unprivileged.h"

namespace {

namespace fs = std::filesystem;

// The directory of table case `i`: "c0", "c1"... Built by appending, as
// gcc 12 at -O3 takes a literal added to a temporary string for an
// overlapping copy (-Wrestrict).
std::string CaseDir(size_t i) {
  std::string dir = "c";
  dir += std::to_string(i);
  return dir;
}

// The host directory is a subdirectory of the temporary one, so that its
// parent, where findfile looks second, holds only what a test puts there.
class ProfileTest : public testing_support::TempHost {
 protected:
  void SetUp() override {
    TempHost::SetUp();
    MakeDir("bbs");
    ASSERT_TRUE(platform::ChangeDirectory(Path("bbs")));
  }

  // A test may have set the clock ahead.
  void TearDown() override {
    testing_support::SetClockAhead(0);
    TempHost::TearDown();
  }

  std::string HostDir() const { return Path("bbs"); }
  std::string ProfilePath() const { return Path("bbs/TELV.INI"); }
  void WriteProfile(std::string_view bytes) {
    WriteFile("bbs/TELV.INI", bytes);
  }
  std::string Profile() const {
    return ReadFile("bbs/TELV.INI").value_or("<no file>");
  }

  // Open(`section`), with what it printed in `out`.
  int16_t OpenPrinting(const char* section, std::string* out) {
    testing::internal::CaptureStdout();
    const int16_t result = wini_.Open(section);
    *out = testing::internal::GetCapturedStdout();
    return result;
  }

  // Opens "quorp" in a profile whose text after the header is `body`.
  void OpenQuorpWith(const std::string& body) {
    WriteProfile("[quorp]\r\n" + body);
    ASSERT_EQ(1, wini_.Open("quorp"));
  }

  TELVini wini_;
};

TEST_F(ProfileTest, CreatesTheFileWithFourLinesWhenNoneIsFound) {
  std::string out;
  const std::string before = platform::LocalDateText();
  ASSERT_EQ(1, OpenPrinting("quorp", &out));
  const std::string after = platform::LocalDateText();
  EXPECT_EQ("Creating new TELV.INI file as " + ProfilePath() + "\n", out);
  const std::string bytes = Profile();
  const std::string_view kCreated = "; TELV.INI created ";
  ASSERT_TRUE(bytes.starts_with(kCreated)) << bytes;
  // The file is dated when Open ran.
  const std::string created = bytes.substr(kCreated.size(), 24);
  EXPECT_TRUE(created == before || created == after) << bytes;
  EXPECT_EQ(
      " for quorp\r\n"
      "; Profile file maintained by CLASS TELVINI 1.0\r\n"
      "\r\n"
      "[quorp]\r\n",
      bytes.substr(kCreated.size() + 24))
      << bytes;
  EXPECT_EQ(ProfilePath(), wini_.szFilename);
  EXPECT_STREQ("quorp", wini_.szSection);
  EXPECT_EQ(static_cast<int32_t>(bytes.size()), wini_.lSectPos);
  EXPECT_STREQ("", wini_.Get("BOB"));

  // The new file holds its section: a second Open finds it.
  ASSERT_EQ(1, OpenPrinting("quorp", &out));
  EXPECT_EQ("", out);
  EXPECT_EQ(bytes, Profile());
}

TEST_F(ProfileTest, UsesTheParentsFileAndCreatesNone) {
  WriteFile("TELV.INI", "[quorp]\r\nBOB=parent\r\n");
  std::string out;
  ASSERT_EQ(1, OpenPrinting("quorp", &out));
  EXPECT_EQ("", out);
  EXPECT_EQ(Path("TELV.INI"), wini_.szFilename);
  EXPECT_STREQ("parent", wini_.Get("BOB"));
  EXPECT_FALSE(Exists("bbs/TELV.INI"));
}

TEST_F(ProfileTest, PrefersTheCurrentDirectorysFile) {
  WriteFile("TELV.INI", "[quorp]\r\nBOB=parent\r\n");
  WriteProfile("[quorp]\r\nBOB=current\r\n");
  ASSERT_EQ(1, wini_.Open("quorp"));
  EXPECT_EQ(ProfilePath(), wini_.szFilename);
  EXPECT_STREQ("current", wini_.Get("BOB"));
}

TEST_F(ProfileTest, FindsTheHeaderOrAppendsIt) {
  const std::string kAdding = "Adding [quorp] entry to TELV.INI.\n";
  struct Case {
    std::string before;
    std::string after;  // empty: unchanged
    int32_t sect_pos;   // -1: the end of the file
  };
  const Case kCases[] = {
      {"[other]\r\nBOB=X\r\n[QUORP]\r\nBOB=Y\r\n", "", 25},  // case-blind
      {"[other]\r\n[quorp]", "", 16},  // last line without line end
      {"", "\r\n[quorp]\r\n", -1},
      {"[other]\r\nBOB=X\r\n", "[other]\r\nBOB=X\r\n\r\n[quorp]\r\n", -1},
      // The appended line end completes an unfinished last line.
      {"[other]\r\nBOB=X", "[other]\r\nBOB=X\r\n[quorp]\r\n", -1},
      {"[ quorp]\r\n", "[ quorp]\r\n\r\n[quorp]\r\n", -1},
      {"[quorp] \r\n", "[quorp] \r\n\r\n[quorp]\r\n", -1},
      {"[quorp]x\r\n", "[quorp]x\r\n\r\n[quorp]\r\n", -1},
      {" [quorp]\r\n", " [quorp]\r\n\r\n[quorp]\r\n", -1},
      // The tail of a long line is no header, even where a piece begins.
      {std::string(79, 'x') + "[quorp]\r\n",
       std::string(79, 'x') + "[quorp]\r\n\r\n[quorp]\r\n", -1},
      // The text ends at a Ctrl-Z: the header goes there, and the Ctrl-Z
      // with what lies behind it follows, still out of the text.
      {"[other]\r\n\x1a", "[other]\r\n\r\n[quorp]\r\n\x1a", 20},
      {"[other]\r\n\x1a[quorp]\r\nBOB=dead\r\n",
       "[other]\r\n\r\n[quorp]\r\n\x1a[quorp]\r\nBOB=dead\r\n", 20},
  };
  for (const Case& c : kCases) {
    WriteProfile(c.before);
    std::string out;
    ASSERT_EQ(1, OpenPrinting("quorp", &out)) << c.before;
    const std::string expected = c.after.empty() ? c.before : c.after;
    EXPECT_EQ(expected, Profile()) << c.before;
    EXPECT_EQ(c.after.empty() ? "" : kAdding, out) << c.before;
    EXPECT_EQ(
        c.sect_pos < 0 ? static_cast<int32_t>(expected.size()) : c.sect_pos,
        wini_.lSectPos)
        << c.before;
    // An appended section is empty: nothing behind a Ctrl-Z came to life.
    if (!c.after.empty()) {
      EXPECT_STREQ("", wini_.Get("BOB")) << c.before;
    }
  }
}

// A header longer than a read piece is still found, so it is appended once.
TEST_F(ProfileTest, MatchesALongSectionNameWhole) {
  const std::string name(100, 'n');
  WriteProfile("[other]\r\n");
  std::string out;
  ASSERT_EQ(1, OpenPrinting(name.c_str(), &out));
  EXPECT_EQ("Adding [" + name + "] entry to TELV.INI.\n", out);
  ASSERT_EQ(1, OpenPrinting(name.c_str(), &out));
  EXPECT_EQ("", out);
  EXPECT_EQ("[other]\r\n\r\n[" + name + "]\r\n", Profile());
  EXPECT_EQ(name.substr(0, 49), wini_.szSection);
}

TEST_F(ProfileTest, RefusesASectionNameThatWouldBreakTheLine) {
  WriteProfile("[other]\r\n");
  for (const char* name : {"a\nb", "a\rb", "a\x1a"}) {
    std::string out;
    EXPECT_EQ(0, OpenPrinting(name, &out)) << name;
    EXPECT_EQ("", out) << name;
    EXPECT_EQ("[other]\r\n", Profile()) << name;
  }
}

TEST_F(ProfileTest, KeepsTheSectionOffsetWhenOpenFails) {
  OpenQuorpWith("BOB=X\r\n");
  ASSERT_EQ(9, wini_.lSectPos);
  // A dangling link: no file is found, and none can be created through it.
  fs::remove(ProfilePath());
  fs::create_symlink(Path("missing/TELV.INI"), ProfilePath());
  std::string out;
  EXPECT_EQ(0, OpenPrinting("other", &out));
  EXPECT_EQ("TELVini.Open :Unable to create " + ProfilePath() + ".\n", out);
  EXPECT_STREQ("other", wini_.szSection);
  EXPECT_EQ(ProfilePath(), wini_.szFilename);
  EXPECT_EQ(9, wini_.lSectPos);
}

// A link at the name to a file not there yet is created through, as ever;
// what stands at the name is never replaced by the new file.
TEST_F(ProfileTest, CreatesThroughALinkToAFileNotThereYet) {
  fs::create_symlink(Path("target.ini"), ProfilePath());
  std::string out;
  ASSERT_EQ(1, OpenPrinting("quorp", &out));
  EXPECT_EQ("Creating new TELV.INI file as " + ProfilePath() + "\n", out);
  EXPECT_TRUE(fs::is_symlink(ProfilePath()));
  const std::string bytes = ReadFile("target.ini").value_or("");
  EXPECT_TRUE(bytes.starts_with("; TELV.INI created ")) << bytes;
  EXPECT_TRUE(bytes.ends_with("\r\n\r\n[quorp]\r\n")) << bytes;
}

TEST_F(ProfileTest, FailsWithoutACurrentDirectory) {
  MakeDir("bbs/gone");
  ASSERT_TRUE(platform::ChangeDirectory(Path("bbs/gone")));
  fs::remove(Path("bbs/gone"));
  std::string out;
  EXPECT_EQ(0, OpenPrinting("quorp", &out));
  EXPECT_EQ("TELVini.Open :Unable to create .\n", out);
  EXPECT_EQ("", wini_.szFilename);
  EXPECT_STREQ("", wini_.Get("BOB"));
}

TEST_F(ProfileTest, GetTakesTheFirstEntryOfTheKey) {
  const std::string k118(118, 'x');
  struct Case {
    std::string body;  // the profile's text after "[quorp]\r\n"
    const char* key;
    std::string value;
  };
  const Case kCases[] = {
      {"BOB=HANDLER\r\n", "BOB", "HANDLER"},
      {"BOB HANDLER\r\n", "bob", "HANDLER"},
      {"bob:HANDLER\r\n", "BOB", "HANDLER"},
      {"BOB==X\r\n", "BOB", "=X"},  // only one separator is skipped
      {"BOB= a b  \r\n", "BOB", " a b  "},
      {"BOB=1\r\nBOB=2\r\n", "BOB", "1"},
      // A longer key is another key.
      {"BOBBY=X\r\nBOB=Z\r\n", "BOB", "Z"},
      {"USER10=X\r\n", "USER1", ""},
      {"BOB=\r\nBOB=late\r\n", "BOB", ""},
      {"BOB\r\nBOB=late\r\n", "BOB", ""},
      // The empty key matches nothing, not even an empty line.
      {"=X\r\n\r\nBOB=Y\r\n", "", ""},
      {"; BOB=c\r\nBOB=d\r\n", "BOB", "d"},
      {" ;X=v\r\n", " ;X", "v"},
      {"[next]\r\nBOB=n\r\n", "BOB", ""},
      {"BOB=X", "BOB", "X"},
      {"BOB=a\rb\r\n", "BOB", "ab"},
      {"NOB=1\r\n\x1a"
       "BOB=hidden\r\n",
       "BOB", ""},
      // Only the first 118 characters of a line count as a line.
      {"BOB=" + std::string(114, 'a') + std::string(32, 'b') + "\r\n", "BOB",
       std::string(114, 'a')},
      {k118 + "BOB=tail\r\n", "BOB", ""},
      {k118 + "[x]\r\nBOB=y\r\n", "BOB", "y"},
      {k118 + "\r\nBOB=y\r\n", "BOB", "y"},
      // A NUL byte in a line does not hide the line that follows it.
      {std::string("AL=a\0b\r\nBOB=y\r\n", 15), "BOB", "y"},
  };
  for (const Case& c : kCases) {
    OpenQuorpWith(c.body);
    EXPECT_EQ(c.value, wini_.Get(c.key)) << c.body << " / " << c.key;
    EXPECT_EQ(wini_.szReturnbuf, wini_.Get(c.key)) << c.body;
  }
}

// A line with a '=' is the entry of the whole text ahead of its first '='
// only, so no name can take a piece of another entry as its value.
TEST_F(ProfileTest, GetMatchesTheWholeKeyOfAnEqualsLine) {
  OpenQuorpWith(
      "ALICE=./filemail\r\n"
      "SYSOP=C:\\TELV\\HANDLERS\\SYSOPMAIL\r\n"
      "news-robot=newsfeed\r\n"
      "BOB==X\r\n"
      "JOHN DOE=x\r\n"
      "A=B=C\r\n"
      "LIST MAILER\r\n"
      "TOM:t\r\n"
      "KIM\r\n"
      "CAROL /tmp/x/bin/sysop\r\n"
      "DAN:d x\r\n"
      "web-robot feed\r\n"
      "far-" +
      std::string(120, 'k') + "=v\r\n");
  struct Case {
    const char* key;
    const char* value;
  };
  const Case kCases[] = {
      {"ALICE=.", ""},
      {"alice", "./filemail"},
      {"SYSOP=C", ""},
      {"SYSOP", "C:\\TELV\\HANDLERS\\SYSOPMAIL"},
      {"news", ""},
      {"news-", ""},
      {"NEWS-ROBOT", "newsfeed"},
      {"BOB", "=X"},
      {"BOB=", ""},
      {"JOHN DOE", "x"},
      {"john doe", "x"},
      {"JOHN", ""},
      {"A", "B=C"},
      {"A=B", ""},
      // Lines without '=': key, one separator, value.
      {"LIST", "MAILER"},
      {"tom", "t"},
      {"KIM", ""},
      {"KI", ""},
      // The key of a line without '=' comes from the line alone: the
      // letters and digits it begins with. No name picks a tail of the
      // handler's path as its value.
      {"CAROL /tmp/x/bin", ""},
      {"CAROL /tmp/x", ""},
      {"CAROL ", ""},
      {"CAROL /", ""},
      {"carol", "/tmp/x/bin/sysop"},
      {"DAN", "d x"},
      {"DAN:d", ""},
      // What a name of letters and digits matched, it still matches.
      {"web", "robot feed"},
      {"web-robot", ""},
      // The '=' lies beyond the piece Get reads: the key is longer still.
      {"far", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.value, std::string(wini_.Get(c.key))) << c.key;
  }
}

// A value that does not fit the piece Get reads is reported as cut, and the
// rest of its line is no entry line of its own.
TEST_F(ProfileTest, GetTellsAValueThatWasCut) {
  const std::string value(196, 'v');  // "BOB=" and this: 200 characters
  const std::string k117 = "BOB=" + std::string(113, 'w');
  struct Case {
    std::string body;
    const char* key;
    std::string value;
    bool cut;
  };
  const Case kCases[] = {
      {"BOB=" + value + "\r\n", "BOB", value.substr(0, 114), true},
      {"BOB=" + value, "BOB", value.substr(0, 114), true},
      // The tail of the long line matches no key, whatever it holds.
      {"BOB=" + std::string(114, 'v') + "EVE=tail\r\nEVE=own\r\n", "EVE", "own",
       false},
      {"X=" + std::string(116, 'v') + "EVE=tail\r\n", "EVE", "", false},
      // A line of 117 or 118 characters fits whole, the line end apart.
      {k117 + "\r\n", "BOB", k117.substr(4), false},
      {k117 + "w\r\n", "BOB", k117.substr(4) + "w", false},
      {k117 + "w", "BOB", k117.substr(4) + "w", false},
      {"BOB=short\r\n", "BOB", "short", false},
      {"BOB=" + value + "\r\n", "ALICE", "", false},
  };
  for (const Case& c : kCases) {
    OpenQuorpWith(c.body);
    EXPECT_EQ(c.value, wini_.Get(c.key)) << c.body;
    EXPECT_EQ(c.cut, wini_.ValueWasCut()) << c.body;
    // yes and no look the value up as Get does.
    (void)wini_.yes(c.key);
    EXPECT_EQ(c.cut, wini_.ValueWasCut()) << c.body;
  }
  // The next Get that finds a whole value clears it.
  OpenQuorpWith("BOB=" + value + "\r\nEVE=e\r\n");
  (void)wini_.Get("BOB");
  ASSERT_TRUE(wini_.ValueWasCut());
  EXPECT_STREQ("e", wini_.Get("EVE"));
  EXPECT_FALSE(wini_.ValueWasCut());
}

// An entry line that holds no value is found all the same, so that a
// caller can tell it from no entry: the first line for a key is the one
// that counts, and one for the same key below it is never read.
TEST_F(ProfileTest, EntryWasFoundTellsAnEmptyEntryFromNone) {
  struct Case {
    const char* key;
    const char* value;
    bool found;
  };
  const Case kCases[] = {
      {"EMPTY", "", true},
      {"FULL", "x", true},
      {"NONE", "", false},
  };
  OpenQuorpWith("EMPTY=\r\nEMPTY=later\r\nFULL=x\r\n");
  for (const Case& c : kCases) {
    EXPECT_STREQ(c.value, wini_.Get(c.key)) << c.key;
    EXPECT_EQ(c.found, wini_.EntryWasFound()) << c.key;
  }
  for (const Case& c : kCases) {
    wini_.Close();
    ASSERT_EQ(1, wini_.Lookup("quorp", c.key)) << c.key;
    EXPECT_STREQ(c.value, wini_.szReturnbuf) << c.key;
    EXPECT_EQ(c.found, wini_.EntryWasFound()) << c.key;
  }
}

TEST_F(ProfileTest, ListCountsTheSectionsEntryLines) {
  OpenQuorpWith("; c\r\nA=1\r\n\r\n" + std::string(150, 'L') +
                "\r\nB=2\r\n[next]\r\nC=3\r\n");
  struct Case {
    int16_t index;
    std::string line;
  };
  const Case kCases[] = {
      {0, "A=1"}, {1, ""},     {2, std::string(118, 'L')},
      {3, "B=2"}, {4, ""},     {-1, "A=1"},
      {5, ""},    {32767, ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.line, wini_.List(c.index)) << c.index;
  }
}

TEST_F(ProfileTest, YesAndNoLookAtTheFirstCharacter) {
  OpenQuorpWith(
      "A=Yes\r\nB=y\r\nC=1\r\nD=true\r\nE=T\r\n"
      "F=No\r\nG=n\r\nH=0\r\nI=false\r\nJ=F\r\n"
      "K=On\r\nL=Off\r\nM=\r\n");
  struct Case {
    const char* key;
    int16_t yes;
    int16_t no;
  };
  const Case kCases[] = {
      {"A", 1, 0}, {"B", 1, 0}, {"C", 1, 0}, {"D", 1, 0}, {"E", 1, 0},
      {"F", 0, 1}, {"G", 0, 1}, {"H", 0, 1}, {"I", 0, 1}, {"J", 0, 1},
      {"K", 0, 0}, {"L", 0, 0}, {"M", 0, 0}, {"Z", 0, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.yes, wini_.yes(c.key)) << c.key;
    EXPECT_EQ(c.no, wini_.no(c.key)) << c.key;
  }
}

TEST_F(ProfileTest, AfterCloseReadsTheLinesAheadOfTheFirstHeader) {
  WriteProfile("TOP=t\r\n; c\r\n[quorp]\r\nTOP=s\r\n");
  ASSERT_EQ(1, wini_.Open("quorp"));
  ASSERT_STREQ("s", wini_.Get("TOP"));
  wini_.Close();
  EXPECT_STREQ("", wini_.szSection);
  EXPECT_EQ(0, wini_.lSectPos);
  EXPECT_EQ(ProfilePath(), wini_.szFilename);
  EXPECT_STREQ("s", wini_.szReturnbuf);
  EXPECT_STREQ("t", wini_.Get("TOP"));
  EXPECT_STREQ("TOP=t", wini_.List(0));
  EXPECT_STREQ("", wini_.List(1));
}

// The read(2) calls this process has made so far.
long long ReadCalls() {
  std::ifstream io("/proc/self/io");
  std::string field;
  long long count = -1;
  while (io >> field >> count && field != "syscr:") {
  }
  return count;
}

// Makes the stamps of the file at `path` (and of every file written before
// it) old enough for TELVini to keep a copy of its section: the clock moves
// ahead, and the next change will get a later stamp. False where the file
// system's stamps cannot be trusted at all.
bool WaitUntilSettled(const std::string& path) {
  testing_support::SetClockAhead(4 * platform::kSettleSeconds);
  const std::optional<platform::FileStamp> identity =
      platform::StampOfPath(path);
  return identity && testing_support::WaitForALaterStamp(path) &&
         platform::ChangesWouldShow(path, *identity, platform::RealTimeNow());
}

// An unchanged profile is parsed once: later Opens and Gets take its section
// from the copy the first Open kept, and give what the file gives. Each of
// them reads the section's bytes once, in one piece, to compare.
TEST_F(ProfileTest, UnchangedProfileIsParsedOnce) {
  const std::string big(110, 'b');
  std::string body =
      "; comment\r\nALICE=./filemail\r\nnews-robot=newsfeed\r\n"
      "BOB==X\r\nLIST MAILER\r\n"
      "CUT=" +
      std::string(200, 'c') + "\r\nFIT=" + std::string(113, 'f') + "\r\nfar-" +
      std::string(120, 'k') + "=v\r\n[next]\r\nNEXT=n\r\n";
  WriteProfile(std::string(2000, ';') + "\r\n[quorp]\r\n" + body);
  ASSERT_TRUE(WaitUntilSettled(ProfilePath()));
  ASSERT_EQ(1, wini_.Open("quorp"));
  const int32_t sect_pos = wini_.lSectPos;
  struct Case {
    const char* key;
    std::string value;
    bool cut;
  };
  const Case kCases[] = {
      {"alice", "./filemail", false},
      {"ALICE=.", "", false},
      {"news", "", false},
      {"NEWS-ROBOT", "newsfeed", false},
      {"BOB", "=X", false},
      {"LIST", "MAILER", false},
      {"CUT", std::string(114, 'c'), true},
      {"FIT", std::string(113, 'f'), false},
      {"far", "", false},
      {"NEXT", "", false},
      {"", "", false},
  };
  const long long baseline = ReadCalls();
  const long long reads = ReadCalls() - baseline;  // ReadCalls' own
  const long long before = ReadCalls();
  for (int round = 0; round < 3; ++round) {
    wini_.Close();
    ASSERT_EQ(1, wini_.Open("quorp"));
    EXPECT_EQ(sect_pos, wini_.lSectPos);
    for (const Case& c : kCases) {
      EXPECT_EQ(c.value, wini_.Get(c.key)) << c.key;
      EXPECT_EQ(c.cut, wini_.ValueWasCut()) << c.key;
    }
  }
  EXPECT_EQ(reads + 3 * (1 + static_cast<long long>(std::size(kCases))),
            ReadCalls() - before);
  // A lookup reads the file once: Open's comparison serves its Get too.
  const long long before_lookups = ReadCalls();
  for (const Case& c : kCases) {
    wini_.Close();
    ASSERT_EQ(1, wini_.Lookup("quorp", c.key)) << c.key;
    EXPECT_EQ(c.value, wini_.szReturnbuf) << c.key;
    EXPECT_EQ(c.cut, wini_.ValueWasCut()) << c.key;
  }
  EXPECT_EQ(reads + static_cast<long long>(std::size(kCases)),
            ReadCalls() - before_lookups);
  // Another section, and reads after Close, go to the file.
  ASSERT_EQ(1, wini_.Open("next"));
  EXPECT_STREQ("n", wini_.Get("NEXT"));
  wini_.Close();
  EXPECT_STREQ("", wini_.Get("ALICE"));
  ASSERT_EQ(1, wini_.Open("quorp"));
  EXPECT_STREQ("newsfeed", wini_.Get("news-robot"));
}

// A section too large to keep whole is read from the file by each Get; the
// place of its header is still known without reading.
TEST_F(ProfileTest, HugeSectionIsReadByEachGet) {
  std::string body;
  for (int i = 0; i < 12000; ++i) {
    body += 'K';
    body += std::to_string(i);
    body += '=';
    body.append(100, 'v');
    body += "\r\n";
  }
  WriteProfile("[quorp]\r\n" + body + "LAST=last\r\n");
  ASSERT_TRUE(WaitUntilSettled(ProfilePath()));
  ASSERT_EQ(1, wini_.Open("quorp"));
  const long long before = ReadCalls();
  ASSERT_EQ(1, wini_.Open("quorp"));
  const long long open_reads = ReadCalls() - before;
  EXPECT_STREQ("last", wini_.Get("LAST"));
  EXPECT_GT(ReadCalls() - before, open_reads + 100);
  EXPECT_STREQ(std::string(100, 'v').c_str(), wini_.Get("K11999"));
}

// Every change to the profile counts from the next Open on, also when the
// section was taken from a copy until then.
TEST_F(ProfileTest, ChangesBetweenOpensCountFromTheNextOpen) {
  struct Case {
    const char* what;
    const char* parent;   // the parent's TELV.INI, or null
    const char* current;  // the current directory's, or null
    std::function<void(const std::string& dir)> change;  // of case `dir`
    const char* key;
    const char* before;
    const char* after;
  };
  const auto write = [](const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  };
  const Case kCases[] = {
      {"a new entry", nullptr, "[quorp]\r\nBOB=b\r\n",
       [&](const std::string& dir) {
         std::ofstream(dir + "/bbs/TELV.INI", std::ios::app) << "EVE=e\r\n";
       },
       "EVE", "", "e"},
      {"a changed value of the same size", nullptr, "[quorp]\r\nBOB=old\r\n",
       [&](const std::string& dir) {
         write(dir + "/bbs/TELV.INI", "[quorp]\r\nBOB=new\r\n");
       },
       "BOB", "old", "new"},
      {"the section removed", nullptr, "[quorp]\r\nBOB=b\r\n",
       [&](const std::string& dir) {
         write(dir + "/bbs/TELV.INI", "[other]\r\nBOB=b\r\n");
       },
       "BOB", "b", ""},
      {"renamed into place, same size and times", nullptr,
       "[quorp]\r\nBOB=old\r\n",
       [&](const std::string& dir) {
         write(dir + "/bbs/NEW.INI", "[quorp]\r\nBOB=new\r\n");
         fs::last_write_time(dir + "/bbs/NEW.INI",
                             fs::last_write_time(dir + "/bbs/TELV.INI"));
         fs::rename(dir + "/bbs/NEW.INI", dir + "/bbs/TELV.INI");
       },
       "BOB", "old", "new"},
      {"a file appearing in the current directory", "[quorp]\r\nBOB=up\r\n",
       nullptr,
       [&](const std::string& dir) {
         write(dir + "/bbs/TELV.INI", "[quorp]\r\nBOB=here\r\n");
       },
       "BOB", "up", "here"},
      {"the current directory's file removed", "[quorp]\r\nBOB=up\r\n",
       "[quorp]\r\nBOB=here\r\n",
       [&](const std::string& dir) { fs::remove(dir + "/bbs/TELV.INI"); },
       "BOB", "here", "up"},
  };
  // One wait lets every case's files settle.
  std::string last;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const std::string dir = CaseDir(i);
    MakeDir(dir + "/bbs");
    if (kCases[i].parent != nullptr) {
      WriteFile(dir + "/TELV.INI", kCases[i].parent);
      last = Path(dir + "/TELV.INI");
    }
    if (kCases[i].current != nullptr) {
      WriteFile(dir + "/bbs/TELV.INI", kCases[i].current);
      last = Path(dir + "/bbs/TELV.INI");
    }
  }
  ASSERT_TRUE(WaitUntilSettled(last));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    const std::string dir = Path(CaseDir(i));
    ASSERT_TRUE(platform::ChangeDirectory(dir + "/bbs"));
    TELVini wini;
    for (int round = 0; round < 2; ++round) {  // the second from the copy
      ASSERT_EQ(1, wini.Open("quorp")) << c.what;
      EXPECT_STREQ(c.before, wini.Get(c.key)) << c.what;
      wini.Close();
    }
    c.change(dir);
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, wini.Open("quorp")) << c.what;
    const bool removed = std::string_view(c.what) == "the section removed";
    EXPECT_EQ(removed ? "Adding [quorp] entry to TELV.INI.\n" : "",
              testing::internal::GetCapturedStdout())
        << c.what;
    EXPECT_STREQ(c.after, wini.Get(c.key)) << c.what;
    wini.Close();
  }
}

// A profile rewritten at once, within the clock tick of its last change and
// at the same size, is seen all the same.
TEST_F(ProfileTest, RewriteOfTheSameSizeAtOnceIsSeen) {
  for (const char* value : {"one", "two", "six"}) {
    WriteProfile(std::string("[quorp]\r\nBOB=") + value + "\r\n");
    ASSERT_EQ(1, wini_.Open("quorp"));
    EXPECT_STREQ(value, wini_.Get("BOB"));
    wini_.Close();
  }
}

// The view finds what Open and Get find, by the same rules, and never
// creates the file nor appends the section that Open would.
TEST_F(ProfileTest, SectionViewReadsAsGetDoesAndWritesNothing) {
  SectionView sv;
  EXPECT_EQ(0, OpenSectionView("quorp", &sv));
  EXPECT_EQ("", sv.szFilename);
  EXPECT_FALSE(fs::exists(ProfilePath()));

  WriteProfile("[other]\r\nBOB=x\r\n");
  EXPECT_EQ(0, OpenSectionView("quorp", &sv));
  EXPECT_EQ(ProfilePath(), sv.szFilename);
  EXPECT_EQ("[other]\r\nBOB=x\r\n", Profile());

  const std::string body =
      "; c\r\nBOBBY=y\r\nBOB HANDLER\r\n\r\nCUT=" + std::string(200, 'c') +
      "\r\nALICE=./mail\r\n-odd\r\n[next]\r\nN=n\r\n";
  WriteProfile("[other]\r\n[QUORP]\r\n" + body);
  ASSERT_EQ(1, OpenSectionView("quorp", &sv));
  ASSERT_EQ(1, wini_.Open("quorp"));
  EXPECT_EQ(wini_.lSectPos, sv.lSectPos);
  for (const char* key : {"BOB", "bobby", "CUT", "ALICE", "N", "", "-odd"}) {
    bool cut = true;
    EXPECT_EQ(std::string(wini_.Get(key)), GetFromView(sv, key, &cut)) << key;
    EXPECT_EQ(wini_.ValueWasCut(), cut) << key;
  }
  std::vector<std::string> values;
  EXPECT_TRUE(ForEachEntryLine(sv, [&](const ViewLine& vl) {
    values.push_back((vl.bCut ? "cut " : "") + EntryLineValue(vl));
  }));
  const std::vector<std::string> kValues = {
      "y", "HANDLER", "", "cut " + std::string(114, 'c'), "./mail", ""};
  EXPECT_EQ(kValues, values);
}

// The profile names the programs that run: one that another user may change
// is not read at all, and says why; one that its group may write is used.
TEST_F(ProfileTest, TrustRulesDecideWhetherTheProfileIsUsed) {
  const bool root = geteuid() == 0;
  constexpr uid_t kOther = 4242;
  struct Case {
    const char* what;
    bool in_parent;
    mode_t mode;
    uid_t owner;         // 0: this process's user
    uid_t host_owner;    // of the host directory; 0: this process's user
    uid_t link_owner;    // TELV.INI a link to the file; 0: no link
    mode_t parent_mode;  // of the parent directory
    ProfileTrust trust;
    std::string why;
  };
  const std::string parent = dir();
  const Case kCases[] = {
      {"own file", false, 0644, 0, 0, 0, 0700, ProfileTrust::kTrusted, ""},
      {"group may write", false, 0664, 0, 0, 0, 0700,
       ProfileTrust::kGroupMayWrite, "writable by its group"},
      {"every user may write", false, 0646, 0, 0, 0, 0700,
       ProfileTrust::kRefused, "writable by every user"},
      {"another user's", false, 0644, kOther, 0, 0, 0700,
       ProfileTrust::kRefused, "owned by user 4242"},
      {"the host directory's owner's", false, 0644, kOther, kOther, 0, 0700,
       ProfileTrust::kTrusted, ""},
      {"another user's link", false, 0644, 0, 0, kOther, 0700,
       ProfileTrust::kRefused, "a symbolic link of user 4242"},
      {"parent's, parent closed", true, 0644, 0, 0, 0, 0755,
       ProfileTrust::kTrusted, ""},
      {"parent's, every user may write the parent", true, 0644, 0, 0, 0, 0777,
       ProfileTrust::kRefused,
       "its directory " + parent + " is writable by every user and not sticky"},
      {"parent's, parent sticky", true, 0644, 0, 0, 0, 01777,
       ProfileTrust::kTrusted, ""},
      {"another user's in a sticky parent", true, 0644, kOther, 0, 0, 01777,
       ProfileTrust::kRefused, "owned by user 4242"},
      // The directories above the host's count for its own profile too.
      {"own file, every user may write the parent", false, 0644, 0, 0, 0, 0777,
       ProfileTrust::kRefused,
       "its directory " + parent + " is writable by every user and not sticky"},
      {"own file, its group may write the parent", false, 0644, 0, 0, 0, 0770,
       ProfileTrust::kGroupMayWrite,
       "its directory " + parent + " is writable by its group and not sticky"},
  };
  const std::string body = "[quorp]\r\nBOB=handler\r\n";
  for (const Case& c : kCases) {
    if (!root && (c.owner != 0 || c.host_owner != 0 || c.link_owner != 0)) {
      continue;  // only root can give a file to another user
    }
    fs::remove(ProfilePath());
    fs::remove(Path("TELV.INI"));
    fs::remove(Path("target.ini"));
    const std::string file =
        c.in_parent ? Path("TELV.INI")
                    : (c.link_owner != 0 ? Path("target.ini") : ProfilePath());
    WriteFile(file.substr(dir().size() + 1), body);
    ASSERT_EQ(0, chmod(file.c_str(), c.mode)) << c.what;
    if (c.link_owner != 0) {
      ASSERT_EQ(0, symlink(file.c_str(), ProfilePath().c_str()));
      ASSERT_EQ(0, lchown(ProfilePath().c_str(), c.link_owner, c.link_owner));
    }
    if (c.owner != 0) {
      ASSERT_EQ(0, chown(file.c_str(), c.owner, c.owner));
    }
    ASSERT_EQ(0, chown(HostDir().c_str(),
                       c.host_owner != 0 ? c.host_owner : geteuid(),
                       static_cast<gid_t>(-1)));
    ASSERT_EQ(0, chmod(parent.c_str(), c.parent_mode));
    TELVini wini;
    const bool refused = c.trust == ProfileTrust::kRefused;
    EXPECT_EQ(refused ? 0 : 1, wini.Open("quorp")) << c.what;
    EXPECT_EQ(c.trust, wini.Trust().trust) << c.what;
    EXPECT_EQ(c.why, wini.Trust().szWhy) << c.what;
    EXPECT_STREQ(refused ? "" : "handler", wini.Get("BOB")) << c.what;
    EXPECT_EQ(body, ReadFile(file.substr(dir().size() + 1))) << c.what;
    EXPECT_FALSE(c.in_parent && Exists("bbs/TELV.INI")) << c.what;
    ASSERT_EQ(0, chmod(parent.c_str(), 0700));
    ASSERT_EQ(0, chown(HostDir().c_str(), geteuid(), static_cast<gid_t>(-1)));
  }
}

// A profile that is no regular file is refused at once: a FIFO would make
// the open wait, /dev/zero every read go on for ever. Nothing is made in
// its place, and the parent's profile is not taken instead.
TEST_F(ProfileTest, ProfileThatIsNoRegularFileIsRefusedAtOnce) {
  WriteFile("TELV.INI", "[quorp]\r\nBOB=parent\r\n");
  const auto make_fifo = [&] {
    ASSERT_EQ(0, mkfifo(ProfilePath().c_str(), 0600));
  };
  const auto link_zero = [&] {
    ASSERT_EQ(0, symlink("/dev/zero", ProfilePath().c_str()));
  };
  const auto make_dir = [&] { MakeDir("bbs/TELV.INI"); };
  const std::function<void()> kMakers[] = {make_fifo, link_zero, make_dir};
  for (const auto& make : kMakers) {
    fs::remove(ProfilePath());
    make();
    TELVini wini;
    std::string out;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, wini.Open("quorp"));
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ("", out);
    EXPECT_EQ(ProfileTrust::kRefused, wini.Trust().trust);
    EXPECT_EQ("not a regular file", wini.Trust().szWhy);
    EXPECT_EQ(ProfilePath(), wini.szFilename);
    EXPECT_STREQ("", wini.Get("BOB"));
  }
}

// Out of descriptors, the profile that is there cannot be told from one
// that is not: the system's reason is printed, and neither the parent's
// file is taken nor a new one made.
TEST_F(ProfileTest, NoDescriptorLeftIsNoMissingProfile) {
  WriteProfile("[quorp]\r\nBOB=here\r\n");
  testing::internal::CaptureStdout();
  struct rlimit old {};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
  const int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  struct rlimit none = old;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &none));
  const int16_t opened = wini_.Open("quorp");
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(0, opened);
  EXPECT_EQ("TELVini.Open :Unable to open " + ProfilePath() +
                ": Too many open files.\n",
            out);
  EXPECT_EQ("[quorp]\r\nBOB=here\r\n", Profile());
  ASSERT_EQ(1, wini_.Open("quorp"));
  EXPECT_STREQ("here", wini_.Get("BOB"));
}

// A write through a shared mapping to a page written before leaves the
// file's size and times as they were (on tmpfs always, elsewhere until the
// page is written back). The copy of the section is checked against the
// bytes, so the edit counts at the next Get and Open all the same.
TEST_F(ProfileTest, WriteThroughASharedMappingIsSeen) {
  char shm[] = "/dev/shm/quorp-test-XXXXXX";
  if (mkdtemp(shm) == nullptr) {
    GTEST_SKIP() << "no /dev/shm here";
  }
  const std::string file = std::string(shm) + "/TELV.INI";
  const std::string bytes = "[quorp]\r\nBOB=old\r\nEVE=e\r\n";
  std::ofstream(file, std::ios::binary) << bytes;
  ASSERT_EQ(0, symlink(file.c_str(), ProfilePath().c_str()));
  const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* map =
      mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(MAP_FAILED, map);
  char* mapped = static_cast<char*>(map);
  const size_t at = bytes.find("old");
  mapped[at] = 'o';  // the page's first write: this one is stamped
  ASSERT_TRUE(WaitUntilSettled(file));
  ASSERT_EQ(1, wini_.Open("quorp"));
  EXPECT_STREQ("old", wini_.Get("BOB"));
  const std::optional<platform::FileStamp> before = platform::StampOfPath(file);
  struct Edit {
    const char* value;
    bool reopen;
  };
  for (const Edit& e : {Edit{"new", false}, Edit{"two", true}}) {
    std::memcpy(mapped + at, e.value, 3);
    ASSERT_EQ(before, platform::StampOfPath(file)) << "the stamps moved";
    if (e.reopen) {
      wini_.Close();
      ASSERT_EQ(1, wini_.Open("quorp"));
    }
    EXPECT_STREQ(e.value, wini_.Get("BOB"));
    EXPECT_STREQ("e", wini_.Get("EVE"));
  }
  // A lookup serves its value from the copy only once it compared it.
  std::memcpy(mapped + at, "3rd", 3);
  ASSERT_EQ(before, platform::StampOfPath(file)) << "the stamps moved";
  ASSERT_EQ(1, wini_.Lookup("quorp", "BOB"));
  EXPECT_STREQ("3rd", wini_.szReturnbuf);
  munmap(map, bytes.size());
  close(fd);
  fs::remove_all(shm);
}

TEST(TELViniNew, FindsNothingAndListReportsTheFile) {
  TELVini wini;
  EXPECT_EQ("", wini.szFilename);
  EXPECT_EQ(0, wini.lSectPos);
  EXPECT_STREQ("", wini.Get("BOB"));
  std::strcpy(wini.szReturnbuf, "kept");
  EXPECT_STREQ("ERROR=Can't Open File", wini.List(0));
  EXPECT_STREQ("kept", wini.szReturnbuf);
  EXPECT_EQ(0, wini.yes("BOB"));
  EXPECT_EQ(0, wini.no("BOB"));
}

// Refusals are produced for real: the test binary runs its probe (see main)
// as a child, as an unprivileged user where permissions would not bite, or
// under a file-size limit.
class ProfileChildTest : public ProfileTest {
 protected:
  // True when this process may write a read-only file, as root may.
  bool PermissionsDoNotBite() {
    WriteFile("probe", "x");
    fs::permissions(Path("probe"), fs::perms::owner_read);
    std::ofstream out(Path("probe"), std::ios::app);
    return out.is_open();
  }

  // Runs the probe in the host directory: this test binary, or the copy
  // of it that an unprivileged user can reach.
  testing_support::RunResult Probe(testing_support::RunOptions options) {
    options.args = {"--probe", "quorp", "BOB"};
    options.cwd = HostDir();
    return testing_support::RunProgram(probe_, options);
  }

  std::string probe_ = fs::read_symlink("/proc/self/exe");
};

TEST_F(ProfileChildTest, ReadOnlyFileServesTheSectionItHolds) {
  testing_support::RunOptions options;
  if (PermissionsDoNotBite()) {
    const std::optional<std::string> copy =
        testing_support::CopyForUnprivilegedUser(probe_, dir(), "probe-bin",
                                                 options);
    if (!copy) {
      return;
    }
    probe_ = *copy;
  }
  struct Case {
    const char* bytes;
    const char* out;
  };
  const Case kCases[] = {
      {"[quorp]\r\nBOB=HANDLER\r\n", "open=1 get=HANDLER\n"},
      {"[other]\r\nBOB=HANDLER\r\n", "open=0 get=\n"},
  };
  for (const Case& c : kCases) {
    fs::remove(ProfilePath());
    WriteProfile(c.bytes);
    fs::permissions(ProfilePath(), fs::perms::owner_read |
                                       fs::perms::group_read |
                                       fs::perms::others_read);
    const testing_support::RunResult result = Probe(options);
    EXPECT_EQ(0, result.status) << c.bytes << result.err;
    EXPECT_EQ(c.out, result.out) << c.bytes;
    EXPECT_EQ(c.bytes, Profile());
  }
}

// A write that does not reach the disk must not pass for an open section.
TEST_F(ProfileChildTest, FailedWriteIsNoOpenSection) {
  struct Case {
    const char* bytes;  // null: no profile yet
    long long limit;
    std::string out;
  };
  const Case kCases[] = {
      {"[other]\r\n", 12, "open=0 get=\n"},
      {nullptr, 20,
       "Creating new TELV.INI file as " + ProfilePath() + "\nopen=0 get=\n"},
  };
  for (const Case& c : kCases) {
    fs::remove(ProfilePath());
    if (c.bytes != nullptr) {
      WriteProfile(c.bytes);
    }
    testing_support::RunOptions options;
    options.file_size_limit = c.limit;
    const testing_support::RunResult result = Probe(options);
    EXPECT_EQ(0, result.status) << c.limit << result.err;
    EXPECT_EQ(c.out, result.out) << c.limit;
  }
}

// Appending the section waits for the profile's own lock and reads the file
// again under it, so a header that another run appended meanwhile is used,
// not appended a second time.
TEST_F(ProfileChildTest, AppendWaitsForTheLockAndUsesTheOthersHeader) {
  WriteProfile("[other]\r\n");
  const int fd = open(ProfilePath().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, flock(fd, LOCK_EX));
  int out_pipe[2];
  ASSERT_EQ(0, pipe2(out_pipe, O_CLOEXEC));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  const std::string exe = fs::read_symlink("/proc/self/exe");
  const char* const argv[] = {exe.c_str(), "--probe", "quorp", "BOB", nullptr};
  pid_t pid = -1;
  // The probe runs in the host directory, this test's current one.
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr,
                                  const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  ASSERT_EQ(0, spawned);

  EXPECT_TRUE(testing_support::WaitUntilWaitingForAFlock({.pid = pid}))
      << "the probe never waited for the lock";
  // Meanwhile the other run appends the header and an entry under it.
  const std::string theirs = "\r\n[quorp]\r\nBOB=theirs\r\n";
  EXPECT_EQ(9, lseek(fd, 0, SEEK_END));
  EXPECT_EQ(static_cast<ssize_t>(theirs.size()),
            write(fd, theirs.data(), theirs.size()));
  close(fd);

  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(out_pipe[0], buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  close(out_pipe[0]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_EQ(0, status);
  EXPECT_EQ("open=1 get=theirs\n", out);
  EXPECT_EQ("[other]\r\n" + theirs, Profile());
}

}  // namespace

// "--probe SECTION KEY" opens SECTION in the current directory, gets KEY and
// prints "open=%d get=%s\n" after Open's own messages; otherwise the tests
// run. This main takes the place of the one GoogleTest brings.
int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--probe") == 0) {
    TELVini wini;
    const int16_t open = wini.Open(argv[2]);
    std::printf("open=%d get=%s\n", open, wini.Get(argv[3]));
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
