// Fault tests of the built quorp: full disks, refused permissions, handlers
// that crash or meddle with the files, a run killed half way, a LOCAL.NET
// that grows under the scan. Each checks what the user sees and that no
// packet changes but the marked ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/e2e/quorp_host.h"
#include "tests/unprivileged.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::MailPacket;
using testing_support::Packet;
using testing_support::RunOptions;
using testing_support::RunResult;

// A packet of kind 2 from 1@2 to 0@1: passed over by every scan.
std::string Other(size_t text_size = 10) {
  net_header_rec nhr{};
  nhr.tosys = 1;
  nhr.fromsys = 2;
  nhr.fromuser = 1;
  nhr.main_type = 2;
  return Packet(nhr, "", std::string(text_size, 'o'));
}

class Faults : public QuorpHost {
 protected:
  void SetUp() override {
    QuorpHost::SetUp();
    WriteFile("TELV.INI", "[quorp]\r\nBOB=h\r\nALICE=h2\r\n");
    MakeDir("rec");
    fs::permissions(Path("rec"), fs::perms::all);  // an unprivileged run too
  }

  // Handler `name` on PATH: counts its runs, then runs `body` in quorp's
  // working directory, the host directory.
  void Handler(const std::string& name, const std::string& body) {
    WriteScript("bin/" + name,
                "echo run >> '" + Path("rec/" + name) + "'\n" + body);
  }

  size_t Runs(const std::string& name) const {
    const std::optional<std::string> runs = ReadFile("rec/" + name);
    return runs ? runs->size() / 4 : 0;
  }

  RunResult RunQuorp(RunOptions options = {}) {
    options.env.push_back({"PATH", Path("bin") + ":/usr/bin:/bin"});
    return Run(options);
  }

  // Switches `options` to an unprivileged user and quorp_ to a copy that
  // the user can reach. False (the test returns) where that cannot work.
  bool AsUnprivilegedUser(RunOptions& options) {
    const std::optional<std::string> copy =
        testing_support::CopyForUnprivilegedUser(QUORP_BIN, dir(), "quorp",
                                                 options);
    if (copy) {
      quorp_ = *copy;
    }
    return copy.has_value();
  }
};

// RLIMIT_FSIZE stands in for a full disk at each of the three writes. The
// packet stays pending, the other packets keep their bytes, and the next
// run, with room again, finishes the job.
TEST_F(Faults, FullDiskAtEachWriteLosesNothingAndTheNextRunRecovers) {
  struct Case {
    const char* what;
    std::string before;   // LOCAL.NET ahead of the mail for BOB
    std::string text;     // of that mail
    std::string notices;  // PQRPTMP.NET before the run
    int status;           // of the handler
    const char* message;  // after the Invoking line
    size_t runs;          // of the handler in the first run
  };
  const Case kCases[] = {
      {"extract", Other(), "BOB\n" + std::string(5000, 'b'), "", 0,
       "ERROR: Can't write to NET\\QUORP.NET.\n", 0},
      // The limit falls inside the new notice: none of it may stay.
      {"notice", Other(), "BOB\n", std::string(4090, 'n'), 3,
       "ERROR: Can't write to NET\\PQRPTMP.NET.\n", 1},
      {"processed mark", Other(5000), "BOB\n", "", 0,
       "ERROR: Can't write to NET\\LOCAL.NET.\n", 1},
  };
  for (const Case& c : kCases) {
    fs::remove_all(Path("rec"));
    MakeDir("rec");
    fs::remove(Path("NET/PQRPTMP.NET"));
    if (!c.notices.empty()) {
      WriteFile("NET/PQRPTMP.NET", c.notices);
    }
    Handler("h", "exit " + std::to_string(c.status));
    const std::string local_net = c.before + MailPacket(c.text) + Other();
    WriteFile("NET/LOCAL.NET", local_net);
    RunOptions limited;
    limited.file_size_limit = 4096;

    RunResult run = RunQuorp(limited);
    EXPECT_EQ(0, run.status) << c.what;
    EXPECT_EQ(Start() + kOtherLine + kMailLine + Invoking("BOB", "h") +
                  c.message + kOtherLine,
              run.out)
        << c.what;
    EXPECT_EQ(c.runs, Runs("h")) << c.what;
    EXPECT_EQ(local_net, ReadFile("NET/LOCAL.NET")) << c.what;
    EXPECT_EQ(c.notices.empty() ? std::nullopt : std::optional(c.notices),
              ReadFile("NET/PQRPTMP.NET"))
        << c.what;
    EXPECT_FALSE(Exists("NET/QUORP.NET")) << c.what;

    run = RunQuorp();
    EXPECT_EQ(
        Start() + kOtherLine + kMailLine + Invoking("BOB", "h") + kOtherLine,
        run.out)
        << c.what;
    EXPECT_EQ(c.runs + 1, Runs("h")) << c.what;
    if (c.status == 0) {
      EXPECT_EQ(Marked(local_net, c.before.size()), ReadFile("NET/LOCAL.NET"))
          << c.what;
    } else {
      EXPECT_EQ(local_net, ReadFile("NET/LOCAL.NET")) << c.what;
      EXPECT_EQ(c.notices + Ssm("QUORP 1.0: 3 error execing h for BOB"),
                ReadFile("NET/PQRPTMP.NET"))
          << c.what;
    }
  }
}

