// End-to-end tests of quorp --check: what it shows of a host, that it leaves
// every file of the host as it was, and its exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/lock.h"
#include "tests/e2e/quorp_host.h"
#include "tests/host_snapshot.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::MailPacket;
using testing_support::RunOptions;
using testing_support::RunResult;

// Every entry below `root` with its stamps: any write shows.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  return testing_support::SnapshotTree(root, testing_support::Stamps::kYes);
}

// Modes that do not depend on the umask: directories and programs 0755,
// other files 0644.
void SetPlainModes(const std::string& root) {
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    ASSERT_EQ(0, lstat(e.path().c_str(), &st)) << e.path();
    const bool program = S_ISDIR(st.st_mode) || (st.st_mode & S_IXUSR) != 0;
    ASSERT_EQ(0, chmod(e.path().c_str(), program ? 0755 : 0644)) << e.path();
  }
}

class Check : public QuorpHost {
 protected:
  void SetUp() override {
    QuorpHost::SetUp();
    WriteScript("bin/ok", "exit 0");
    WriteFile("plain", "#!/bin/sh\nexit 0\n");  // no execute permission
  }

  RunResult RunCheck(const std::string& cwd = "",
                     std::vector<std::string> extra = {}) {
    RunOptions options;
    options.args = {"--check"};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    options.cwd = cwd;
    options.env.push_back({"PATH", Path("bin") + ":/usr/bin:/bin"});
    return Run(options);
  }

  // Makes the demo host of `netpkt mkhost` in demo/ and returns its real
  // path, as quorp sees its current directory.
  std::string MakeDemoHost() {
    RunOptions options;
    options.args = {"mkhost", Path("demo")};
    const RunResult made = testing_support::RunProgram(NETPKT_BIN, options);
    EXPECT_EQ(0, made.status) << made.err;
    SetPlainModes(Path("demo"));
    return fs::canonical(Path("demo")).string();
  }

  // This fixture's host with its modes set as SetPlainModes sets them.
  void SetHostModes() { SetPlainModes(dir()); }
};

TEST_F(Check, ShowsTheDemoHostAndWritesNothing) {
  const std::string demo = MakeDemoHost();
  const auto before = Snapshot(demo);
  const RunResult run = RunCheck(demo);
  const std::string head =
      "check: QUORP 1.0; nothing is run or written\n"
      "config: CONFIG.DAT (CONFIG.DAT)\n"
      "data: DATA (DATA)\n"
      "networks: DATA/NETWORKS.DAT (DATA/NETWORKS.DAT)\n"
      "profile: TELV.INI (" +
      demo +
      "/TELV.INI)\n"
      "section: [quorp] at byte 134\n";
  const std::string entries =
      "entry: ALICE=./filemail -> ./filemail: found ./filemail\n"
      "entry: BOB=./failmail -> ./failmail: found ./failmail\n";
  EXPECT_EQ(head +
                "network: 0 ALPHANET dir NETS\\ALPHA\\ (nets/alpha/) system 1\n"
                "packets: NETS\\ALPHA\\LOCAL.NET (nets/alpha/LOCAL.NET)\n"
                "lock: free\n" +
                entries +
                "pending: 0 from 5@2 to 1@1 \"ALICE\" -> ./filemail: found "
                "./filemail\n"
                "pending: 120 from 6@2 to 2@1 \"BOB\" -> ./failmail: found "
                "./failmail\n"
                "pending: 192 from 7@2 to 3@1 \"CAROL\" -> none: no entry\n"
                "summary: 3 pending, 2 with a handler that can run\n",
            run.out);
  EXPECT_EQ(1, run.status);  // no handler for CAROL
  EXPECT_EQ(before, Snapshot(demo));

  // The second network has nothing pending: nothing stands in the way.
  const RunResult beta = RunCheck(demo, {".1"});
  EXPECT_EQ(head +
                "network: 1 BETANET dir NETS\\BETA\\ (nets/beta/) system 2\n"
                "packets: NETS\\BETA\\LOCAL.NET (nets/beta/LOCAL.NET)\n"
                "lock: free\n" +
                entries + "summary: 0 pending, 0 with a handler that can run\n",
            beta.out);
  EXPECT_EQ(0, beta.status);
  EXPECT_EQ(before, Snapshot(demo));

  // A network without a record: the record that a run would read is named.
  const RunResult none = RunCheck(demo, {".5"});
  EXPECT_NE(std::string::npos,
            none.out.find("network: 5 ALPHANET dir NETS\\ALPHA\\ "
                          "(nets/alpha/) system 1; no record 5, record 0 "
                          "read\n"))
      << none.out;
  EXPECT_EQ(before, Snapshot(demo));
}

