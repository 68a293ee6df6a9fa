// End-to-end tests of handlers under quorp's control: the time limit, runs
// stopped by a signal, and the context a handler is given.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "packet/digest.h"
#include "packet/queue_state.h"
#include "tests/e2e/quorp_host.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::MailPacket;
using testing_support::RunOptions;
using testing_support::RunResult;

class HandlerControl : public QuorpHost {
 protected:
  // True while the process whose number a handler recorded in rec/`file`
  // runs. A zombie has ended: an orphan waits for init to reap it.
  bool Alive(const std::string& file) const {
    const std::string text = ReadFile("rec/" + file).value_or("");
    const long pid = std::atol(text.c_str());
    if (pid <= 0) {
      ADD_FAILURE() << "no process number in " << file;
      return true;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) {
      return false;
    }
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ||
           stat[paren + 2] != 'Z';
  }
};

// A handler that hangs, and one whose child hangs: each is stopped at the
// limit with everything it started, recorded as a failure, and the scan
// goes on to the next packet.
TEST_F(HandlerControl, TimeLimitStopsTheHandlerAndAllItStarted) {
  Handler("hangs", "echo $$ > '" + Path("rec/hangs.pid") + "'\nexec sleep 30");
  Handler("child", "sleep 30 &\necho $! > '" + Path("rec/child.pid") +
                       "'\nwait\nexit 0");
  Handler("ok", "exit 0");
  Profile("A=hangs\r\nB=child\r\nC=ok\r\n");
  const std::string a = MailPacket(std::string("A\0x", 3));
  const std::string b = MailPacket(std::string("B\0x", 3));
  const std::string c = MailPacket(std::string("C\0x", 3));
  WriteFile("NET/LOCAL.NET", a + b + c);
  RunOptions options;
  options.args = {"--timeout=1"};
  options.timeout_seconds = 20;
  const RunResult run = RunWithHandlers(options);
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_EQ(Start() + kMailLine + Invoking("A", "hangs") +
                "\nError: hangs for \"A\" ran past the time limit of 1 "
                "seconds and was stopped.\n" +
                kMailLine + Invoking("B", "child") +
                "\nError: child for \"B\" ran past the time limit of 1 "
                "seconds and was stopped.\n" +
                kMailLine + Invoking("C", "ok"),
            run.out);
  EXPECT_FALSE(Alive("hangs.pid"));
  EXPECT_FALSE(Alive("child.pid"));
  EXPECT_EQ(a + b + Marked(c, 0), ReadFile("NET/LOCAL.NET"));
  EXPECT_EQ(Ssm("QUORP 1.0: 143 error execing hangs for A") +
                Ssm("QUORP 1.0: 143 error execing child for B"),
            ReadFile("NET/PQRPTMP.NET"));
  EXPECT_FALSE(Exists("NET/QUORP.NET"));
}

// The handler itself sends the signal to quorp, so it arrives while the
// handler runs: the handler is waited for, its outcome recorded, and the
// run ends before the next packet with 128 + the signal's number.
TEST_F(HandlerControl, StopSignalEndsTheRunAfterTheRunningHandler) {
  struct Case {
    const char* signal;
    int handler_status;
    int exit_status;
  };
  const Case kCases[] = {{"TERM", 0, 143}, {"INT", 3, 130}, {"HUP", 0, 129}};
  for (const Case& c : kCases) {
    ClearRecords();
    Handler("stopper", std::string("kill -") + c.signal +
                           " $PPID\nsleep 0.2\nexit " +
                           std::to_string(c.handler_status));
    Handler("later", "exit 0");
    Profile("A=stopper\r\nB=later\r\n");
    const std::string a = MailPacket(std::string("A\0x", 3));
    const std::string b = MailPacket(std::string("B\0x", 3));
    WriteFile("NET/LOCAL.NET", a + b);
    fs::remove(Path("NET/PQRPTMP.NET"));
    const RunResult run = RunWithHandlers();
    EXPECT_EQ(c.exit_status, run.status) << c.signal << run.out;
    EXPECT_EQ(Start() + kMailLine + Invoking("A", "stopper"), run.out)
        << c.signal;
    EXPECT_EQ(0u, Runs("later")) << c.signal;
    const std::string first = c.handler_status == 0 ? Marked(a, 0) : a;
    EXPECT_EQ(first + b, ReadFile("NET/LOCAL.NET")) << c.signal;
    EXPECT_EQ(c.handler_status == 0, !Exists("NET/PQRPTMP.NET")) << c.signal;
    EXPECT_FALSE(Exists("NET/QUORP.NET")) << c.signal;
  }
}

// Started with SIGHUP ignored, as nohup(1) starts it, quorp leaves it
// ignored: the handler's SIGHUP stops nothing and the run goes on.
TEST_F(HandlerControl, StopSignalIgnoredAtTheStartStaysIgnored) {
  Handler("stopper", "kill -HUP $PPID\nexit 0");
  Handler("later", "exit 0");
  Profile("A=stopper\r\nB=later\r\n");
  const std::string a = MailPacket(std::string("A\0x", 3));
  const std::string b = MailPacket(std::string("B\0x", 3));
  WriteFile("NET/LOCAL.NET", a + b);
  RunOptions options;
  options.ignored_signals = {SIGHUP};
  const RunResult run = RunWithHandlers(options);
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_EQ(Start() + kMailLine + Invoking("A", "stopper") + kMailLine +
                Invoking("B", "later"),
            run.out);
  EXPECT_EQ(Marked(a, 0) + Marked(b, 0), ReadFile("NET/LOCAL.NET"));
}

