// Fault tests of the built quorp: full disks, refused permissions, handlers
// that crash or meddle with the files, a run killed half way, a LOCAL.NET
// that grows under the scan. Each checks what the user sees and that no
// packet changes but the marked ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/quorp_host.h"
#include "tests/unprivileged.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::MailPacket;
using testing_support::Packet;
using testing_support::RunOptions;
using testing_support::RunResult;

constexpr const char* kProfile = "[quorp]\r\nBOB=h\r\nALICE=h2\r\n";

class Faults : public QuorpHost {
 protected:
  void SetUp() override {
    QuorpHost::SetUp();
    WriteFile("TELV.INI", kProfile);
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
      {"notice cut short", Other(), "BOB\n", Ssm(std::string(4065, 'n')), 3,
       "ERROR: Can't write to NET\\PQRPTMP.NET.\n", 1},
      // The notice file is already past the limit: not a byte goes in.
      {"notice refused", Other(), "BOB\n", Ssm(std::string(4975, 'n')), 3,
       "ERROR: Can't write to NET\\PQRPTMP.NET.\n", 1},
      // The mark could not be written after the handler took the message,
      // which would come again at every run: no handler runs.
      {"processed mark", Other(std::string(5000, 'o')), "BOB\n", "", 0,
       "ERROR: Can't write to NET\\LOCAL.NET: File too large.\n", 0},
  };
  for (const Case& c : kCases) {
    ClearRecords();
    fs::remove(Path("NET/PQRPTMP.NET"));
    if (!c.notices.empty()) {
      WriteFile("NET/PQRPTMP.NET", c.notices);
    }
    Handler("h", "exit " + std::to_string(c.status));
    const std::string local_net = c.before + MailPacket(c.text) + Other();
    WriteFile("NET/LOCAL.NET", local_net);
    RunOptions limited;
    limited.file_size_limit = 4096;

    RunResult run = RunWithHandlers(limited);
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

    run = RunWithHandlers();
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

// Quiet, the line of a write that failed is all that cron mails, so it
// carries the system's reason: the extract and a notice on a full disk.
TEST_F(Faults, QuietWriteFailureGivesTheReason) {
  struct Case {
    const char* what;
    std::string text;     // of the mail for BOB
    std::string notices;  // PQRPTMP.NET before the run
    int status;           // of the handler
    const char* line;
  };
  const Case kCases[] = {
      {"extract", "BOB\n" + std::string(5000, 'b'), "", 0,
       "ERROR: Can't write to NET\\QUORP.NET: File too large.\n"},
      {"notice", "BOB\n", Ssm(std::string(4975, 'n')), 3,
       "ERROR: Can't write to NET\\PQRPTMP.NET: File too large.\n"},
  };
  for (const Case& c : kCases) {
    fs::remove(Path("NET/PQRPTMP.NET"));
    if (!c.notices.empty()) {
      WriteFile("NET/PQRPTMP.NET", c.notices);
    }
    Handler("h", "exit " + std::to_string(c.status));
    WriteFile("NET/LOCAL.NET", MailPacket(c.text));
    RunOptions options;
    options.args = {"-q"};
    options.file_size_limit = 4096;
    const RunResult run = RunWithHandlers(options);
    EXPECT_EQ(0, run.status) << c.what;
    EXPECT_NE(std::string::npos, run.out.find(c.line)) << c.what << "\n"
                                                       << run.out;
  }
}

// Another writer's packet cut short at the end of PQRPTMP.NET: each failed
// dispatch of the run is told that its notice cannot go behind it, the file
// keeps its bytes, and every message stays pending. Once the writer has
// finished its packet, the next run writes every notice behind it.
TEST_F(Faults, NoticesWaitWhileTheNoticeFileEndsTorn) {
  Handler("h", "exit 3");
  const std::string local_net =
      MailPacket("BOB\none") + MailPacket("BOB\ntwo") + MailPacket("BOB\nend");
  WriteFile("NET/LOCAL.NET", local_net);
  const std::string theirs = Other("the host's packet");
  WriteFile("NET/PQRPTMP.NET", theirs.substr(0, 30));
  const std::string refused =
      "ERROR: Can't write to NET\\PQRPTMP.NET: it ends inside a cut-short "
      "packet at offset 0, and a notice behind it would never be found.\n";
  const std::string dispatch = kMailLine + Invoking("BOB", "h");
  RunResult run = RunWithHandlers();
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(
      Start() + dispatch + refused + dispatch + refused + dispatch + refused,
      run.out);
  EXPECT_EQ(theirs.substr(0, 30), ReadFile("NET/PQRPTMP.NET"));
  EXPECT_EQ(local_net, ReadFile("NET/LOCAL.NET"));

  WriteFile("NET/PQRPTMP.NET", theirs);
  run = RunWithHandlers();
  EXPECT_EQ(Start() + dispatch + dispatch + dispatch, run.out);
  const std::string notice = Ssm("QUORP 1.0: 3 error execing h for BOB");
  EXPECT_EQ(theirs + notice + notice + notice, ReadFile("NET/PQRPTMP.NET"));
  EXPECT_EQ(6u, Runs("h"));
}

// A sysop's `ulimit -f` must not kill the run half way through a dispatch:
// the write fails and is reported. A handler gets the default action back,
// so its own oversized write ends it by the signal (status 153), not by an
// error it might ignore.
TEST_F(Faults, ShellFileSizeLimitFailsWritesInsteadOfKilling) {
  Profile("ALICE=h\r\nBOB=big\r\n");
  Handler("h", "exit 0");
  Handler("big", "head -c 10000 /dev/zero > \"$r/big\" || exit $?");
  // BOB's header lies below the limit, so his mark could be written.
  const std::string local_net =
      MailPacket("BOB\n") + MailPacket("ALICE\n" + std::string(9000, 'a'));
  WriteFile("NET/LOCAL.NET", local_net);
  RunOptions options;
  options.args = {"-c", "ulimit -f 4 && exec \"$0\"", quorp_};
  options.env = {{"TELV_NET", std::nullopt},
                 {"PATH", Path("bin") + ":/usr/bin:/bin"}};
  const RunResult run = testing_support::RunProgram("/bin/sh", options);
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_EQ(Start() + kMailLine + Invoking("BOB", "big") + kMailLine +
                Invoking("ALICE", "h") +
                "ERROR: Can't write to NET\\QUORP.NET.\n",
            run.out);
  EXPECT_EQ(0u, Runs("h"));
  EXPECT_EQ(local_net, ReadFile("NET/LOCAL.NET"));
  EXPECT_EQ(Ssm("QUORP 1.0: 153 error execing big for BOB"),
            ReadFile("NET/PQRPTMP.NET"));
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
    const char* profile = kProfile;  // TELV.INI, read-only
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
       "Unable to open NET\\LOCAL.NET: Permission denied.\n", 0},
      // The extract is written, but no notice can be added for the failure.
      {"PQRPTMP.NET read-only", fs::perms::all, rw, 3, 0,
       scanned + "ERROR: Can't write to NET\\PQRPTMP.NET.\n" + kOtherLine, 1},
      // A profile that lacks the section and cannot get it: the line ahead
      // of the first section is no entry of section quorp.
      {"TELV.INI read-only without the section", fs::perms::all, rw, 0, 0,
       "Processing file NET\\LOCAL.NET for TESTNET...\n" + kMailLine +
           NotFound("BOB") + kOtherLine,
       0, "BOB=h\r\n[other]\r\n"},
  };
  const std::string local_net = MailPacket("BOB\n") + Other();
  const std::string notices = Ssm("an older notice");
  for (const Case& c : kCases) {
    ClearRecords();
    fs::permissions(Path("NET"), fs::perms::all);
    Handler("h", "exit " + std::to_string(c.status));
    WriteFile("TELV.INI", c.profile);
    fs::permissions(Path("TELV.INI"), ro);
    WriteFile("NET/LOCAL.NET", local_net);
    WriteFile("NET/PQRPTMP.NET", notices);
    fs::permissions(Path("NET/LOCAL.NET"), c.local_net);
    fs::permissions(Path("NET/PQRPTMP.NET"), ro);
    fs::permissions(Path("NET"), c.net_dir);

    const RunResult run = RunWithHandlers(as_user);
    EXPECT_EQ(c.exit_status, run.status) << c.what;
    EXPECT_EQ(kBanner + c.shown, run.out) << c.what;
    EXPECT_EQ(c.runs, Runs("h")) << c.what;
    EXPECT_EQ(local_net, ReadFile("NET/LOCAL.NET")) << c.what;
    EXPECT_EQ(notices, ReadFile("NET/PQRPTMP.NET")) << c.what;
    EXPECT_FALSE(Exists("NET/QUORP.NET")) << c.what;
    EXPECT_EQ(c.profile, ReadFile("TELV.INI")) << c.what;
  }
}