// A run creates TELV.INI or appends its section; the check must only say so.
TEST_F(Check, NeitherCreatesTheProfileNorAddsTheSection) {
  const std::string demo = MakeDemoHost();
  const std::string profile = demo + "/TELV.INI";
  // A run looks in the parent directory too: none there either.
  fs::remove(Path("TELV.INI"));
  struct Case {
    std::optional<std::string> telv_ini;
    std::string says;
  };
  const Case kCases[] = {
      {std::nullopt, "profile: TELV.INI none; a run creates " + profile + "\n"},
      {"; no sections yet\r\n[other]\r\nALICE=./filemail\r\n",
       "section: [quorp] none; a run adds it to " + profile + "\n"},
  };
  for (const Case& c : kCases) {
    fs::remove(profile);
    if (c.telv_ini) {
      WriteFile("demo/TELV.INI", *c.telv_ini);
    }
    const auto before = Snapshot(demo);
    const RunResult run = RunCheck(demo);
    EXPECT_NE(std::string::npos, run.out.find(c.says)) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("entry:")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("\"ALICE\" -> none: no entry\n"))
        << run.out;
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(before, Snapshot(demo)) << c.says;
    EXPECT_EQ(c.telv_ini.has_value(), fs::exists(profile)) << c.says;
  }
}

TEST_F(Check, NamesWhyAMessageHasNoHandlerThatCanRun) {
  const std::string long_line = "LONG=" + std::string(200, 'x');
  WriteFile("TELV.INI",
            "[quorp]\r\n; handlers\r\nALICE=ok\r\nBOB=./gone\r\n"
            "CAROL=./plain\r\nFRED=nosuchprog\r\nDAVE=\r\nDAVE=ok\r\n\r\n" +
                long_line + "\r\n[other]\r\nEVE=ok\r\n");
  const std::string ok = Path("bin") + "/ok";
  struct Message {
    std::string packet;
    std::string shown;  // what follows "pending: OFFSET ", or "" if none
  };
  const std::string cut = MailPacket(std::string("ALICE\0and more", 14));
  const Message kMessages[] = {
      {MailPacket(std::string("ALICE\0a", 7)), "\"ALICE\" -> ok: found " + ok},
      {Marked(MailPacket(std::string("BOB\0done", 8)), 0), ""},
      {MailPacket(std::string("BOB\0b", 5)),
       "\"BOB\" -> ./gone: missing ./gone"},
      {MailPacket("CAROL\rc"), "\"CAROL\" -> ./plain: not executable ./plain"},
      {MailPacket("FRED"), "\"FRED\" -> nosuchprog: missing"},
      {MailPacket("LONG"), "\"LONG\" -> none: entry too long"},
      // The first entry for the name counts, and it names nothing.
      {MailPacket("DAVE"), "\"DAVE\" -> none: empty"},
      {MailPacket("EVE"), "\"EVE\" -> none: no entry"},  // in another section
      {MailPacket("A\x1b\"\\B"), "\"A\\x1B\\x22\\x5CB\" -> none: no entry"},
      // Still being written: its text is cut short.
      {cut.substr(0, cut.size() - 4), "\"ALICE\" -> none: incomplete packet"},
  };
  std::string local;
  std::string pending;
  for (const Message& m : kMessages) {
    if (!m.shown.empty()) {
      pending += "pending: " + std::to_string(local.size()) +
                 " from 1@2 to 0@1 " + m.shown + "\n";
    }
    local += m.packet;
  }
  WriteFile("NET/LOCAL.NET", local);
  SetHostModes();

  const RunResult run = RunCheck();
  EXPECT_EQ(
      "check: QUORP 1.0; nothing is run or written\n"
      "config: CONFIG.DAT (CONFIG.DAT)\n"
      "data: DATA (DATA)\n"
      "networks: DATA/NETWORKS.DAT (DATA/NETWORKS.DAT)\n"
      "profile: TELV.INI (" +
          fs::canonical(dir()).string() +
          "/TELV.INI)\n"
          "section: [quorp] at byte 9\n"
          "network: 0 TESTNET dir NET\\ (NET/) system 7\n"
          "packets: NET\\LOCAL.NET (NET/LOCAL.NET)\n"
          "lock: free\n"
          "entry: ALICE=ok -> ok: found " +
          ok +
          "\n"
          "entry: BOB=./gone -> ./gone: missing ./gone\n"
          "entry: CAROL=./plain -> ./plain: not executable ./plain\n"
          "entry: FRED=nosuchprog -> nosuchprog: missing\n"
          "entry: DAVE= -> none: empty\n"
          "entry: DAVE=ok -> ok: found " +
          ok +
          "\n"
          "entry: " +
          long_line.substr(0, 118) + " -> none: entry too long\n" + pending +
          "summary: 9 pending, 1 with a handler that can run\n",
      run.out);
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(local, ReadFile("NET/LOCAL.NET"));

  // Only the message whose handler can run: all is well.
  WriteFile("NET/LOCAL.NET", kMessages[0].packet + kMessages[1].packet);
  const RunResult good = RunCheck();
  EXPECT_NE(std::string::npos,
            good.out.find("summary: 1 pending, 1 with a handler that can "
                          "run\n"))
      << good.out;
  EXPECT_EQ(0, good.status);
}