// CI runs as root, for whom no permission bites: these run as nobody.
TEST_F(Faults, RefusedPermissionsAreReportedAndChangeNothing) {
  RunOptions as_user;
  if (!AsUnprivilegedUser(as_user)) {
    return;
  }
  struct Case {
    const char* what;
    fs::perms net_dir;
    fs::perms local_net;
    int status;  // of the handler
    int exit_status;
    std::string shown;  // after the banner
    size_t runs;
  };
  const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write |
                       fs::perms::group_read | fs::perms::group_write |
                       fs::perms::others_read | fs::perms::others_write;
  const fs::perms ro =
      fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  const fs::perms dir_ro = ro | fs::perms::owner_exec | fs::perms::group_exec |
                           fs::perms::others_exec;
  const std::string scanned =
      "Processing file NET\\LOCAL.NET for TESTNET...\n" + kMailLine +
      Invoking("BOB", "h");
  const Case kCases[] = {
      {"network directory read-only", dir_ro, rw, 0, 0,
       scanned + "ERROR: Can't write to NET\\QUORP.NET.\n" + kOtherLine, 0},
      {"LOCAL.NET read-only", fs::perms::all, ro, 0, 1,
       "Unable to open NET\\LOCAL.NET.\n", 0},
      // The extract is written, but no notice can be added for the failure.
      {"PQRPTMP.NET read-only", fs::perms::all, rw, 3, 0,
       scanned + "ERROR: Can't write to NET\\PQRPTMP.NET.\n" + kOtherLine, 1},
  };
  const std::string local_net = MailPacket("BOB\n") + Other();
  const std::string notices = Ssm("an older notice");
  for (const Case& c : kCases) {
    fs::remove_all(Path("rec"));
    MakeDir("rec");
    fs::permissions(Path("rec"), fs::perms::all);
    fs::permissions(Path("NET"), fs::perms::all);
    Handler("h", "exit " + std::to_string(c.status));
    WriteFile("NET/LOCAL.NET", local_net);
    WriteFile("NET/PQRPTMP.NET", notices);
    fs::permissions(Path("NET/LOCAL.NET"), c.local_net);
    fs::permissions(Path("NET/PQRPTMP.NET"), ro);
    fs::permissions(Path("NET"), c.net_dir);

    const RunResult run = RunQuorp(as_user);
    EXPECT_EQ(c.exit_status, run.status) << c.what;
    EXPECT_EQ(kBanner + c.shown, run.out) << c.what;
    EXPECT_EQ(c.runs, Runs("h")) << c.what;
    EXPECT_EQ(local_net, ReadFile("NET/LOCAL.NET")) << c.what;
    EXPECT_EQ(notices, ReadFile("NET/PQRPTMP.NET")) << c.what;
    EXPECT_FALSE(Exists("NET/QUORP.NET")) << c.what;
  }
}

