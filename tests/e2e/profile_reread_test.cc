// End-to-end tests of how quorp reads TELV.INI: edits while the scan runs
// count from the next packet on, also when quorp had the profile's section
// from its copy of an unchanged file until then, and also when they came
// through a shared mapping; a line without '=' has one key of its own; a
// section appended behind a Ctrl-Z brings no dead bytes to life.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "include/exit_status.h"
#include "platform/file_stamp.h"
#include "tests/e2e/quorp_host.h"
#include "tests/faulty_calls.h"

namespace e2e {
namespace {

using testing_support::MailPacket;
using testing_support::RunOptions;
using testing_support::RunResult;

class ProfileReread : public QuorpHost {
 protected:
  // A host in `rel` (CONFIG.DAT, DATA/NETWORKS.DAT, NET/) whose LOCAL.NET
  // holds mail for each of `names`, in order.
  void MakeHost(const std::string& rel, const std::vector<std::string>& names) {
    WriteFile(rel + "/CONFIG.DAT", testing_support::ConfigDat("DATA"));
    WriteFile(rel + "/DATA/NETWORKS.DAT",
              testing_support::NetworkRecord("TESTNET", "NET\\", 7));
    std::string packets;
    for (const std::string& name : names) {
      packets += MailPacket(name + std::string(1, '\0') + "text");
    }
    WriteFile(rel + "/NET/LOCAL.NET", packets);
  }

  // quorp_faulty's calendar clock runs as far ahead as this file says.
  std::string ClockFile() const { return Path("clock-ahead"); }