// quorp runs the handlers the profile names on the mail in the network
// directory: whoever may change those may choose what it runs.
TEST_F(Check, WarnsOfFilesOtherUsersMayWrite) {
  WriteFile("NET/LOCAL.NET", MailPacket(std::string("ALICE\0a", 7)));
  WriteFile("TELV.INI", "[quorp]\r\nALICE=ok\r\n");
  SetHostModes();
  EXPECT_EQ(std::string::npos, RunCheck().out.find("warning:"));

  ASSERT_EQ(0, chmod(Path("NET").c_str(), 0777));
  ASSERT_EQ(0, chmod(Path("NET/LOCAL.NET").c_str(), 0664));
  const std::string profile = fs::canonical(dir()).string() + "/TELV.INI";
  std::string expected =
      "warning: network directory NET\\ (NET/) may be written by other "
      "users: writable by every user and not sticky (mode 0777)\n"
      "warning: packet file NET\\LOCAL.NET (NET/LOCAL.NET) may be written by "
      "other users: writable by its group (mode 0664)\n";
  // A profile its group may write is used, with a warning; one that
  // others may change is refused (see trust_test.cc).
  ASSERT_EQ(0, chmod(Path("TELV.INI").c_str(), 0664));
  expected +=
      "warning: profile " + profile + " (" + profile +
      ") may be written by other users: writable by its group (mode 0664)\n";
  const RunResult run = RunCheck();
  EXPECT_NE(std::string::npos, run.out.find("lock: free\n" + expected))
      << run.out;
  // A warning is no reason to fail: the message still has its handler.
  EXPECT_EQ(0, run.status);
}

TEST_F(Check, AnotherRunHoldsTheNetwork) {
  WriteFile("NET/LOCAL.NET", MailPacket(std::string("ALICE\0a", 7)));
  WriteFile("TELV.INI", "[quorp]\r\nALICE=ok\r\n");
  const auto before = Snapshot(dir());
  {
    platform::DirectoryLock run;
    ASSERT_EQ(platform::LockResult::kLocked, run.TryLock(Path("NET")));
    const RunResult busy = RunCheck();
    EXPECT_EQ(75, busy.status);
    EXPECT_NE(std::string::npos,
              busy.out.find("lock: busy; another run is processing this "
                            "network\n"))
        << busy.out;
    // What is pending is still shown.
    EXPECT_NE(std::string::npos, busy.out.find("pending: 0 ")) << busy.out;
  }
  const RunResult free = RunCheck();
  EXPECT_EQ(0, free.status) << free.out;
  EXPECT_NE(std::string::npos, free.out.find("lock: free\n")) << free.out;
  // The check let its lock go: a run can take it.
  platform::DirectoryLock run;
  EXPECT_EQ(platform::LockResult::kLocked, run.TryLock(Path("NET")));
  EXPECT_EQ(before, Snapshot(dir()));
}