// Whatever a handler does to the extract or to itself, only its status
// decides: 0 marks its packet, anything else leaves it pending with a
// notice. The packet behind it is never touched.
TEST_F(Faults, MisbehavingHandlerChangesOnlyItsOwnPacketsOutcome) {
  struct Case {
    const char* what;
    const char* body;
    const char* notice;  // nullptr: the packet is marked
  };
  const Case kCases[] = {
      {"killed by a signal", "kill -KILL $$",
       "QUORP 1.0: 137 error execing h for BOB"},
      {"removes the extract", "rm NET/QUORP.NET", nullptr},
      {"rewrites the extract", "echo garbage > NET/QUORP.NET", nullptr},
      {"rewrites the extract and fails",
       "printf '\\007\\000' > NET/QUORP.NET; exit 5",
       "QUORP 1.0: 5 error execing h for BOB"},
      {"replaces the extract by a directory",
       "rm NET/QUORP.NET && mkdir NET/QUORP.NET", nullptr},
  };
  const std::string local_net = MailPacket("BOB\n") + Other();
  for (const Case& c : kCases) {
    fs::remove_all(Path("NET"));
    WriteFile("NET/LOCAL.NET", local_net);
    Handler("h", c.body);
    const RunResult run = RunQuorp();
    EXPECT_EQ(0, run.status) << c.what;
    EXPECT_EQ(Start() + kMailLine + Invoking("BOB", "h") + kOtherLine, run.out)
        << c.what;
    if (c.notice == nullptr) {
      EXPECT_EQ(Marked(local_net, 0), ReadFile("NET/LOCAL.NET")) << c.what;
      EXPECT_FALSE(Exists("NET/PQRPTMP.NET")) << c.what;
    } else {
      EXPECT_EQ(local_net, ReadFile("NET/LOCAL.NET")) << c.what;
      EXPECT_EQ(Ssm(c.notice), ReadFile("NET/PQRPTMP.NET")) << c.what;
    }
  }
  // The directory a handler left in place of the extract: the next
  // dispatch cannot write its extract and runs no handler.
  WriteFile("NET/LOCAL.NET", local_net);
  const RunResult run = RunQuorp();
  EXPECT_EQ(Start() + kMailLine + Invoking("BOB", "h") +
                "ERROR: Can't write to NET\\QUORP.NET.\n" + kOtherLine,
            run.out);
  EXPECT_EQ(local_net, ReadFile("NET/LOCAL.NET"));
}

// A handler that writes into LOCAL.NET itself: its bytes stay as it wrote
// them, and quorp's mark lands only in the header it dispatched.
TEST_F(Faults, HandlerWritingToLocalNetKeepsItsBytesAndGetsTheMark) {
  const std::string mail = MailPacket("BOB\n");
  const std::string local_net = mail + Other();
  WriteFile("NET/LOCAL.NET", local_net);
  // Overwrites the first two bytes of the text of the packet behind.
  Handler("h", "printf XY | dd of=NET/LOCAL.NET bs=1 seek=" +
                   std::to_string(mail.size() + 24) +
                   " conv=notrunc 2>/dev/null");
  const RunResult run = RunQuorp();
  EXPECT_EQ(Start() + kMailLine + Invoking("BOB", "h") + kOtherLine, run.out);
  std::string expected = Marked(local_net, 0);
  expected.replace(mail.size() + 24, 2, "XY");
  EXPECT_EQ(expected, ReadFile("NET/LOCAL.NET"));
}