// Whatever a handler does to the extract or to itself, only its status
// decides: 0 marks its packet, anything else leaves it pending with a
// notice. The packet behind it is never touched.
TEST_F(Faults, MisbehavingHandlerChangesOnlyItsOwnPacketsOutcome) {
  struct Case {
    const char* what;
    const char* body;
    const char* notice;       // nullptr: the packet is marked
    bool leaves_dir = false;  // a directory stands at the extract's name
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
       "rm NET/QUORP.NET && mkdir NET/QUORP.NET", nullptr, true},
  };
  const std::string local_net = MailPacket("BOB\n") + Other();
  for (const Case& c : kCases) {
    fs::remove_all(Path("NET"));
    WriteFile("NET/LOCAL.NET", local_net);
    Handler("h", c.body);
    const RunResult run = RunWithHandlers();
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
    EXPECT_EQ(c.leaves_dir, Exists("NET/QUORP.NET")) << c.what;
  }
  // The directory a handler left in place of the extract: the next
  // dispatch cannot write its extract and runs no handler.
  WriteFile("NET/LOCAL.NET", local_net);
  const RunResult run = RunWithHandlers();
  EXPECT_EQ(Start() + kMailLine + Invoking("BOB", "h") +
                "ERROR: Can't write to NET\\QUORP.NET: not a regular file.\n" +
                kOtherLine,
            run.out);
  EXPECT_EQ(local_net, ReadFile("NET/LOCAL.NET"));
}