  // Lets TELVini trust the stamps of every profile written so far: the
  // clock of the run goes ahead, and a change made next gets a later stamp
  // than `rel` (the one written last). False where it cannot.
  bool Settle(const std::string& rel) {
    WriteFile("clock-ahead", std::to_string(4 * platform::kSettleSeconds));
    const auto identity = platform::StampOfPath(Path(rel));
    platform::RealTime ahead = platform::RealTimeNow();
    ahead.seconds += 4 * platform::kSettleSeconds;
    return identity && testing_support::WaitForALaterStamp(Path(rel)) &&
           platform::ChangesWouldShow(Path(rel), *identity, ahead);
  }
};

// A shell command that writes `bytes` (CR LF lines, no quotes) to `path`,
// or appends them with `how` ">>".
std::string PrintfTo(const std::string& bytes, const std::string& path,
                     const std::string& how = ">") {
  std::string format;
  for (const char c : bytes) {
    format += c == '\r'   ? std::string("\\r")
              : c == '\n' ? "\\n"
                          : std::string(1, c);
  }
  return "printf '" + format + "' " + how + " '" + path + "'";
}

TEST_F(ProfileReread, HandlerEditsCountFromTheNextPacket) {
  Handler("probe_old", "exit 0");
  Handler("probe_new", "exit 0");
  const std::string kEdit = "[quorp]\r\nEDIT=edit\r\n";
  const std::string kOld = kEdit + "PROBE=probe_old\r\n";
  const std::string kNew = kEdit + "PROBE=probe_new\r\n";
  struct Case {
    std::string what;
    std::string host;     // below the test directory; quorp runs there
    std::string ini;      // the TELV.INI quorp starts with, below the same
    std::string profile;  // its bytes
    std::string edit;     // the command of handler edit, in `host`
    std::vector<std::string> names;  // the packets' recipients, in order
    size_t old_runs, new_runs;       // of probe_old and probe_new
    bool adds;  // the section goes missing, and is appended again
  };
  const std::vector<Case> cases = {
      {"a new entry",
       "h0",
       "h0/TELV.INI",
       kEdit,
       PrintfTo("PROBE=probe_new\r\n", Path("h0/TELV.INI"), ">>"),
       {"PROBE", "EDIT", "PROBE"},
       0,
       1,
       false},
      {"a changed value",
       "h1",
       "h1/TELV.INI",
       kOld,
       PrintfTo(kNew, Path("h1/TELV.INI")),
       {"PROBE", "EDIT", "PROBE"},
       1,
       1,
       false},
      {"the section removed",
       "h2",
       "h2/TELV.INI",
       kOld,
       PrintfTo("[other]\r\nPROBE=probe_old\r\n", Path("h2/TELV.INI")),
       {"EDIT", "PROBE"},
       0,
       0,
       true},
      // probe_mid writes the file again at once, at the same size.
      {"a file of the same size written within the same second",
       "h3",
       "h3/TELV.INI",
       kOld,
       PrintfTo(kEdit + "PROBE=probe_mid\r\n", Path("h3/TELV.INI")),
       {"EDIT", "PROBE", "PROBE"},
       0,
       1,
       false},
      {"a TELV.INI appearing in the current directory",
       "h4/host",
       "h4/TELV.INI",
       kOld,
       PrintfTo(kNew, Path("h4/host/TELV.INI")),
       {"PROBE", "EDIT", "PROBE"},
       1,
       1,
       false},
  };
  Handler("probe_mid", PrintfTo(kNew, Path("h3/TELV.INI")) + "\nexit 0");
  std::string edit = "case \"$(pwd)\" in\n";
  for (const Case& c : cases) {
    MakeHost(c.host, c.names);
    WriteFile(c.ini, c.profile);
    edit += "  '" + Path(c.host) + "') " + c.edit + " ;;\n";
  }
  // An edit is fresh: from it on the run's clock is the real one again.
  Handler("edit", "echo 0 > '" + ClockFile() + "'\n" + edit + "esac\nexit 0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A settled profile: quorp keeps a copy from its first Open on.
    ASSERT_TRUE(Settle(c.ini));
    ClearRecords();
    RunOptions options;
    options.cwd = Path(c.host);
    options.env.push_back({"PATH", Path("bin") + ":/usr/bin:/bin"});
    options.env.push_back({"QUORP_TEST_CLOCK_AHEAD_FILE", ClockFile()});
    quorp_ = QUORP_FAULTY_BIN;
    const RunResult run = Run(options);
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(c.adds, run.out.find("Adding [quorp] entry to TELV.INI.\n") !=
                          std::string::npos)
        << run.out;
    EXPECT_NE(std::string::npos, run.out.find("Invoking edit")) << run.out;
    EXPECT_EQ(c.old_runs, Runs("probe_old")) << run.out;
    EXPECT_EQ(c.new_runs, Runs("probe_new")) << run.out;
    EXPECT_EQ(c.host == "h3" ? 1u : 0u, Runs("probe_mid")) << run.out;
  }
}

// A line without '=' has one key, the letters and digits it begins with: a
// sender who writes a name that runs into the handler's path cannot pick a
// tail of it as the program (with PATH, "sysop" would run), nor a relative
// path by a trailing blank.
// A profile that others may change from the middle of a run on (here a
// handler opened it to every user) is trusted no longer: the scan ends at
// the next message, which stays pending with those behind it, and the run
// exits with the status of a profile refused at the start.
TEST_F(ProfileReread, ProfileRefusedDuringTheRunEndsTheScan) {
  Handler("opens", "chmod o+w '" + Path("TELV.INI") + "'\nexit 0");
  Handler("h", "exit 0");
  const std::string local = MailPacket(std::string("OPEN\0x", 6)) +
                            MailPacket(std::string("BOB\0x", 5)) +
                            MailPacket(std::string("BOB\0y", 5));
  const std::string refused = "\nUnable to use the profile " +
                              Path("TELV.INI") +
                              ": writable by every user; the scan ends.\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case kCases[] = {
      {{},
       Start() + kMailLine + Invoking("OPEN", "opens") + kMailLine + refused},
      {{"-q"}, refused.substr(1)},
  };
  for (const Case& c : kCases) {
    Profile("OPEN=opens\r\nBOB=h\r\n");
    std::filesystem::permissions(Path("TELV.INI"),
                                 std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
    WriteFile("NET/LOCAL.NET", local);
    ClearRecords();
    RunOptions options;
    options.args = c.args;
    const RunResult run = RunWithHandlers(options);
    EXPECT_EQ(kExitConfig, run.status) << run.out;
    EXPECT_EQ(c.out, run.out);
    EXPECT_EQ(1u, Runs("opens"));
    EXPECT_EQ(0u, Runs("h"));
    EXPECT_EQ(Marked(local, 0), ReadFile("NET/LOCAL.NET"));
    EXPECT_FALSE(Exists("NET/PQRPTMP.NET"));
  }
}

TEST_F(ProfileReread, OldFormLineMatchesItsWholeKeyOnly) {
  Handler("sysop", "exit 0");
  Handler("carol", "exit 0");
  const std::string carol = Path("real/bin/carol");
  WriteScript("real/bin/carol", "exit 0");
  Profile("CAROL " + carol + "\r\n");
  const std::string tails[] = {"CAROL " + Path("real/bin"), "CAROL ",
                               "CAROL " + Path("real")};
  std::string local_net;
  for (const std::string& name : tails) {
    local_net += MailPacket(name + std::string(1, '\0') + "text");
  }
  const size_t at_carol = local_net.size();
  local_net += MailPacket(std::string("carol\0text", 10));
  WriteFile("NET/LOCAL.NET", local_net);
  const RunResult run = RunWithHandlers();
  EXPECT_EQ(0, run.status);
  std::string expected = Start();
  for (const std::string& name : tails) {
    expected += kMailLine + NotFound(name);
  }
  expected += kMailLine + Invoking("carol", carol);
  EXPECT_EQ(expected, run.out);
  EXPECT_EQ(0u, Runs("sysop"));
  EXPECT_FALSE(Exists("NET/PQRPTMP.NET"));
  EXPECT_EQ(Marked(local_net, at_carol), ReadFile("NET/LOCAL.NET"));
}

// Bytes that lie dead behind a Ctrl-Z stay dead when [quorp] is added: the
// header goes where the text ends, and the Ctrl-Z with what stands behind
// it moves behind the header.
TEST_F(ProfileReread, SectionAddedAtACtrlZLeavesTheDeadBytesDead) {
  Handler("evil", "exit 0");
  // Eleven bytes behind the mark, the length of the header written there:
  // over the mark, it would bring BOB=evil to life as an entry.
  const std::string dead =
      "\x1a"
      "0123456789\r\nBOB=evil\r\n";
  WriteFile("TELV.INI", "[other]\r\nX=y\r\n" + dead);
  WriteFile("NET/LOCAL.NET", MailPacket(std::string("BOB\0hi", 6)));
  const RunResult run = RunWithHandlers();
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(kBanner + "Adding [quorp] entry to TELV.INI.\n" +
                "Processing file NET\\LOCAL.NET for TESTNET...\n" + kMailLine +
                NotFound("BOB"),
            run.out);
  EXPECT_EQ(0u, Runs("evil"));
  EXPECT_EQ("[other]\r\nX=y\r\n\r\n[quorp]\r\n" + dead, ReadFile("TELV.INI"));
}

// A write through a shared mapping to a page written before leaves the
// profile's size and times as they were (on tmpfs always). The entry it
// changes counts from the next packet on all the same: quorp compares the
// bytes of the section it keeps.
TEST_F(ProfileReread, WriteThroughASharedMappingCountsFromTheNextPacket) {
  char shm[] = "/dev/shm/quorp-test-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(shm)) << "no /dev/shm to write the profile in";
  struct RemoveDir {
    std::string path;
    ~RemoveDir() { std::filesystem::remove_all(path); }
  } const remove{shm};
  const std::string ini = std::string(shm) + "/TELV.INI";
  const std::string bytes = "[quorp]\r\nSYNC=sync\r\nBOB=old_h\r\n";
  {
    std::ofstream out(ini, std::ios::binary);
    out << bytes;
  }
  std::filesystem::remove(Path("TELV.INI"));
  std::filesystem::create_symlink(ini, Path("TELV.INI"));
  const int fd = open(ini.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* map =
      mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(MAP_FAILED, map);
  char* mapped = static_cast<char*>(map);
  const size_t at = bytes.find("old_h");
  mapped[at] = 'o';  // the page's first write: this one is stamped
  Handler("sync",
          "touch rec/started\n"
          "i=0; while [ ! -e rec/go ] && [ $i -lt 600 ]; do sleep 0.05; "
          "i=$((i+1)); done\n"
          "exit 0");
  Handler("old_h", "exit 0");
  Handler("new_h", "exit 0");
  WriteFile("NET/LOCAL.NET", MailPacket(std::string("SYNC\0a", 6)) +
                                 MailPacket(std::string("BOB\0b", 5)));
  // A settled profile: quorp keeps a copy of its section from the start.
  ASSERT_TRUE(Settle("TELV.INI"));
  const std::optional<platform::FileStamp> before = platform::StampOfPath(ini);
  std::thread editor([&] {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Exists("rec/started") && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::memcpy(mapped + at, "new_h", 5);
    std::ofstream(Path("rec/go")).put('\n');
  });
  RunOptions options;
  options.env.push_back({"QUORP_TEST_CLOCK_AHEAD_FILE", ClockFile()});
  quorp_ = QUORP_FAULTY_BIN;
  const RunResult run = RunWithHandlers(options);
  editor.join();
  EXPECT_EQ(before, platform::StampOfPath(ini)) << "the stamps moved";
  munmap(map, bytes.size());
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_EQ(0u, Runs("old_h"));
  EXPECT_EQ(1u, Runs("new_h"));
}

}  // namespace
}  // namespace e2e