// A network directory that the user may search but not read, with a queue
// state only root may read: LOCAL.NET opens, the lock (on the directory
// itself) cannot be taken, the state cannot be read (nor, in a directory
// the user may not change, set aside), and the check says why of each and
// fails, as a run could not go on.
TEST_F(Check, NetworkFilesTheUserCannotRead) {
  WriteFile("NET/LOCAL.NET", MailPacket(std::string("ALICE\0a", 7)));
  WriteFile("NET/QUORPQ.DAT", "root's");
  WriteFile("TELV.INI", "[quorp]\r\nALICE=ok\r\n");
  SetHostModes();
  ASSERT_EQ(0, chmod(Path("NET").c_str(), 0711));
  // A file the user may write, as a run needs it for the marks.
  ASSERT_EQ(0, chmod(Path("NET/LOCAL.NET").c_str(), 0666));
  ASSERT_EQ(0, chmod(Path("NET/QUORPQ.DAT").c_str(), 0600));
  RunOptions options;
  if (!AsUnprivilegedUser(options)) {
    return;
  }
  const auto before = Snapshot(dir());
  options.args = {"--check"};
  options.env.push_back({"PATH", Path("bin") + ":/usr/bin:/bin"});
  const RunResult run = Run(options);
  EXPECT_EQ(1, run.status) << run.out;
  EXPECT_NE(std::string::npos,
            run.out.find("packets: NET\\LOCAL.NET (NET/LOCAL.NET)\n"
                         "lock: cannot be taken: Permission denied\n"))
      << run.out;
  EXPECT_NE(std::string::npos,
            run.out.find("\nqueue: NET\\QUORPQ.DAT (NET/QUORPQ.DAT) is "
                         "unreadable: Permission denied; a run cannot set it "
                         "aside and goes on without it\n"))
      << run.out;
  EXPECT_EQ(before, Snapshot(dir()));
}

TEST_F(Check, PacketFileThatCannotBeUsed) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    const char* why;
  };
  const Case kCases[] = {
      {"missing", [](const std::string&) {}, "No such file or directory"},
      {"FIFO", [](const std::string& path) { mkfifo(path.c_str(), 0644); },
       "not a regular file"},
      {"directory", [](const std::string& path) { fs::create_directory(path); },
       "not a regular file"},
      // Readable, but a run opens it for its marks too, and refuses it.
      {"a second name",
       [](const std::string& path) {
         std::ofstream(path, std::ios::binary) << MailPacket("ALICE");
         fs::create_hard_link(path, path + ".LNK");
       },
       "a file with more than one name"},
  };
  for (const Case& c : kCases) {
    fs::remove_all(Path("NET/LOCAL.NET"));
    fs::remove_all(Path("NET/LOCAL.NET.LNK"));
    c.make(Path("NET/LOCAL.NET"));
    const RunResult run = RunCheck();
    EXPECT_EQ(1, run.status) << c.name;
    EXPECT_NE(std::string::npos,
              run.out.find("packets: NET\\LOCAL.NET (NET/LOCAL.NET) cannot be "
                           "opened: " +
                           std::string(c.why) + "\n"))
        << c.name << "\n"
        << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("summary:")) << c.name;
  }
}

// A packet file that the user may read but not write is one that a run
// cannot use, and the check says so as the run does.
TEST_F(Check, PacketFileTheUserCannotWrite) {
  WriteFile("NET/LOCAL.NET", MailPacket(std::string("ALICE\0a", 7)));
  WriteFile("TELV.INI", "[quorp]\r\nALICE=ok\r\n");
  SetHostModes();
  RunOptions options;
  if (!AsUnprivilegedUser(options)) {
    return;
  }
  options.env.push_back({"PATH", Path("bin") + ":/usr/bin:/bin"});
  const auto before = Snapshot(dir());
  options.args = {"--check"};
  const RunResult check = Run(options);
  EXPECT_EQ(1, check.status) << check.out;
  EXPECT_NE(std::string::npos,
            check.out.find("packets: NET\\LOCAL.NET (NET/LOCAL.NET) cannot be "
                           "opened: Permission denied\n"))
      << check.out;
  EXPECT_EQ(before, Snapshot(dir()));
  options.args = {"-q"};
  const RunResult run = Run(options);
  EXPECT_EQ(1, run.status) << run.out;
  EXPECT_EQ("Unable to open NET\\LOCAL.NET: Permission denied.\n", run.out);
}

