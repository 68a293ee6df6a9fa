// End-to-end tests of handlers side by side (-j 4): one recipient's mail in
// turn, one program never twice at once, a hanging recipient delaying no
// other, an extract of each handler's own, stop signals, overlapping runs
// and a run killed outright. Handlers that must overlap wait for each
// other, so a run that took them one at a time would fail, not pass slowly.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/quorp_host.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::MailPacket;
using testing_support::RunOptions;
using testing_support::RunResult;

constexpr auto kDeadline = std::chrono::seconds(30);

// True once `path` exists, false when the deadline passed first.
bool WaitForFile(const std::string& path) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!fs::exists(fs::symlink_status(path))) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A shell loop that waits, for at most 30 s, until `condition` holds.
std::string WaitInShell(const std::string& condition) {
  return "i=0; while ! { " + condition +
         "; } && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n";
}

// The shell condition that `count` handlers have announced themselves with
// rec/up.NAME.
std::string AllUp(int count) {
  return "[ $(ls rec | grep -c '^up\\.') -ge " + std::to_string(count) + " ]";
}

class Jobs : public QuorpHost {
 protected:
  RunResult RunJobs(std::vector<std::string> args = {},
                    std::function<bool()> sigterm_when = nullptr) {
    RunOptions options;
    options.args = {"-j", "4"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.sigterm_when = std::move(sigterm_when);
    options.timeout_seconds = 25;
    return RunWithHandlers(options);
  }

  // No extract of any place is left in the network directory.
  bool NoExtractLeft() const {
    for (const auto& entry : fs::directory_iterator(Path("NET"))) {
      if (entry.path().filename().string().starts_with("QUORP.")) {
        ADD_FAILURE() << entry.path();
        return false;
      }
    }
    return true;
  }
};

// ALICE and BOB are served by one program under two names (a link), CAROL
// by another. The first run of the shared program waits until CAROL's
// handler has run: one at a time that would never come.
TEST_F(Jobs, OneRecipientInTurnAndOneProgramAtATime) {
  WriteScript("bin/shared",
              "mkdir rec/in-shared 2>/dev/null || echo overlap >> rec/overlap\n"
              "echo \"$QUORP_RECIPIENT $QUORP_OFFSET\" >> rec/order\n"
              "if [ ! -e rec/waited ]; then touch rec/waited\n" +
                  WaitInShell("[ -e rec/carol ]") +
                  "fi\n"
                  "rmdir rec/in-shared\n");
  ASSERT_EQ(0, symlink("shared", Path("bin/alias").c_str()));
  WriteScript("bin/carol", "touch rec/carol");
  Profile("ALICE=shared\r\nBOB=alias\r\nCAROL=carol\r\n");
  const std::string alice1 = MailPacket("ALICE\none");
  const std::string bob = MailPacket("BOB\nbob");
  const std::string alice2 = MailPacket("ALICE\ntwo");
  const std::string carol = MailPacket("CAROL\ncarol");
  const std::string local_net = alice1 + bob + alice2 + carol;
  WriteFile("NET/LOCAL.NET", local_net);
  const RunResult run = RunJobs({"-q"});
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_EQ("", run.out);
  const size_t at_bob = alice1.size();
  const size_t at_alice2 = at_bob + bob.size();
  EXPECT_EQ("ALICE 0\nBOB " + std::to_string(at_bob) + "\nALICE " +
                std::to_string(at_alice2) + "\n",
            ReadFile("rec/order"));
  EXPECT_FALSE(Exists("rec/overlap"));
  EXPECT_EQ(Marked(Marked(Marked(Marked(local_net, 0), at_bob), at_alice2),
                   at_alice2 + alice2.size()),
            ReadFile("NET/LOCAL.NET"));
  EXPECT_FALSE(Exists("NET/PQRPTMP.NET"));
  EXPECT_TRUE(NoExtractLeft());
}

// HANG's handler holds until the others' six messages are done; with the
// time limit it would be stopped after 10 s if they waited for it.
TEST_F(Jobs, HangingRecipientDelaysNoOther) {
  WriteScript("bin/hangs",
              WaitInShell("[ -e rec/fast-done ]") + "[ -e rec/fast-done ]");
  WriteScript("bin/fast",
              "echo \"$QUORP_OFFSET\" >> rec/fast\n"
              "[ $(wc -l < rec/fast) -lt 6 ] || touch rec/fast-done\n");
  WriteScript("bin/fast2", "exec fast");
  Profile("HANG=hangs\r\nF1=fast\r\nF2=fast2\r\n");
  std::string local_net = MailPacket("HANG\n1") + MailPacket("HANG\n2");
  for (int i = 0; i < 3; ++i) {
    local_net += MailPacket("F1\n") + MailPacket("F2\n");
  }
  WriteFile("NET/LOCAL.NET", local_net);
  const RunResult run = RunJobs({"-q", "-t", "10"});
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_EQ("", run.out);
  EXPECT_FALSE(Exists("NET/PQRPTMP.NET"));
  std::string marked = local_net;
  const size_t hang = MailPacket("HANG\n1").size();
  const size_t fast = MailPacket("F1\n").size();
  for (size_t at = 0; at < marked.size(); at += at < 2 * hang ? hang : fast) {
    marked = Marked(marked, at);
  }
  EXPECT_EQ(marked, ReadFile("NET/LOCAL.NET"));
  EXPECT_TRUE(NoExtractLeft());
}

// The time limit holds for each handler on its own: the one that hangs is
// stopped at it, with its line and its notice, while the other is marked.
TEST_F(Jobs, TimeLimitStopsEachHandlerOnItsOwn) {
  WriteScript("bin/hangs", "exec sleep 30");
  WriteScript("bin/ok", "exit 0");
  Profile("HANG=hangs\r\nOK=ok\r\n");
  const std::string hang = MailPacket("HANG\n");
  const std::string ok = MailPacket("OK\n");
  WriteFile("NET/LOCAL.NET", hang + ok);
  const RunResult run = RunJobs({"-t", "1"});
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_NE(std::string::npos,
            run.out.find("\nError: hangs for \"HANG\" ran past the time "
                         "limit of 1 seconds and was stopped.\n"))
      << run.out;
  EXPECT_EQ(hang + Marked(ok, 0), ReadFile("NET/LOCAL.NET"));
  EXPECT_EQ(Ssm("QUORP 1.0: 143 error execing hangs for HANG"),
            ReadFile("NET/PQRPTMP.NET"));
  EXPECT_TRUE(NoExtractLeft());
}

// Quiet, each handler's output is captured on its own, also while they run
// together, and stands under its own message's line: B's, which ends
// first, before A's, which ends once B's notice is written.
TEST_F(Jobs, QuietOutputOfEachHandlerStandsUnderItsOwnLine) {
  WriteScript("bin/ha", "touch rec/up.A\necho from A\n" +
                            WaitInShell("[ -s NET/PQRPTMP.NET ]") +
                            "echo more from A >&2\nexit 3\n");
  WriteScript("bin/hb",
              WaitInShell("[ -e rec/up.A ]") + "echo from B\nexit 4\n");
  Profile("A=ha\r\nB=hb\r\n");
  WriteFile("NET/LOCAL.NET", MailPacket("A\n") + MailPacket("B\n"));
  const RunResult run = RunJobs({"-q"});
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_EQ(
      "Error: hb for \"B\" ended with status 4; mend the handler or its "
      "entry in [quorp] of TELV.INI.\n"
      "> from B\n"
      "Error: ha for \"A\" ended with status 3; mend the handler or its "
      "entry in [quorp] of TELV.INI.\n"
      "> from A\n"
      "> more from A\n",
      run.out);
  EXPECT_EQ(Ssm("QUORP 1.0: 4 error execing hb for B") +
                Ssm("QUORP 1.0: 3 error execing ha for A"),
            ReadFile("NET/PQRPTMP.NET"));
}

// Four handlers, all running at once: each finds its own message on its
// standard input and in its own extract, which argument 1 and
// QUORP_EXTRACT both name.
TEST_F(Jobs, EachHandlerHasItsOwnExtract) {
  const std::string body =
      "r=rec/$QUORP_RECIPIENT; mkdir $r\n"
      "cat > $r/stdin\n"
      "touch rec/up.$QUORP_RECIPIENT\n" +
      WaitInShell(AllUp(4)) +
      "cat \"$QUORP_EXTRACT\" > $r/extract\n"
      "cat \"NET/$1\" > $r/arg\n"
      "echo \"$1 $(basename \"$QUORP_EXTRACT\") $(dirname \"$QUORP_EXTRACT\")"
      "\" > $r/names\n";
  std::string profile;
  std::string local_net;
  std::vector<std::string> packets;
  for (const char* name : {"A", "B", "C", "D"}) {
    WriteScript(std::string("bin/h") + name, body);
    profile += std::string(name) + "=h" + name + "\r\n";
    packets.push_back(MailPacket(std::string(name) + "\nfor " + name));
    local_net += packets.back();
  }
  Profile(profile);
  WriteFile("NET/LOCAL.NET", local_net);
  const RunResult run = RunJobs({"-q"});
  EXPECT_EQ(0, run.status) << run.out;
  std::set<std::string> names;
  size_t i = 0;
  for (const char* name : {"A", "B", "C", "D"}) {
    const std::string r = std::string("rec/") + name;
    EXPECT_EQ(packets[i], ReadFile(r + "/stdin")) << name;
    EXPECT_EQ(packets[i], ReadFile(r + "/extract")) << name;
    EXPECT_EQ(packets[i], ReadFile(r + "/arg")) << name;
    const std::string shown = ReadFile(r + "/names").value_or("");
    const std::string arg = shown.substr(0, shown.find(' '));
    EXPECT_EQ(
        arg + " " + arg + " " + fs::canonical(Path("NET")).string() + "\n",
        shown)
        << name;
    names.insert(arg);
    ++i;
  }
  EXPECT_EQ((std::set<std::string>{"QUORP.X01", "QUORP.X02", "QUORP.X03",
                                   "QUORP.X04"}),
            names);
  EXPECT_TRUE(NoExtractLeft());
}

// SIGTERM while three handlers run: each is ended with its group at once,
// no message is marked, and the fourth, waiting for its recipient's
// first, never starts.
TEST_F(Jobs, StopSignalEndsEveryRunningHandler) {
  for (const char* name : {"A", "B", "C"}) {
    WriteScript(std::string("bin/h") + name,
                "echo run >> rec/runs.$QUORP_RECIPIENT\n"
                "sleep 30 &\necho $! > rec/child.$QUORP_RECIPIENT\n"
                "touch rec/up.$QUORP_RECIPIENT\nwait\n");
  }
  Profile("A=hA\r\nB=hB\r\nC=hC\r\n");
  const std::string local_net = MailPacket("A\n1") + MailPacket("B\n") +
                                MailPacket("C\n") + MailPacket("A\n2");
  WriteFile("NET/LOCAL.NET", local_net);
  const RunResult run = RunJobs({"-q"}, [this] {
    return Exists("rec/up.A") && Exists("rec/up.B") && Exists("rec/up.C");
  });
  EXPECT_EQ(128 + SIGTERM, run.status) << run.out;
  EXPECT_LT(run.millis_after_sigterm, 5000);
  EXPECT_EQ(local_net, ReadFile("NET/LOCAL.NET"));
  EXPECT_EQ("run\n", ReadFile("rec/runs.A"));
  for (const char* name : {"A", "B", "C"}) {
    const pid_t child = static_cast<pid_t>(
        std::stol(ReadFile(std::string("rec/child.") + name).value_or("0")));
    ASSERT_GT(child, 0) << name;
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    const bool alive =
        std::getline(stat, line) && line.substr(line.rfind(')') + 2, 1) != "Z";
    EXPECT_FALSE(alive) << name;
    if (alive) {
      (void)kill(child, SIGKILL);
    }
  }
  EXPECT_TRUE(NoExtractLeft());
}

// A second run while the first's handlers run leaves at once; the first
// hands each message to its handler once.
TEST_F(Jobs, OverlappingRunsDeliverEachMessageOnce) {
  for (const char* name : {"A", "B", "C"}) {
    WriteScript(std::string("bin/h") + name,
                "echo run >> rec/runs.$QUORP_RECIPIENT\n"
                "touch rec/up.$QUORP_RECIPIENT\n" +
                    WaitInShell("[ -e rec/go ]"));
  }
  Profile("A=hA\r\nB=hB\r\nC=hC\r\n");
  const std::string local_net =
      MailPacket("A\n") + MailPacket("B\n") + MailPacket("C\n");
  WriteFile("NET/LOCAL.NET", local_net);
  RunResult first;
  std::thread background([&] { first = RunJobs({"-q"}); });
  const bool up = WaitForFile(Path("rec/up.A")) &&
                  WaitForFile(Path("rec/up.B")) &&
                  WaitForFile(Path("rec/up.C"));
  const RunResult second = RunJobs({"-q"});
  std::ofstream(Path("rec/go")).put('\n');
  background.join();
  ASSERT_TRUE(up);
  EXPECT_EQ(75, second.status) << second.out;
  EXPECT_EQ(0, first.status) << first.out;
  for (const char* name : {"A", "B", "C"}) {
    EXPECT_EQ("run\n", ReadFile(std::string("rec/runs.") + name)) << name;
  }
  const size_t size = MailPacket("A\n").size();
  EXPECT_EQ(Marked(Marked(Marked(local_net, 0), size), 2 * size),
            ReadFile("NET/LOCAL.NET"));
}

// quorp is killed outright while four handlers run: only those four
// messages are handed out again by the next run, the other two once.
TEST_F(Jobs, KilledRunRepeatsAtMostTheMessagesRunning) {
  const char* const kNames[] = {"A", "B", "C", "D", "E", "F"};
  std::string profile;
  std::string local_net;
  for (const char* name : kNames) {
    WriteScript(std::string("bin/h") + name,
                "echo run >> rec/runs.$QUORP_RECIPIENT\n"
                "if [ ! -e rec/killed ]; then\n"
                "  touch rec/up.$QUORP_RECIPIENT\n  " +
                    WaitInShell(AllUp(4)) +
                    "  if [ $QUORP_RECIPIENT = A ]; then\n"
                    "    kill -KILL $PPID; touch rec/killed\n"
                    "  fi\n  " +
                    WaitInShell("[ -e rec/killed ]") + "fi\n" +
                    "touch rec/done.$QUORP_RECIPIENT\n");
    profile += std::string(name) + "=h" + name + "\r\n";
    local_net += MailPacket(std::string(name) + "\n");
  }
  Profile(profile);
  WriteFile("NET/LOCAL.NET", local_net);
  RunResult run = RunJobs({"-q"});
  EXPECT_EQ(128 + SIGKILL, run.status) << run.out;
  for (const char* name : {"A", "B", "C", "D"}) {
    ASSERT_TRUE(WaitForFile(Path(std::string("rec/done.") + name))) << name;
  }
  EXPECT_EQ(local_net, ReadFile("NET/LOCAL.NET"));
  run = RunJobs({"-q"});
  EXPECT_EQ(0, run.status) << run.out;
  std::string marked = local_net;
  const size_t size = MailPacket("A\n").size();
  size_t runs = 0;
  for (size_t i = 0; i < 6; ++i) {
    marked = Marked(marked, i * size);
    const std::string counted =
        ReadFile(std::string("rec/runs.") + kNames[i]).value_or("");
    runs += counted.size() / 4;
    EXPECT_EQ(i < 4 ? "run\nrun\n" : "run\n", counted) << kNames[i];
  }
  EXPECT_LE(runs, 6u + 4u);
  EXPECT_EQ(marked, ReadFile("NET/LOCAL.NET"));
  EXPECT_TRUE(NoExtractLeft());
}

}  // namespace
}  // namespace e2e