// A handler that exits 0 and leaves a process running in its group: the
// process gets SIGTERM once the handler has ended, while the extract is
// still there, and the message is marked as for any handler that exits 0.
TEST_F(HandlerControl, WhatAHandlerLeavesRunningIsStoppedBeforeTheExtractGoes) {
  // The child announces itself once its trap is set, and the handler does
  // not end before that.
  Handler("leaves", R"(sh -c 'trap "test -e \"$QUORP_EXTRACT\" &&
  echo present > \"$0/seen\"; exit 0" TERM
  touch "$0/ready"; sleep 30 & wait' "$r" &
echo $! > "$r/../child.pid"
i=0; while [ ! -e "$r/ready" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done
exit 0)");
  Profile("BOB=leaves\r\n");
  const std::string mail = MailPacket("BOB\n");
  WriteFile("NET/LOCAL.NET", mail);
  RunOptions options;
  options.timeout_seconds = 20;
  const RunResult run = RunWithHandlers(options);
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_EQ(Start() + kMailLine + Invoking("BOB", "leaves"), run.out);
  EXPECT_EQ("present\n", ReadFile("rec/leaves/seen"));
  const bool alive = Alive("child.pid");
  EXPECT_FALSE(alive);
  if (alive) {
    (void)kill(std::atoi(ReadFile("rec/child.pid")->c_str()), SIGKILL);
  }
  EXPECT_EQ(Marked(mail, 0), ReadFile("NET/LOCAL.NET"));
  EXPECT_FALSE(Exists("NET/QUORP.NET"));
}

// The way README and quorp(1) show to leave a process running after the
// handler, line for line: the process outlives the handler and the run,
// quiet or not, and the test ends it.
TEST_F(HandlerControl, ProcessStartedTheDocumentedWayOutlivesTheHandler) {
  WriteScript("bin/long-job",
              "echo $$ > '" + Path("rec/job.pid") + "'\nexec sleep 60\n");
  Handler("detaches",
          "setsid -w sh -c 'long-job </dev/null >/dev/null 2>&1 &'\n"
          "exit 0\n");
  Profile("BOB=detaches\r\n");
  for (const char* quiet : {"", "-q"}) {
    fs::remove(Path("rec/job.pid"));
    const std::string mail = MailPacket("BOB\n");
    WriteFile("NET/LOCAL.NET", mail);
    RunOptions options;
    if (*quiet != '\0') {
      options.args = {quiet};
    }
    options.timeout_seconds = 20;
    const RunResult run = RunWithHandlers(options);
    EXPECT_EQ(0, run.status) << quiet << run.out;
    EXPECT_EQ(Marked(mail, 0), ReadFile("NET/LOCAL.NET")) << quiet;
    // The job writes its number when it gets to it; the run has ended.
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadFile("rec/job.pid").value_or("").empty() &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const long pid = std::atol(ReadFile("rec/job.pid").value_or("0").c_str());
    ASSERT_GT(pid, 0) << quiet << ": the job never ran";
    EXPECT_TRUE(Alive("job.pid")) << quiet;
    (void)kill(static_cast<pid_t>(pid), SIGKILL);
    while (Alive("job.pid") && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(Alive("job.pid")) << quiet;
  }
}

TEST_F(HandlerControl, HandlerGetsItsContextAndTheExtractOnStandardInput) {
  Handler("ctx", "env | grep '^QUORP_' > '" + Path("rec/env") + "'\ncat > '" +
                     Path("rec/stdin") + "'\nexit 0");
  Profile("BOB=ctx\r\n");
  const std::string other = Other();
  net_header_rec nhr{};
  nhr.tosys = 9;
  nhr.touser = 4;
  nhr.fromsys = 3;
  nhr.fromuser = 2;
  nhr.main_type = kMainTypeNameMail;
  const std::string mail = testing_support::Packet(
      nhr, std::string_view("\x01\x00", 2), std::string("BOB\0hi", 6));
  WriteFile("NET/LOCAL.NET", other + mail);
  RunOptions options;
  options.args = {".5"};  // beyond the last network: record 0 is read
  const RunResult run = RunWithHandlers(options);
  ASSERT_EQ(0, run.status) << run.out;

  std::map<std::string, std::string> env;
  std::istringstream lines(ReadFile("rec/env").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  const std::string net_dir = fs::canonical(Path("NET")).string();
  EXPECT_EQ(net_dir, env["QUORP_NETDIR"]);
  EXPECT_EQ(net_dir + "/QUORP.NET", env["QUORP_EXTRACT"]);
  EXPECT_EQ("0", env["QUORP_NETWORK"]);
  EXPECT_EQ("BOB", env["QUORP_RECIPIENT"]);
  EXPECT_EQ("2@3", env["QUORP_FROM"]);
  EXPECT_EQ("4@9", env["QUORP_TO"]);
  EXPECT_EQ(std::to_string(other.size()), env["QUORP_OFFSET"]);
  // Without the queue, the message's bytes and its place name it.
  EXPECT_EQ(packet::MessageIdOf(packet::Fnv1a64Of(mail),
                                static_cast<int64_t>(other.size())),
            env["QUORP_MESSAGE_ID"]);
  EXPECT_EQ("1", env["QUORP_ATTEMPT"]);
  env.erase("QUORP_E2E_VALGRIND");  // the test's own, under valgrind
  EXPECT_EQ(9u, env.size());
  EXPECT_EQ(mail, ReadFile("rec/stdin"));
  // The arguments stay as handlers have always had them.
  EXPECT_EQ("QUORP.NET\n.5\n", ReadFile("rec/ctx/args"));
  EXPECT_EQ(other + Marked(mail, 0), ReadFile("NET/LOCAL.NET"));
}

}  // namespace
}  // namespace e2e