// A handler that takes packets out of LOCAL.NET (as the host does when it
// compacts the file) and reports success: its packet no longer stands where
// it was read, so the mark has no place to go. Writing the old header back
// at the old offset would leave a header without its text, or overwrite
// the middle of another packet.
TEST_F(Faults, HandlerThatMovesItsPacketGetsNoMarkInAnotherPlace) {
  struct Case {
    const char* what;
    const char* body;
    std::string after;  // LOCAL.NET as the handler leaves it
  };
  const std::string bob = MailPacket("BOB\n");
  const std::string later = Other(50);
  const Case kCases[] = {
      {"empties LOCAL.NET", ": > NET/LOCAL.NET", ""},
      // Keeps the file (and quorp's handle on it), drops the first packet.
      {"drops the packet ahead",
       "tail -c +35 NET/LOCAL.NET > rec/t && cat rec/t > NET/LOCAL.NET",
       bob + later},
  };
  for (const Case& c : kCases) {
    WriteFile("NET/LOCAL.NET", Other() + bob + later);
    Handler("h", c.body);
    const RunResult run = RunQuorp();
    EXPECT_EQ(0, run.status) << c.what;
    // What the scan shows behind it depends on the bytes now there.
    const std::string shown =
        Start() + kOtherLine + kMailLine + Invoking("BOB", "h") +
        "\nError: NET\\LOCAL.NET changed while the handler ran: message for "
        "\"BOB\" not marked.\n";
    EXPECT_EQ(shown, run.out.substr(0, shown.size())) << c.what;
    EXPECT_EQ(c.after, ReadFile("NET/LOCAL.NET")) << c.what;
  }
}

// The operator kills quorp while a handler runs (the handler plays the
// operator, so the signal comes at exactly that moment). LOCAL.NET is
// exactly as before, and the next run dispatches the packet again.
TEST_F(Faults, RunKilledWhileAHandlerRunsIsDispatchedAgainNextTime) {
  const std::string local_net = Other() + MailPacket("BOB\n") + Other();
  WriteFile("NET/LOCAL.NET", local_net);
  Handler("h",
          "if [ ! -e rec/killed ]; then\n"
          "  touch rec/killed; kill -KILL $PPID; exit 0\n"
          "fi");
  RunResult run = RunQuorp();
  EXPECT_EQ(128 + 9, run.status);
  EXPECT_EQ(Start() + kOtherLine + kMailLine + Invoking("BOB", "h"), run.out);
  EXPECT_EQ(local_net, ReadFile("NET/LOCAL.NET"));
  EXPECT_FALSE(Exists("NET/PQRPTMP.NET"));
  // The extract stays behind: nobody was left to remove it.
  EXPECT_TRUE(Exists("NET/QUORP.NET"));

  run = RunQuorp();
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(
      Start() + kOtherLine + kMailLine + Invoking("BOB", "h") + kOtherLine,
      run.out);
  EXPECT_EQ(2u, Runs("h"));
  EXPECT_EQ(Marked(local_net, Other().size()), ReadFile("NET/LOCAL.NET"));
  EXPECT_FALSE(Exists("NET/QUORP.NET"));
}

// The host appends to LOCAL.NET while the scan runs (here from within a
// handler): a whole new packet is dispatched in the same run, half of one
// is left pending until it is whole.
TEST_F(Faults, LocalNetGrowingDuringTheScanIsScannedToItsNewEnd) {
  const std::string bob = MailPacket("BOB\n");
  const std::string alice = MailPacket("ALICE\n");
  const std::string carol =
      MailPacket("ALICE\ncarol's " + std::string(40, 'c'));
  WriteFile("appended", alice + Other() + carol.substr(0, 30));
  WriteFile("NET/LOCAL.NET", bob);
  Handler("h", "cat appended >> NET/LOCAL.NET");
  Handler("h2", "exit 0");
  RunResult run = RunQuorp();
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(Start() + kMailLine + Invoking("BOB", "h") + kMailLine +
                Invoking("ALICE", "h2") + kOtherLine + kMailLine +
                "\nError: message for \"ALICE\" is incomplete.\n",
            run.out);
  const std::string grown = bob + alice + Other() + carol.substr(0, 30);
  EXPECT_EQ(Marked(Marked(grown, 0), bob.size()), ReadFile("NET/LOCAL.NET"));
  EXPECT_EQ(1u, Runs("h2"));

  // The rest of the half packet arrives; the next run hands it over.
  WriteFile("NET/LOCAL.NET",
            Marked(Marked(grown, 0), bob.size()) + carol.substr(30));
  run = RunQuorp();
  EXPECT_EQ(2u, Runs("h2"));
  EXPECT_EQ(Marked(Marked(Marked(grown + carol.substr(30), 0), bob.size()),
                   grown.size() - 30),
            ReadFile("NET/LOCAL.NET"));
}

}  // namespace
}  // namespace e2e