// A handler that writes into LOCAL.NET itself, or takes packets out of it
// (as the host does when it compacts the file), and reports success: the
// file keeps what the handler left, and quorp's mark goes only onto the
// header it handed out, where that header still stands. Writing the old
// header back at the old offset would leave a header without its text, or
// overwrite the middle of another packet.
TEST_F(Faults, HandlerRewritingLocalNetGetsTheMarkOnlyOnItsOwnHeader) {
  struct Case {
    const char* what;
    std::string before;  // LOCAL.NET
    std::string body;    // what the handler does to it
    std::string after;
    std::string shown;  // behind the Invoking message
  };
  const std::string bob = MailPacket("BOB\n");
  // Overwrites the first two bytes of the text of the packet behind.
  const std::string write_xy = "printf XY | dd of=NET/LOCAL.NET bs=1 seek=" +
                               std::to_string(bob.size() + 24) +
                               " conv=notrunc 2>/dev/null";
  std::string xy = Marked(bob + Other(), 0);
  xy.replace(bob.size() + 24, 2, "XY");
  // Packets behind BOB's: with the packet ahead dropped, the scan goes on
  // at the start of the second of them.
  const std::string later = Other() + Other(std::string(50, 'o'));
  const std::string changed =
      "\nError: NET\\LOCAL.NET changed while the handler ran: message for "
      "\"BOB\" not marked.\n";
  const Case kCases[] = {
      {"writes into the packet behind", bob + Other(), write_xy, xy,
       kOtherLine},
      {"marks the packet itself", bob,
       "printf '\\377\\377' | dd of=NET/LOCAL.NET bs=1 seek=8 conv=notrunc "
       "2>/dev/null",
       Marked(bob, 0), ""},
      {"appends a cut-short header", bob, "printf 'other' >> NET/LOCAL.NET",
       Marked(bob, 0) + "other",
       "\nIncomplete packet header at offset 28 of NET\\LOCAL.NET.\n"},
      {"empties LOCAL.NET", Other() + bob + later, ": > NET/LOCAL.NET", "",
       changed},
      {"replaces it by as many other bytes", bob,
       "printf 'ABCDEFGHIJKLMNOPQRSTUVWXYZ01' > NET/LOCAL.NET",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZ01", changed},
      // Keeps the file (and quorp's handle on it), drops the first packet.
      {"drops the packet ahead", Other() + bob + later,
       "tail -c +" + std::to_string(Other().size() + 1) +
           " NET/LOCAL.NET > rec/t && cat rec/t > NET/LOCAL.NET",
       bob + later, changed + kOtherLine},
  };
  for (const Case& c : kCases) {
    WriteFile("NET/LOCAL.NET", c.before);
    Handler("h", c.body);
    const RunResult run = RunWithHandlers();
    EXPECT_EQ(0, run.status) << c.what;
    const std::string ahead = c.before.starts_with(bob) ? "" : kOtherLine;
    EXPECT_EQ(Start() + ahead + kMailLine + Invoking("BOB", "h") + c.shown,
              run.out)
        << c.what;
    EXPECT_EQ(c.after, ReadFile("NET/LOCAL.NET")) << c.what;
    EXPECT_FALSE(Exists("NET/PQRPTMP.NET")) << c.what;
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
  RunResult run = RunWithHandlers();
  EXPECT_EQ(128 + 9, run.status);
  EXPECT_EQ(Start() + kOtherLine + kMailLine + Invoking("BOB", "h"), run.out);
  EXPECT_EQ(local_net, ReadFile("NET/LOCAL.NET"));
  EXPECT_FALSE(Exists("NET/PQRPTMP.NET"));
  // The extract stays behind: nobody was left to remove it.
  EXPECT_TRUE(Exists("NET/QUORP.NET"));

  run = RunWithHandlers();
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
  RunResult run = RunWithHandlers();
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
  run = RunWithHandlers();
  EXPECT_EQ(2u, Runs("h2"));
  EXPECT_EQ(Marked(Marked(Marked(grown + carol.substr(30), 0), bob.size()),
                   grown.size() - 30),
            ReadFile("NET/LOCAL.NET"));
}

// A disk that fails in the middle of LOCAL.NET (quorp_faulty gives EIO for
// reads that reach a given byte): the packets behind the error would wait
// unseen, so the run says so and fails, where a header cut short by the
// true end of the file ends the scan as the end does.
TEST_F(Faults, ReadErrorInLocalNetIsReportedAndFailsTheRun) {
  Handler("h", "exit 0");
  Handler("h2", "exit 0");
  const std::string bob = MailPacket("BOB\n" + std::string(100000, 'b'));
  const std::string alice = MailPacket("ALICE\n");
  const std::string local_net = bob + Other() + alice;
  const std::string at = std::to_string(bob.size());
  const std::string error = "Error: can't read NET\\LOCAL.NET at offset " + at +
                            ": Input/output error.\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string fail_at;  // the first byte that cannot be read; "" none
    std::string tail;     // behind the packets
    int status;
    std::string out;
  };
  const Case kCases[] = {
      {"error",
       {},
       at,
       "",
       1,
       Start() + kMailLine + Invoking("BOB", "h") + "\n" + error},
      {"error, quiet", {"-q"}, at, "", 1, error},
      {"cut header at the end",
       {},
       "",
       "0123456789",
       0,
       Start() + kMailLine + Invoking("BOB", "h") + kOtherLine + kMailLine +
           Invoking("ALICE", "h2") + "\nIncomplete packet header at offset " +
           std::to_string(local_net.size()) + " of NET\\LOCAL.NET.\n"},
      {"check",
       {"--check"},
       at,
       "",
       1,
       "error: NET\\LOCAL.NET cannot be read at offset " + at +
           ": Input/output error\n"},
  };
  for (const Case& c : kCases) {
    ClearRecords();
    WriteFile("NET/LOCAL.NET", local_net + c.tail);
    RunOptions options;
    options.args = c.args;
    options.env = {{"QUORP_TEST_EIO_FILE", Path("NET/LOCAL.NET")},
                   {"QUORP_TEST_EIO_AT", c.fail_at}};
    quorp_ = QUORP_FAULTY_BIN;
    const RunResult run = RunWithHandlers(options);
    EXPECT_EQ(c.status, run.status) << c.what;
    if (c.args.empty() || c.args[0] != "--check") {
      EXPECT_EQ(c.out, run.out) << c.what;
      const bool whole = c.fail_at.empty();
      EXPECT_EQ(Marked(whole ? Marked(local_net, bob.size() + Other().size())
                             : local_net,
                       0) +
                    c.tail,
                ReadFile("NET/LOCAL.NET"))
          << c.what;
      EXPECT_EQ(whole ? 1u : 0u, Runs("h2")) << c.what;
    } else {
      EXPECT_NE(std::string::npos, run.out.find(c.out)) << run.out;
      EXPECT_EQ(local_net, ReadFile("NET/LOCAL.NET"));
    }
  }
}

// The failing disk under the text of a message, which the scan passes
// over: the extract cannot be copied whole, so no handler gets half a
// message; it stays pending, and the scan's next read meets the error.
TEST_F(Faults, ReadErrorInsideAMessageHandsNoneOfItOut) {
  Handler("h", "exit 0");
  const std::string bob = MailPacket("BOB\n" + std::string(100000, 'b'));
  WriteFile("NET/LOCAL.NET", bob);
  RunOptions options;
  options.env = {{"QUORP_TEST_EIO_FILE", Path("NET/LOCAL.NET")},
                 {"QUORP_TEST_EIO_AT", "50000"}};
  quorp_ = QUORP_FAULTY_BIN;
  const RunResult run = RunWithHandlers(options);
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(Start() + kMailLine + Invoking("BOB", "h") +
                "\nError: message for \"BOB\" is incomplete.\n"
                "\nError: can't read NET\\LOCAL.NET at offset " +
                std::to_string(bob.size()) + ": Input/output error.\n",
            run.out);
  EXPECT_EQ(0u, Runs("h"));
  EXPECT_EQ(bob, ReadFile("NET/LOCAL.NET"));
  EXPECT_FALSE(Exists("NET/QUORP.NET"));
  EXPECT_FALSE(Exists("NET/PQRPTMP.NET"));
}

// A PQRPTMP.NET that is replaced again and again while the notice goes in
// (quorp_faulty makes every look at its name find another file) gets no
// notice, and the message whose notice it is stays pending.
TEST_F(Faults, NoticeFileReplacedOverAndOverGetsNoNotice) {
  Handler("h", "exit 3");
  const std::string local_net = MailPacket("BOB\n");
  WriteFile("NET/LOCAL.NET", local_net);
  WriteFile("NET/PQRPTMP.NET", "");
  RunOptions options;
  options.args = {"-q"};
  options.env = {{"QUORP_TEST_MOVING_FILE", Path("NET/PQRPTMP.NET")}};
  quorp_ = QUORP_FAULTY_BIN;
  const RunResult run = RunWithHandlers(options);
  EXPECT_EQ(0, run.status);
  EXPECT_NE(std::string::npos,
            run.out.find("ERROR: Can't write to NET\\PQRPTMP.NET: replaced "
                         "while it was opened.\n"))
      << run.out;
  EXPECT_EQ(1u, Runs("h"));
  EXPECT_EQ(local_net, ReadFile("NET/LOCAL.NET"));
  EXPECT_EQ("", ReadFile("NET/PQRPTMP.NET"));
}

// A notice file on a failing disk: its tail cannot be read to see whether
// a packet there is whole, so no notice goes in behind it, and the
// message stays pending.
TEST_F(Faults, NoticeFileThatCannotBeReadGetsNoNotice) {
  Handler("h", "exit 3");
  const std::string local_net = MailPacket("BOB\n");
  WriteFile("NET/LOCAL.NET", local_net);
  const std::string notices = Ssm("QUORP 1.0: 3 error execing h for BOB");
  WriteFile("NET/PQRPTMP.NET", notices);
  RunOptions options;
  options.args = {"-q"};
  options.env = {{"QUORP_TEST_EIO_FILE", Path("NET/PQRPTMP.NET")},
                 {"QUORP_TEST_EIO_AT", "0"}};
  quorp_ = QUORP_FAULTY_BIN;
  const RunResult run = RunWithHandlers(options);
  EXPECT_NE(std::string::npos,
            run.out.find("ERROR: Can't write to NET\\PQRPTMP.NET: "
                         "Input/output error.\n"))
      << run.out;
  EXPECT_EQ(1u, Runs("h"));
  EXPECT_EQ(local_net, ReadFile("NET/LOCAL.NET"));
  EXPECT_EQ(notices, ReadFile("NET/PQRPTMP.NET"));
}

// Under --retry the queue's journal records a notice as given right after
// it is written, before the run's one flush: the notice must be on the
// disk first, or a crash of the system could keep the record and lose the
// notice, which no later run would write again. Without --retry nothing
// records it, and the notice waits for the run's flush.
TEST_F(Faults, NoticeReachesTheDiskBeforeTheJournalRecordsIt) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    long long journal;  // its length when the notice was flushed
  };
  const Case kCases[] = {
      {"--retry", {"-q", "--retry=5m"}, -1},
      {"without --retry", {"-q"}, -1},
  };
  Handler("h", "exit 3");
  for (const Case& c : kCases) {
    WriteFile("NET/LOCAL.NET", MailPacket("BOB\n"));
    WriteFile("NET/PQRPTMP.NET", "");
    fs::remove(Path("NET/QUORPQ.DAT"));
    fs::remove(Path("synced"));
    RunOptions options;
    options.args = c.args;
    options.env = {{"QUORP_TEST_SYNC_FILE", Path("NET/PQRPTMP.NET")},
                   {"QUORP_TEST_SYNC_WATCH", Path("NET/QUORPQ.JNL")},
                   {"QUORP_TEST_SYNC_LOG", Path("synced")}};
    quorp_ = QUORP_FAULTY_BIN;
    const RunResult run = RunWithHandlers(options);
    EXPECT_EQ(0, run.status) << c.what << run.out;
    EXPECT_NE("", ReadFile("NET/PQRPTMP.NET").value_or("")) << c.what;
    // One flush of the notice file, with no journal record beside it yet.
    EXPECT_EQ(std::to_string(c.journal) + "\n", ReadFile("synced")) << c.what;
  }
}