// In a network directory that the user may not change, a run can make no
// extract, and hands out no mail, unless one stands there for it to reuse:
// the check names each extract it could not have, as a run would miss it.
TEST_F(Check, ExtractThatARunCannotMake) {
  const std::string local = MailPacket(std::string("ALICE\0a", 7));
  WriteFile("NET/LOCAL.NET", local);
  WriteFile("TELV.INI", "[quorp]\r\nALICE=ok\r\n");
  SetHostModes();
  ASSERT_EQ(0, chmod(Path("NET/LOCAL.NET").c_str(), 0666));
  RunOptions options;
  if (!AsUnprivilegedUser(options)) {
    return;
  }
  options.env.push_back({"PATH", Path("bin") + ":/usr/bin:/bin"});
  const auto before = Snapshot(dir());
  options.args = {"--check"};
  RunResult check = Run(options);
  EXPECT_EQ(1, check.status) << check.out;
  EXPECT_NE(std::string::npos,
            check.out.find("lock: free\nextract: NET\\QUORP.NET "
                           "(NET/QUORP.NET) cannot be made: Permission "
                           "denied\n"))
      << check.out;
  options.args = {"--check", "-j", "2"};
  check = Run(options);
  EXPECT_NE(std::string::npos,
            check.out.find("extract: NET\\QUORP.X01 (NET/QUORP.X01) cannot be "
                           "made: Permission denied\nextract: NET\\QUORP.X02 "
                           "(NET/QUORP.X02) cannot be made: Permission "
                           "denied\n"))
      << check.out;
  EXPECT_EQ(before, Snapshot(dir()));
  options.args = {"-q"};
  RunResult run = Run(options);
  EXPECT_EQ("ERROR: Can't write to NET\\QUORP.NET: Permission denied.\n",
            run.out);
  EXPECT_EQ(local, ReadFile("NET/LOCAL.NET"));

  // The user's own QUORP.NET there is one a run empties and uses.
  WriteFile("NET/QUORP.NET", "");
  ASSERT_EQ(
      0, chown(Path("NET/QUORP.NET").c_str(), static_cast<uid_t>(options.uid),
               static_cast<gid_t>(options.gid)));
  options.args = {"--check"};
  check = Run(options);
  EXPECT_EQ(0, check.status) << check.out;
  EXPECT_EQ(std::string::npos, check.out.find("extract:")) << check.out;
  options.args = {"-q"};
  run = Run(options);
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_EQ(Marked(local, 0), ReadFile("NET/LOCAL.NET"));
}

// With -j the check tells how many handlers would run side by side, and
// what each message would wait for as the run starts: a program that runs
// for another message (under another name too), its recipient's earlier
// mail, or a free place.
TEST_F(Check, SideBySideShowsWhatEachMessageWaitsFor) {
  WriteScript("bin/other", "exit 0");
  WriteScript("bin/third", "exit 0");
  WriteScript("bin/fourth", "exit 0");
  ASSERT_EQ(0, symlink("ok", Path("bin/alias").c_str()));
  Profile("A=ok\r\nB=alias\r\nC=other\r\nD=third\r\nE=fourth\r\n");
  std::string local_net;
  for (const char* name : {"A", "B", "A", "C", "D", "E"}) {
    local_net += MailPacket(std::string(name) + "\n");
  }
  WriteFile("NET/LOCAL.NET", local_net);
  const RunResult run = RunCheck("", {"-j", "3"});
  EXPECT_EQ(0, run.status) << run.out;
  const std::string ok = Path("bin/ok");
  const std::vector<std::string> kLines = {
      "jobs: up to 3 handlers side by side\n",
      "\"A\" -> ok: found " + ok + "\n",
      "\"B\" -> alias: found " + Path("bin/alias") + "; waits for " + ok + "\n",
      "\"A\" -> ok: found " + ok + "; waits for the earlier mail of \"A\"\n",
      "\"C\" -> other: found " + Path("bin/other") + "\n",
      "\"D\" -> third: found " + Path("bin/third") + "\n",
      "\"E\" -> fourth: found " + Path("bin/fourth") +
          "; waits for a free place\n",
  };
  size_t at = 0;
  for (const std::string& line : kLines) {
    const size_t found = run.out.find(line, at);
    EXPECT_NE(std::string::npos, found) << line << run.out;
    at = found == std::string::npos ? at : found + line.size();
  }
  EXPECT_EQ(std::string::npos, RunCheck().out.find("jobs:"));
}

}  // namespace
}  // namespace e2e