// A file system without unnamed files or RENAME_NOREPLACE (quorp_faulty
// refuses both as such a file system does): quorp still makes a missing
// profile, and still sets a damaged queue state aside under a name that
// nothing stands at.
TEST_F(Faults, FileSystemWithoutUnnamedFilesOrNoReplaceRenames) {
  RunOptions options;
  options.args = {"-q"};
  options.env = {{"QUORP_TEST_NO_TMPFILE", "1"},
                 {"QUORP_TEST_NO_RENAME_NOREPLACE", "1"}};
  quorp_ = QUORP_FAULTY_BIN;
  fs::remove(Path("TELV.INI"));
  WriteFile("NET/LOCAL.NET", MailPacket("BOB\n"));
  RunResult run = RunWithHandlers(options);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("Creating new TELV.INI file as " + Path("TELV.INI") +
                "\nError: [quorp] in TELV.INI has no entry for \"BOB\"; add "
                "one that names its handler.\n",
            run.out);
  EXPECT_TRUE(
      ReadFile("TELV.INI").value_or("").starts_with("; TELV.INI created "));

  Handler("h", "exit 0");
  WriteFile("TELV.INI", kProfile);
  WriteFile("NET/QUORPQ.DAT", "damaged");
  WriteFile("NET/QUORPQ.BAD", "set aside before");
  run = RunWithHandlers(options);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(
      "Warning: the queue state NET\\QUORPQ.DAT is damaged: cut short; "
      "set aside as NET\\QUORPQ.B01, going on without it.\n",
      run.out);
  EXPECT_EQ(1u, Runs("h"));
  EXPECT_FALSE(Exists("NET/QUORPQ.DAT"));
  EXPECT_EQ("set aside before", ReadFile("NET/QUORPQ.BAD"));
  EXPECT_EQ("damaged", ReadFile("NET/QUORPQ.B01"));
}

// A LOCAL.NET that is replaced again and again between its open and the
// run's lock (quorp_faulty makes every look at its name find another file)
// is reported, not scanned in a version that is gone.
TEST_F(Faults, LocalNetReplacedOverAndOverBeforeTheLockIsReported) {
  Handler("h", "exit 0");
  const std::string local_net = MailPacket("BOB\n");
  WriteFile("NET/LOCAL.NET", local_net);
  RunOptions options;
  options.env = {{"QUORP_TEST_MOVING_FILE", Path("NET/LOCAL.NET")}};
  quorp_ = QUORP_FAULTY_BIN;
  const RunResult run = RunWithHandlers(options);
  EXPECT_EQ(1, run.status);
  EXPECT_EQ(kBanner +
                "Unable to open NET\\LOCAL.NET: replaced while it was "
                "opened.\n",
            run.out);
  EXPECT_EQ(0u, Runs("h"));
  EXPECT_EQ(local_net, ReadFile("NET/LOCAL.NET"));
}

}  // namespace
}  // namespace e2e
