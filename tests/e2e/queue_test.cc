// The retry queue end to end: quorp --retry, --give-up and --only, and
// netpkt hold, release and drop, on temporary hosts. No test waits: the
// clock is moved by shifting the times in the state file back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "packet/digest.h"
#include "packet/queue_journal.h"
#include "packet/queue_state.h"
#include "platform/clock.h"
#include "platform/lock.h"
#include "tests/e2e/quorp_host.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::MailPacket;
using testing_support::RunOptions;
using testing_support::RunResult;

// Runs quorp and netpkt as separate programs on a small host and judges them by what they leave:
// their output, the state in NET/QUORPQ.DAT, the notices in NET/PQRPTMP.NET, the log and the count
// of handler runs. A test writes LOCAL.NET first, then runs, calls Age() to make waiting mail due,
// and runs again. The state lives in files, so the order of runs, Age() and Profile() within a
// test matters.
class Queue : public QuorpHost {
 protected:
  // The handlers differ by exit status alone: 0 is success, 3 a failure that earns a notice, 75 a
  // request for a later try. Tests that need other entries call Profile() again afterwards.
  void SetUp() override {
    QuorpHost::SetUp();
    Handler("ok", "exit 0\n");
    Handler("fails", "exit 3\n");
    Handler("later", "exit 75\n");
    Profile("ALICE=ok\r\nBOB=fails\r\nTEMP=later\r\n");
  }

  // Goes through RunWithHandlers because the profile names handlers without a path. Netpkt() below
  // starts no handler and uses RunProgram directly.
  RunResult Quorp(std::vector<std::string> args) {
    RunOptions options;
    options.args = std::move(args);
    return RunWithHandlers(options);
  }

  RunResult Netpkt(std::vector<std::string> args) {
    RunOptions options;
    options.args = std::move(args);
    return testing_support::RunProgram(NETPKT_BIN, options);
  }

  // An empty string from DecodeQueueState means success. A failed decode marks the test as failed
  // but does not stop it, so the caller still gets whatever state was filled in.
  packet::QueueState State() {
    packet::QueueState state;
    EXPECT_EQ("", packet::DecodeQueueState(
                      ReadFile("NET/QUORPQ.DAT").value_or(""), &state));
    return state;
  }

  // As if `seconds` had passed since the runs so far.
  void Age(int64_t seconds) {
    // Decoding and encoding again, instead of patching bytes, gives the file a checksum that fits
    // the shifted times; with a stale one the next run would set the file aside.
    packet::QueueState state = State();
    for (packet::queue_entry_rec& e : state.entries) {
      // A time of 0 stays 0 instead of turning negative: with 3600 seconds, 10000 becomes 6400 and
      // 0 remains 0.
      auto back = [&](int64_t t) { return t == 0 ? 0 : t - seconds; };
      // The three times move by the same amount, so the distance from last attempt to next due,
      // which the tests compare, survives nonzero shifts.
      e.first_attempt = back(e.first_attempt);
      e.last_attempt = back(e.last_attempt);
      e.next_due = back(e.next_due);
    }
    WriteFile("NET/QUORPQ.DAT", packet::EncodeQueueState(state));
  }

  // The notices in PQRPTMP.NET, one text each.
  std::vector<std::string> Notices() {
    const std::string bytes = ReadFile("NET/PQRPTMP.NET").value_or("");
    std::vector<std::string> texts;
    // Stops when less than a whole header is left. That also keeps the start position given to
    // substr within the file, so a length running past the end gives a short text and no
    // exception. A missing file gives an empty list.
    for (size_t at = 0; at + kHeaderSize <= bytes.size();) {
      net_header_rec h;
      std::memcpy(&h, bytes.data() + at, kHeaderSize);
      const std::string text = bytes.substr(at + kHeaderSize, h.length);
      // The text ends at the first NUL; without one, find gives npos and the whole body is kept.
      texts.push_back(text.substr(0, text.find('\0')));
      at += kHeaderSize + h.length;
    }
    return texts;
  }

  // The log grows from run to run, and runs without LogOption() add nothing to it, so indexes
  // count from the first logged run of the test. A line that is not whole JSON makes parse throw,
  // which fails the test.
  std::vector<nlohmann::json> Log() {
    std::vector<nlohmann::json> lines;
    std::istringstream in(ReadFile("quorp.log").value_or(""));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
  }

  std::string LogOption() { return "--log=" + Path("quorp.log"); }
};

// The length is given because a plain C string would end at the NUL between name and text: 3 + 1 +
// 5 = 9 bytes.
const std::string kBob = MailPacket(std::string("BOB\0hello", 9));

// Quiet, cron mails a failing message twice: at its first failure and when
// it is given up. The retries between fail as silently as they wait.
TEST_F(Queue, FailingHandlerPrintsAtItsFirstFailureAndItsGiveUpOnly) {
  WriteFile("NET/LOCAL.NET", kBob);
  // The fifth attempt comes 4500 s after the first: past the give-up time.
  const int64_t kWaits[] = {300, 600, 1200, 2400, 4800};
  for (int i = 0; i < 5; ++i) {
    const RunResult run =
        Quorp({"-q", "--retry=5m", "--give-up=1h", LogOption()});
    ASSERT_EQ(0, run.status) << run.out;
    ASSERT_EQ(static_cast<size_t>(i + 1), Runs("fails"));
    const packet::queue_entry_rec e = State().entries.at(0);
    EXPECT_EQ(static_cast<uint32_t>(i + 1), e.attempts);
    if (i == 0) {
      EXPECT_EQ(0u, run.out.find("Error: fails for \"BOB\" ended with status "
                                 "3 (attempt 1, next try after "))
          << run.out;
      EXPECT_NE(std::string::npos,
                run.out.find("); mend the handler or its entry in [quorp] of "
                             "TELV.INI.\n"))
          << run.out;
      EXPECT_EQ(1, std::count(run.out.begin(), run.out.end(), '\n'));
    } else if (i < 4) {
      EXPECT_EQ(kWaits[i], e.next_due - e.last_attempt) << i;
      EXPECT_EQ("", run.out) << i;
    } else {
      EXPECT_EQ(0u, run.out.find("Error: gave up on the message for \"BOB\""))
          << run.out;
      EXPECT_EQ(1, std::count(run.out.begin(), run.out.end(), '\n'));
    }
    // Not due yet: passed over without a line, a notice or a handler run.
    EXPECT_EQ("", Quorp({"-q", "--retry=5m", "--give-up=1h", LogOption()}).out);
    EXPECT_EQ(static_cast<size_t>(i + 1), Runs("fails"));
    Age(kWaits[i]);
  }
  const std::vector<std::string> notices = Notices();
  ASSERT_EQ(2u, notices.size());
  EXPECT_EQ("QUORP 1.0: 3 error execing fails for BOB", notices[0]);
  EXPECT_EQ(0u, notices[1].find("QUORP 1.0: gave up on BOB after 5 attempts"))
      << notices[1];
  EXPECT_EQ(kBob, ReadFile("NET/LOCAL.NET"));
  const std::vector<nlohmann::json> log = Log();
  // Each round: a dispatch and the summary, then a summary alone.
  ASSERT_EQ(15u, log.size());
  EXPECT_EQ("failed", log[0]["outcome"]);
  EXPECT_EQ(1, log[0]["attempts"]);
  EXPECT_EQ("failed", log[3]["outcome"]);  // each retry is in the log
  EXPECT_EQ(2, log[3]["attempts"]);
  EXPECT_TRUE(log[0]["next_due"].is_string());
  EXPECT_EQ(1, log[1]["summary"]["failed"]);
  EXPECT_EQ(0, log[2]["summary"]["failed"]);
  EXPECT_EQ(1, log[2]["waiting"]);
  // Given up: the dispatch failed, and the message is held now.
  EXPECT_EQ("failed", log[12]["outcome"]);
  EXPECT_EQ(true, log[12]["held"]);
  EXPECT_EQ(true, log[12]["given_up"]);
  EXPECT_EQ(1, log[13]["given_up"]);
  EXPECT_EQ(1, log[14]["held"]);
}

// Another writer's packet cut short ends PQRPTMP.NET: no notice goes in
// behind it, where the host would never find it, and the file is left as
// it is. The message stays pending, and the queue does not count a notice
// that was not written, first or give-up: once the file ends whole again,
// the next failure writes it.
TEST_F(Queue, NoticeBehindATornTailIsNotWrittenAndComesAgain) {
  WriteFile("NET/LOCAL.NET", kBob);
  const std::string whole = Other("the host's own");
  const std::string torn = Other("on its way").substr(0, 30);
  const std::string refused =
      "ERROR: Can't write to NET\\PQRPTMP.NET: it ends inside a cut-short "
      "packet at offset " +
      std::to_string(whole.size()) +
      ", and a notice behind it would never be found.\n";
  const std::string failed = Ssm("QUORP 1.0: 3 error execing fails for BOB");
  struct Step {
    const char* what;
    int64_t age;         // seconds since the last run
    std::string before;  // PQRPTMP.NET
    std::string after;   // PQRPTMP.NET after the run, "" for a give-up
    uint32_t flags;      // of the message's entry
  };
  const Step kSteps[] = {
      {"first failure, torn", 0, whole + torn, whole + torn, 0},
      {"second failure, whole", 300, whole, whole + failed,
       packet::kEntryNoticed},
      {"give-up, torn", 4800, whole + torn, whole + torn,
       packet::kEntryNoticed},
      {"give-up, whole", 0, whole, "",
       packet::kEntryNoticed | packet::kEntryHeld | packet::kEntryGivenUp},
  };
  size_t runs = 0;
  for (const Step& s : kSteps) {
    if (s.age > 0) {
      Age(s.age);
    }
    WriteFile("NET/PQRPTMP.NET", s.before);
    const RunResult run = Quorp({"-q", "--retry=5m", "--give-up=1h"});
    EXPECT_EQ(0, run.status) << s.what;
    EXPECT_EQ(++runs, Runs("fails")) << s.what;
    EXPECT_EQ(kBob, ReadFile("NET/LOCAL.NET")) << s.what;
    const bool torn_now = s.before == s.after;
    EXPECT_EQ(torn_now, run.out.find(refused) != std::string::npos)
        << s.what << ": " << run.out;
    EXPECT_EQ(!torn_now && s.after.empty(),
              run.out.find("Error: gave up") != std::string::npos)
        << s.what << ": " << run.out;
    if (!s.after.empty()) {
      EXPECT_EQ(s.after, ReadFile("NET/PQRPTMP.NET")) << s.what;
    } else {
      ASSERT_EQ(2u, Notices().size()) << s.what;
      EXPECT_EQ(0u, Notices()[1].find("QUORP 1.0: gave up on BOB after 4 "
                                      "attempts"))
          << Notices()[1];
    }
    ASSERT_EQ(1u, State().entries.size()) << s.what;
    EXPECT_EQ(s.flags, State().entries[0].flags) << s.what;
  }
}

// Every run that writes the state leaves when it ended and how, for the
// sysop who asks how the last run went.
TEST_F(Queue, EveryRetryRunRecordsItsEnd) {
  WriteFile("NET/LOCAL.NET", MailPacket(std::string("ALICE\0hi", 8)));
  const int64_t before = platform::RealTimeNow().seconds;
  ASSERT_EQ(0, Quorp({"-q", "--retry=5m"}).status);
  std::optional<packet::LastRun> last = packet::LastRunOf(State());
  ASSERT_TRUE(last.has_value());  // written though nothing waits
  EXPECT_GE(last->ended, before);
  EXPECT_LE(last->ended, platform::RealTimeNow().seconds);
  EXPECT_EQ(0, last->status);
  EXPECT_GE(last->millis, 0);
  EXPECT_TRUE(State().entries.empty());
  ASSERT_EQ(1, Quorp({"-q", "--retry=5m", "--only=1"}).status);
  last = packet::LastRunOf(State());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(1, last->status);
}

// A state file of the first version keeps its holds and waits, and the
// next run that writes it writes today's version.
TEST_F(Queue, AStateOfTheFirstVersionIsReadAndWrittenAnew) {
  const std::string alice = MailPacket(std::string("ALICE\0hi", 8));
  WriteFile("NET/LOCAL.NET", kBob + alice);
  packet::queue_entry_rec held{};
  held.offset = 0;
  held.digest = packet::Fnv1a64Of(kBob);
  held.flags = packet::kEntryHeld;
  packet::queue_state_header_rec header{};
  std::memcpy(header.magic, packet::kQueueStateMagic, sizeof header.magic);
  header.version = 1;
  header.entry_size = packet::kQueueEntrySize1;
  header.count = 1;
  std::string v1(reinterpret_cast<const char*>(&header),
                 packet::kQueueStateHeaderSize1);
  v1.append(reinterpret_cast<const char*>(&held), packet::kQueueEntrySize1);
  const uint64_t check = packet::Fnv1a64Of(v1);
  v1.append(reinterpret_cast<const char*>(&check), sizeof check);
  WriteFile("NET/QUORPQ.DAT", v1);
  const RunResult run = Quorp({"-q", "--retry=5m"});
  EXPECT_EQ("", run.out);
  EXPECT_EQ(0u, Runs("fails"));  // held
  EXPECT_EQ(1u, Runs("ok"));
  const std::string now = ReadFile("NET/QUORPQ.DAT").value_or("");
  EXPECT_EQ(packet::kQueueStateVersion, now[8]);
  const packet::QueueState state = State();
  ASSERT_EQ(1u, state.entries.size());
  EXPECT_EQ(packet::kEntryHeld, state.entries[0].flags);
  EXPECT_EQ(0, state.entries[0].first_offset);
}

TEST_F(Queue, WithoutRetryEveryRunNoticesAndNoStateIsWritten) {
  WriteFile("NET/LOCAL.NET", kBob);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(
        "Error: fails for \"BOB\" ended with status 3; mend the handler or "
        "its entry in [quorp] of TELV.INI.\n",
        Quorp({"-q"}).out);
  }
  EXPECT_EQ(2u, Notices().size());
  EXPECT_FALSE(Exists("NET/QUORPQ.DAT"));
}

// A run with a clock 400 days ahead wrote the state: the next run, with
// the right clock, tries the message at once instead of 400 days later,
// and gives it up after --give-up from then.
TEST_F(Queue, TimesFromAClockThatWasAheadAreDueAtOnce) {
  WriteFile("NET/LOCAL.NET", kBob);
  (void)Quorp({"-q", "--retry=5m", "--give-up=1h"});
  ASSERT_EQ(1u, Runs("fails"));
  Age(-400 * 86400);
  (void)Quorp({"-q", "--retry=5m", "--give-up=1h"});
  EXPECT_EQ(2u, Runs("fails"));
  const packet::queue_entry_rec e = State().entries.at(0);
  EXPECT_LE(e.first_attempt, platform::RealTimeNow().seconds);
  EXPECT_EQ(600, e.next_due - e.last_attempt);
  Age(3600);
  (void)Quorp({"-q", "--retry=5m", "--give-up=1h"});
  EXPECT_EQ(3u, Runs("fails"));
  EXPECT_NE(0u, State().entries.at(0).flags & packet::kEntryGivenUp);
}

// A deferral is no trouble: quiet, it prints nothing, and it gets no
// notice; the log has each one.
TEST_F(Queue, StatusSeventyFiveAsksForALaterTryWithoutANoticeOrALine) {
  WriteFile("NET/LOCAL.NET", MailPacket(std::string("TEMP\0x", 6)));
  for (int i = 0; i < 3; ++i) {
    const RunResult run = Quorp({"-q", "--retry=1m", LogOption()});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("", run.out);
    Age(3600);
  }
  EXPECT_EQ(3u, Runs("later"));
  EXPECT_FALSE(Exists("NET/PQRPTMP.NET"));
  const std::vector<nlohmann::json> log = Log();
  ASSERT_EQ(6u, log.size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ("deferred", log[2 * i]["outcome"]) << i;
    EXPECT_EQ(i + 1, log[2 * i]["attempts"]) << i;
  }
}

// A message that only ever deferred is given up as quietly as it waited:
// quiet, cron gets no line for it, while its notice tells the sysop and
// the queue holds it. Without -q the give-up is printed as always.
TEST_F(Queue, AMessageThatOnlyDeferredIsGivenUpWithoutAQuietLine) {
  for (const bool bQuiet : {true, false}) {
    SCOPED_TRACE(bQuiet ? "-q" : "without -q");
    WriteFile("NET/LOCAL.NET", MailPacket(std::string("TEMP\0x", 6)));
    std::filesystem::remove(Path("NET/QUORPQ.DAT"));
    std::filesystem::remove(Path("NET/PQRPTMP.NET"));
    std::vector<std::string> args = {"--retry=5m", "--give-up=1h"};
    if (bQuiet) {
      args.insert(args.begin(), "-q");
    }
    std::string out;
    for (int i = 0; i < 3; ++i) {
      out += Quorp(args).out;
      Age(1800);
    }
    EXPECT_EQ(bQuiet, out.find("gave up") == std::string::npos) << out;
    if (bQuiet) {
      EXPECT_EQ("", out);
    }
    ASSERT_EQ(1u, Notices().size());
    EXPECT_EQ(0u, Notices()[0].find("QUORP 1.0: gave up on TEMP"));
    EXPECT_NE(0u, State().entries.at(0).flags & packet::kEntryHeld);
  }
}

// Another run still at work is no trouble either: quiet, nothing is
// printed, and the exit status says busy.
TEST_F(Queue, QuietRunOnABusyNetworkPrintsNothing) {
  WriteFile("NET/LOCAL.NET", kBob);
  platform::DirectoryLock lock;  // as a run holds it
  ASSERT_EQ(platform::LockResult::kLocked, lock.TryLock(Path("NET")));
  const RunResult run = Quorp({"-q", "--retry=5m"});
  EXPECT_EQ(75, run.status);
  EXPECT_EQ("", run.out);
  EXPECT_EQ(0u, Runs("fails"));
  lock.Unlock();
}

// Quiet, what a handler prints is captured: into the log record of its
// dispatch, and under the quiet line where one is printed. A handler that
// succeeds, or a retry that fails again, costs no mail.
TEST_F(Queue, QuietCapturesWhatTheHandlerPrints) {
  Handler("noisy", "echo to out; echo to err >&2; exit 3\n");
  Handler("chatty", "echo all is well\n");
  Profile("ALICE=chatty\r\nBOB=noisy\r\n");
  const std::string alice = MailPacket(std::string("ALICE\0hi", 8));
  WriteFile("NET/LOCAL.NET", kBob + alice);
  RunResult run = Quorp({"-q", "--retry=5m", LogOption()});
  ASSERT_EQ(0, run.status);
  const size_t at =
      run.out.find("; mend the handler or its entry in [quorp] of TELV.INI.\n");
  ASSERT_NE(std::string::npos, at) << run.out;
  EXPECT_EQ("> to out\n> to err\n", run.out.substr(run.out.find('\n') + 1));
  Age(300);
  run = Quorp({"-q", "--retry=5m", LogOption()});
  EXPECT_EQ("", run.out);
  EXPECT_EQ(2u, Runs("noisy"));
  const std::vector<nlohmann::json> log = Log();
  ASSERT_EQ(5u, log.size());
  EXPECT_EQ("to out\nto err\n", log[0]["output"]);
  EXPECT_EQ(14, log[0]["output_bytes"]);
  EXPECT_EQ("all is well\n", log[1]["output"]);
  EXPECT_EQ("to out\nto err\n", log[3]["output"]);  // the retry's
  // Without -q the output is the handler's own, as it always was.
  Age(600);
  run = Quorp({"--retry=5m", LogOption()});
  EXPECT_NE(std::string::npos,
            run.out.find(Invoking("BOB", "noisy") + "to out\n"))
      << run.out;
  EXPECT_TRUE(Log()[5]["output"].is_null());
}

// A handler that writes far more than the last bytes kept is read as it
// writes, within its time limit; the line says how much came before.
TEST_F(Queue, QuietCaptureDoesNotBlockATalkativeHandler) {
  Handler("loud", "head -c 3000000 /dev/zero | tr '\\0' x >&2; echo; exit 3\n");
  Profile("BOB=loud\r\n");
  WriteFile("NET/LOCAL.NET", kBob);
  const RunResult run = Quorp({"-q", "-t", "30", "--retry=5m", LogOption()});
  ASSERT_EQ(0, run.status);
  EXPECT_EQ(0u, run.out.find("Error: loud for \"BOB\" ended with status 3"))
      << run.out.substr(0, 200);
  EXPECT_NE(std::string::npos,
            run.out.find("\n> [2995905 bytes of output before these]\n> xxx"));
  EXPECT_EQ(3000001, Log()[0]["output_bytes"]);
  EXPECT_EQ(4096u, Log()[0]["output"].get<std::string>().size());
}

// Every run ends with its summary in the log, with its exit status and,
// when that is not 0, why.
TEST_F(Queue, RunsThatEndEarlyWriteTheirLogLine) {
  WriteFile("NET/LOCAL.NET", kBob);
  platform::DirectoryLock lock;  // as a run holds it
  ASSERT_EQ(platform::LockResult::kLocked, lock.TryLock(Path("NET")));
  EXPECT_EQ(75, Quorp({"-q", "--retry=5m", LogOption()}).status);
  lock.Unlock();
  ASSERT_EQ(0, chmod(Path("TELV.INI").c_str(), 0666));
  EXPECT_EQ(78, Quorp({"-q", LogOption()}).status);
  ASSERT_EQ(0, chmod(Path("TELV.INI").c_str(), 0644));
  fs::remove(Path("NET/LOCAL.NET"));
  EXPECT_EQ(1, Quorp({"-q", LogOption()}).status);
  const std::vector<nlohmann::json> log = Log();
  ASSERT_EQ(3u, log.size());
  EXPECT_EQ(75, log[0]["exit"]);
  EXPECT_EQ("NET\\LOCAL.NET is being processed by another run", log[0]["why"]);
  EXPECT_EQ(0, log[0]["summary"]["failed"]);
  EXPECT_EQ(78, log[1]["exit"]);
  EXPECT_EQ(0u,
            log[1]["why"].get<std::string>().find("Unable to use the profile "))
      << log[1];
  EXPECT_EQ(1, log[2]["exit"]);
  EXPECT_EQ("Unable to open NET\\LOCAL.NET", log[2]["why"]);
  EXPECT_EQ(0u, Runs("fails"));
}

// The samples of a metrics file in the text format, read apart from the
// writer: "NAME{LABELS}" to its value. Each sample's name must have had its
// HELP and TYPE lines (TYPE gauge) before it; ADD_FAILURE says where not.
std::map<std::string, double> ParseMetrics(const std::string& text) {
  std::map<std::string, double> samples;
  std::set<std::string> helped;
  std::set<std::string> typed;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# HELP ")) {
      const std::string rest = line.substr(7);
      helped.insert(rest.substr(0, rest.find(' ')));
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      const std::string rest = line.substr(7);
      const size_t blank = rest.find(' ');
      EXPECT_EQ("gauge", rest.substr(blank + 1)) << line;
      typed.insert(rest.substr(0, blank));
      continue;
    }
    const size_t blank = line.rfind(' ');
    const std::string key = line.substr(0, blank);
    const std::string name = key.substr(0, key.find('{'));
    EXPECT_TRUE(name.starts_with("quorp_")) << line;
    EXPECT_TRUE(helped.count(name) == 1 && typed.count(name) == 1) << line;
    EXPECT_EQ(0u, samples.count(key)) << line;
    size_t used = 0;
    samples[key] = std::stod(line.substr(blank + 1), &used);
    EXPECT_EQ(line.size() - blank - 1, used) << line;
  }
  return samples;
}

class Metrics : public Queue {
 protected:
  std::string MetricsOption() { return "--metrics=" + Path("m.prom"); }
  std::map<std::string, double> Read() {
    return ParseMetrics(ReadFile("m.prom").value_or(""));
  }
  // The value of `name` for network 0, with the labels `more` after it.
  static std::string Key(const std::string& name,
                         const std::string& more = "") {
    return name + "{network=\"0\"" + more + "}";
  }
  // The queue's gauges of `m` against `netpkt status --json`.
  void ExpectTheQueueAsNetpktSeesIt(const std::map<std::string, double>& m) {
    const RunResult status = Netpkt({"status", "--json", "NET/LOCAL.NET"});
    ASSERT_EQ(0, status.status) << status.err;
    const auto json = nlohmann::json::parse(status.out);
    EXPECT_EQ(json["pending"], m.at(Key("quorp_pending_messages")));
    EXPECT_EQ(json["due"], m.at(Key("quorp_due_messages")));
    EXPECT_EQ(json["waiting"], m.at(Key("quorp_waiting_messages")));
    EXPECT_EQ(json["held"], m.at(Key("quorp_held_messages")));
    EXPECT_NEAR(json["oldest_age_seconds"].get<double>(),
                m.at(Key("quorp_oldest_pending_age_seconds")), 2);
  }
};

TEST_F(Metrics, TellTheQueueAndTheLastRunAfterEveryRun) {
  const std::string alice = MailPacket(std::string("ALICE\0hi", 8));
  const std::string temp = MailPacket(std::string("TEMP\0x", 6));
  const std::string dave = MailPacket(std::string("DAVE\0x", 6));
  WriteFile("NET/LOCAL.NET", kBob + alice + temp + dave);
  const int64_t before = platform::RealTimeNow().seconds;
  ASSERT_EQ(0, Quorp({"-q", "--retry=5m", MetricsOption()}).status);
  std::map<std::string, double> m = Read();
  EXPECT_EQ(17u, m.size());  // every gauge, and each outcome's dispatches
  EXPECT_EQ(3, m[Key("quorp_pending_messages")]);
  EXPECT_EQ(3, m[Key("quorp_waiting_messages")]);
  EXPECT_EQ(3u, State().entries.size());
  struct Want {
    const char* outcome;
    double count;
  };
  for (const Want& w :
       {Want{"handled", 1}, Want{"failed", 1}, Want{"deferred", 1},
        Want{"no_handler", 1}, Want{"timed_out", 0}, Want{"incomplete", 0}}) {
    EXPECT_EQ(w.count, m[Key("quorp_last_run_dispatches",
                             std::string(",outcome=\"") + w.outcome + "\"")])
        << w.outcome;
  }
  EXPECT_EQ(0, m[Key("quorp_last_run_exit_status")]);
  EXPECT_GE(m[Key("quorp_last_run_timestamp_seconds")], before);
  EXPECT_LE(m[Key("quorp_last_run_timestamp_seconds")],
            platform::RealTimeNow().seconds);
  EXPECT_GE(m[Key("quorp_last_run_duration_seconds")], 0);
  ExpectTheQueueAsNetpktSeesIt(m);

  // An hour on, BOB's message held by hand: the others wait, none is due.
  ASSERT_EQ(0, Netpkt({"hold", "NET/LOCAL.NET", "0"}).status);
  Age(100);
  ASSERT_EQ(0, Quorp({"-q", "--retry=5m", MetricsOption()}).status);
  m = Read();
  EXPECT_EQ(3, m[Key("quorp_pending_messages")]);
  EXPECT_EQ(0, m[Key("quorp_due_messages")]);
  EXPECT_EQ(2, m[Key("quorp_waiting_messages")]);
  EXPECT_EQ(1, m[Key("quorp_held_messages")]);
  EXPECT_GE(m[Key("quorp_oldest_pending_age_seconds")], 100);
  EXPECT_EQ(0, m[Key("quorp_last_run_dispatches", ",outcome=\"failed\"")]);
  ExpectTheQueueAsNetpktSeesIt(m);

  // A run that finds the network busy writes its metrics too.
  platform::DirectoryLock lock;  // as a run holds it
  ASSERT_EQ(platform::LockResult::kLocked, lock.TryLock(Path("NET")));
  EXPECT_EQ(75, Quorp({"-q", "--retry=5m", MetricsOption()}).status);
  lock.Unlock();
  m = Read();
  EXPECT_EQ(75, m[Key("quorp_last_run_exit_status")]);
  EXPECT_EQ(3, m[Key("quorp_pending_messages")]);
  EXPECT_EQ(1, m[Key("quorp_held_messages")]);

  // Nothing pending: every gauge is there, reading 0.
  WriteFile("NET/LOCAL.NET", Marked(alice, 0));
  ASSERT_EQ(0, Quorp({"-q", "--retry=5m", MetricsOption()}).status);
  m = Read();
  EXPECT_EQ(17u, m.size());
  for (const char* name :
       {"quorp_pending_messages", "quorp_due_messages",
        "quorp_waiting_messages", "quorp_held_messages",
        "quorp_oldest_pending_age_seconds", "quorp_last_run_exit_status"}) {
    EXPECT_EQ(1u, m.count(Key(name))) << name;
    EXPECT_EQ(0, m[Key(name)]) << name;
  }
  // No file is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(1, std::count_if(names.begin(), names.end(),
                             [](auto& n) { return n.starts_with("m.prom"); }));
}

// Metrics that cannot be written cost the run nothing but a warning.
TEST_F(Metrics, ThatCannotBeWrittenAreAWarningOnly) {
  WriteFile("NET/LOCAL.NET", kBob);
  const RunResult run =
      Quorp({"-q", "--retry=5m", "--metrics=" + Path("none/m.prom")});
  EXPECT_EQ(0, run.status);
  EXPECT_NE(
      std::string::npos,
      run.out.find("\nWarning: can't write the metrics " + Path("none/m.prom") +
                   ": No such file or directory.\n"))
      << run.out;
  EXPECT_EQ(1u, Runs("fails"));
  EXPECT_EQ(1u, State().entries.size());
}
TEST_F(Metrics, FilePassesPromtool) {
  if (!fs::exists("/usr/bin/promtool")) {
    GTEST_SKIP() << "no promtool (scripts/setup --ci installs it)";
  }
  WriteFile("NET/LOCAL.NET", kBob + MailPacket(std::string("ALICE\0hi", 8)));
  ASSERT_EQ(0, Quorp({"-q", "--retry=5m", MetricsOption()}).status);
  RunOptions options;
  options.args = {"check", "metrics"};
  options.stdin_bytes = ReadFile("m.prom").value_or("");
  const RunResult check =
      testing_support::RunProgram("/usr/bin/promtool", options);
  EXPECT_EQ(0, check.status) << check.out << check.err;
  EXPECT_EQ("", check.out + check.err);
}

TEST_F(Queue, AnEditOfTheProfileMakesWaitingMailDue) {
  WriteFile("NET/LOCAL.NET", kBob);
  (void)Quorp({"-q", "--retry=1h"});
  (void)Quorp({"-q", "--retry=1h"});
  // The second run came within the hour and must not have called the handler, or the edit below
  // would prove nothing.
  ASSERT_EQ(1u, Runs("fails"));
  Profile("ALICE=ok\r\nBOB=ok\r\n");  // the sysop mends the entry
  EXPECT_EQ("", Quorp({"-q", "--retry=1h"}).out);
  // No Age() came before this run, so the edit alone made the message due.
  EXPECT_EQ(1u, Runs("ok"));
  EXPECT_EQ(Marked(kBob, 0), ReadFile("NET/LOCAL.NET"));
  // A message that has been handled leaves no entry behind.
  EXPECT_TRUE(State().entries.empty());
}

TEST_F(Queue, GiveUpHoldsWithOneLastNotice) {
  WriteFile("NET/LOCAL.NET", kBob);
  (void)Quorp({"-q", "--retry=1h", "--give-up=2d"});
  Age(2 * 86400);
  const RunResult run =
      Quorp({"-q", "--retry=1h", "--give-up=2d", LogOption()});
  EXPECT_EQ(0u, run.out.find("Error: gave up on the message for \"BOB\" at "
                             "offset 0 of NET\\LOCAL.NET after 2 attempts "
                             "since "))
      << run.out;
  EXPECT_NE(std::string::npos, run.out.find("held until 'netpkt release'"));
  const std::vector<std::string> notices = Notices();
  ASSERT_EQ(2u, notices.size());
  EXPECT_EQ(0u, notices[1].find("QUORP 1.0: gave up on BOB after 2 attempts "
                                "since 20"))
      << notices[1];
  EXPECT_EQ("failed", Log()[0]["outcome"]);
  EXPECT_EQ(true, Log()[0]["held"]);
  EXPECT_NE(std::string::npos,
            Netpkt({"list", "--held", "NET/LOCAL.NET"})
                .out.find("\"BOB\" [2 attempts, held: given up; last: given "
                          "up after 2 attempts: the handler ended with "
                          "status 3]\n"));
  const nlohmann::json listed = nlohmann::json::parse(
      Netpkt({"list", "--json", "--held", "NET/LOCAL.NET"}).out);
  EXPECT_EQ(true, listed.at(0)["given_up"]);
  EXPECT_EQ("failed", listed.at(0)["outcome"]);
  // Held from now on, by every run, with or without --retry.
  Age(30 * 86400);
  EXPECT_EQ("", Quorp({"-q", "--retry=1h"}).out);
  EXPECT_EQ("", Quorp({"-q"}).out);
  EXPECT_EQ(2u, Runs("fails"));
  EXPECT_EQ(2u, Notices().size());
  EXPECT_EQ(0, Netpkt({"release", "NET/LOCAL.NET", "0"}).status);
  (void)Quorp({"-q", "--retry=1h"});
  EXPECT_EQ(3u, Runs("fails"));
}

TEST_F(Queue, GiveUpNoticeKeepsToItsLengthByCuttingTheName) {
  // The words before the name take 22 characters, and 22 + 60 = 82 is already over the 77 expected
  // below, so something has to be cut.
  const std::string name(60, 'N');
  Profile(name + "=fails\r\n");
  WriteFile("NET/LOCAL.NET", MailPacket(name + std::string("\0x", 2)));
  (void)Quorp({"-q", "--retry=1h", "--give-up=1h"});
  Age(3600);
  (void)Quorp({"-q", "--retry=1h", "--give-up=1h"});
  const std::vector<std::string> notices = Notices();
  ASSERT_EQ(2u, notices.size());
  EXPECT_EQ(77u, notices[1].size());
  EXPECT_EQ(0u, notices[1].find("QUORP 1.0: gave up on NNN"));
  // The cut falls inside the name; the attempts and the time behind it survive.
  EXPECT_NE(std::string::npos, notices[1].find("N after 2 attempts since 20"));
}

// The steps build on one another: hold and release ALICE's message, deliver it, then drop BOB's,
// requeue it and drop it again.
TEST_F(Queue, HoldReleaseAndDrop) {
  const std::string alice = MailPacket(std::string("ALICE\0hi", 8));
  const std::string local = kBob + alice;
  WriteFile("NET/LOCAL.NET", local);
  const std::string at = std::to_string(kBob.size());
  RunResult r = Netpkt({"hold", "NET/LOCAL.NET", at});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("held offset " + at +
                " of NET/LOCAL.NET: the mail for \"ALICE\" from 1@2 is passed "
                "over by every run until 'netpkt release'\n",
            r.out);
  (void)Quorp({"-q"});  // a run without --retry honours the hold
  EXPECT_EQ(0u, Runs("ok"));
  // BOB's handler failed and ALICE's message was held, so neither packet was marked.
  EXPECT_EQ(local, ReadFile("NET/LOCAL.NET"));
  EXPECT_NE(std::string::npos, Netpkt({"list", "NET/LOCAL.NET"})
                                   .out.find("\"ALICE\" [0 attempts, "
                                             "held]"));

  ASSERT_EQ(0, Netpkt({"release", "NET/LOCAL.NET", at}).status);
  (void)Quorp({"-q"});
  EXPECT_EQ(1u, Runs("ok"));
  EXPECT_EQ(1, Netpkt({"release", "NET/LOCAL.NET", at}).status);  // not pending

  // Drop copies the packet to QRPDEAD.NET and marks it in LOCAL.NET, where its bytes keep their
  // place and later offsets stay valid.
  r = Netpkt({"drop", "NET/LOCAL.NET", "0"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(kBob, ReadFile("NET/QRPDEAD.NET"));  // byte for byte
  EXPECT_EQ(Marked(Marked(local, kBob.size()), 0), ReadFile("NET/LOCAL.NET"));
  // A second drop appends behind the first.
  ASSERT_EQ(0, Netpkt({"requeue", "NET/LOCAL.NET", "0"}).status);
  // Needs the requeue before it, since drop takes pending mail only.
  ASSERT_EQ(0, Netpkt({"drop", "NET/LOCAL.NET", "0"}).status);
  EXPECT_EQ(kBob + kBob, ReadFile("NET/QRPDEAD.NET"));
}

// The dead-letter file receives mail, so only one that no one else may
// change takes it: another user's, made first in a directory every user may
// write, would hand them root's dropped mail. Refused, nothing is written
// or marked, and the reason is the true one (a second name was told as
// "Success").
TEST_F(Queue, DropRefusesADeadLetterFileOthersMayChange) {
  if (!testing_support::RunningAsRoot()) {
    GTEST_SKIP() << "only root can give the file to another user";
  }
  struct Case {
    const char* what;
    int owner;
    mode_t mode;
    bool second_name;
    std::string why;
  };
  const Case kCases[] = {
      {"another user's", 4242, 0600, false, "owned by user 4242"},
      {"writable by every user", 0, 0666, false, "writable by every user"},
      {"with a second name", 0, 0600, true, "a file with more than one name"},
  };
  for (const Case& c : kCases) {
    WriteFile("NET/LOCAL.NET", kBob);
    (void)unlink(Path("second").c_str());
    WriteFile("NET/QRPDEAD.NET", "theirs");
    ASSERT_EQ(0, chown(Path("NET/QRPDEAD.NET").c_str(),
                       static_cast<uid_t>(c.owner), static_cast<gid_t>(-1)));
    ASSERT_EQ(0, chmod(Path("NET/QRPDEAD.NET").c_str(), c.mode));
    if (c.second_name) {
      ASSERT_EQ(0,
                link(Path("NET/QRPDEAD.NET").c_str(), Path("second").c_str()));
    }
    const RunResult r = Netpkt({"drop", "NET/LOCAL.NET", "0"});
    EXPECT_EQ(1, r.status) << c.what;
    EXPECT_EQ("", r.out) << c.what;
    EXPECT_EQ("netpkt: cannot append to NET/QRPDEAD.NET: " + c.why +
                  "; nothing was changed\n",
              r.err)
        << c.what;
    EXPECT_EQ("theirs", ReadFile("NET/QRPDEAD.NET")) << c.what;
    EXPECT_EQ(kBob, ReadFile("NET/LOCAL.NET")) << c.what;
    if (!c.second_name) {
      const RunResult check = Quorp({"--check"});
      char mode[8];
      (void)std::snprintf(mode, sizeof mode, "%04o", c.mode);
      EXPECT_NE(std::string::npos,
                check.out.find("warning: dead-letter file NET\\QRPDEAD.NET "
                               "(NET/QRPDEAD.NET) may be written by other "
                               "users: " +
                               c.why + " (mode " + mode +
                               "); a run does not use it\n"))
          << c.what << check.out;
    }
  }
}

// A drop killed halfway left its copy cut short at the end of QRPDEAD.NET
// (its mail was never marked). The next drop cuts that copy off, and only
// it: its own copy lands where netpkt finds it, at the offset it reports,
// and the whole copies before stay.
TEST_F(Queue, DropCutsOffATornCopyLeftByAKilledDrop) {
  const std::string alice =
      MailPacket(std::string("ALICE\0a long message", 21));
  struct Case {
    const char* what;
    std::string torn;
  };
  const Case kCases[] = {
      {"a copy cut short", alice.substr(0, alice.size() - 5)},
      {"a header cut short", alice.substr(0, 10)},
  };
  for (const Case& c : kCases) {
    WriteFile("NET/LOCAL.NET", alice);
    WriteFile("NET/QRPDEAD.NET", kBob + c.torn);
    const RunResult r = Netpkt({"drop", "NET/LOCAL.NET", "0"});
    ASSERT_EQ(0, r.status) << c.what << ": " << r.err;
    const std::string at = std::to_string(kBob.size());
    EXPECT_EQ(
        "dropped offset 0 of NET/LOCAL.NET: the mail for \"ALICE\" from "
        "1@2 is at offset " +
            at + " of NET/QRPDEAD.NET and marked processed\n",
        r.out)
        << c.what;
    EXPECT_EQ("netpkt: NET/QRPDEAD.NET ended in a copy cut short at offset " +
                  at + " (" + std::to_string(c.torn.size()) +
                  " bytes, left by a drop that did not finish); it was cut "
                  "off\n",
              r.err)
        << c.what;
    EXPECT_EQ(kBob + alice, ReadFile("NET/QRPDEAD.NET")) << c.what;
    EXPECT_EQ(Marked(alice, 0), ReadFile("NET/LOCAL.NET")) << c.what;
    const RunResult shown = Netpkt({"show", "--raw", "NET/QRPDEAD.NET", at});
    EXPECT_EQ(0, shown.status) << c.what << ": " << shown.err;
    EXPECT_EQ(alice, shown.out) << c.what;
  }
}

TEST_F(Queue, QueueCommandsCheckTheOffsetAndTheLock) {
  std::string cut = MailPacket(std::string("ALICE\0hi", 8));
  cut.resize(cut.size() - 3);
  const std::string local = kBob + Other() + cut;
  WriteFile("NET/LOCAL.NET", local);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const std::string other = std::to_string(kBob.size());
  const std::string at_cut = std::to_string(kBob.size() + Other().size());
  const Case kCases[] = {
      {{"hold", "NET/LOCAL.NET", "5"}, 1, "no packet starts at offset 5"},
      {{"drop", "NET/LOCAL.NET", other}, 1, "is not pending mail"},
      {{"hold", "NET/LOCAL.NET", at_cut},
       1,
       "is not held: it is cut short: 3 bytes are missing"},
      {{"drop", "NET/LOCAL.NET", "0", at_cut},
       1,
       "is not dropped: it is cut short: 3 bytes are missing; nothing was "
       "changed"},
      {{"release", "NET/LOCAL.NET", "0"}, 1, "is neither held nor waiting"},
      {{"hold", "NET/LOCAL.NET"}, 2, "missing"},
  };
  for (const Case& c : kCases) {
    const RunResult r = Netpkt(c.args);
    EXPECT_EQ(c.status, r.status) << c.args[0] << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
  }
  platform::DirectoryLock lock;  // as a run holds it
  ASSERT_EQ(platform::LockResult::kLocked, lock.TryLock(Path("NET")));
  for (const char* command : {"hold", "release", "drop"}) {
    EXPECT_EQ(75, Netpkt({command, "NET/LOCAL.NET", "0"}).status) << command;
  }
  lock.Unlock();
  EXPECT_FALSE(Exists("NET/QUORPQ.DAT"));
  EXPECT_FALSE(Exists("NET/QRPDEAD.NET"));
  EXPECT_EQ(local, ReadFile("NET/LOCAL.NET"));
}

// A hold sets a damaged state aside as a run does, and says so; a second
// hold changes nothing; a state that cannot be written is no hold.
TEST_F(Queue, HoldOverADamagedStateTwiceAndOnAFullDisk) {
  const std::string alice = MailPacket(std::string("ALICE\0hi", 8));
  WriteFile("NET/LOCAL.NET", kBob + alice);
  WriteFile("NET/QUORPQ.DAT", "damaged");
  RunResult r = Netpkt({"hold", "NET/LOCAL.NET", "0"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(
      "netpkt: Warning: the queue state NET/QUORPQ.DAT is damaged: cut "
      "short; set aside as NET/QUORPQ.BAD, going on without it.\n",
      r.err);
  EXPECT_EQ("damaged", ReadFile("NET/QUORPQ.BAD"));
  const std::string held = ReadFile("NET/QUORPQ.DAT").value_or("");
  ASSERT_EQ(1u, State().entries.size());

  r = Netpkt({"hold", "NET/LOCAL.NET", "0"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(
      "held already: offset 0 of NET/LOCAL.NET, the mail for \"BOB\" "
      "from 1@2\n",
      r.out);
  EXPECT_EQ(held, ReadFile("NET/QUORPQ.DAT"));

  RunOptions limited;
  limited.args = {"hold", "NET/LOCAL.NET", std::to_string(kBob.size())};
  limited.file_size_limit = static_cast<long long>(held.size());
  r = testing_support::RunProgram(NETPKT_BIN, limited);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("netpkt: cannot write NET/QUORPQ.NEW: File too large\n", r.err);
  EXPECT_EQ(held, ReadFile("NET/QUORPQ.DAT"));
  EXPECT_FALSE(Exists("NET/QUORPQ.NEW"));
}

TEST_F(Queue, OnlyDispatchesTheOneMessageDueOrNotHeldOrNot) {
  const std::string alice = MailPacket(std::string("ALICE\0hi", 8));
  const std::string local = kBob + alice + Other();
  WriteFile("NET/LOCAL.NET", local);
  // ALICE's message is left out for this run, which would deliver it. It goes back in afterwards,
  // behind BOB's, so his offset stays 0 and his waiting entry still fits.
  WriteFile("NET/LOCAL.NET", kBob + Other());
  (void)Quorp({"-q", "--retry=1h"});
  ASSERT_EQ(1u, Runs("fails"));
  WriteFile("NET/LOCAL.NET", local);
  Profile("ALICE=ok\r\nBOB=ok\r\n");
  (void)Netpkt({"hold", "NET/LOCAL.NET", "0"});
  RunResult run = Quorp({"-q", "--only=0", LogOption()});
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_EQ("", run.out);
  EXPECT_EQ(1u, Runs("ok"));  // BOB's, held and not due, and not ALICE's
  EXPECT_EQ(Marked(local, 0), ReadFile("NET/LOCAL.NET"));
  EXPECT_EQ("handled", Log()[0]["outcome"]);
  EXPECT_EQ(0, Log()[0]["offset"]);

  const std::string at_other = std::to_string(kBob.size() + alice.size());
  struct Case {
    std::string offset;
    std::string says;
  };
  // One offset inside a packet, one past the end of the file, and one where a packet starts that
  // is not pending mail.
  const Case kCases[] = {
      {"1", "Error: no packet starts at offset 1 of NET\\LOCAL.NET.\n"},
      {"99999", "Error: no packet starts at offset 99999 of NET\\LOCAL.NET.\n"},
      {at_other, "Error: the packet at offset " + at_other +
                     " of NET\\LOCAL.NET is not pending mail.\n"},
  };
  for (const Case& c : kCases) {
    // The value stands as an argument of its own here, while the run above used "--only=0"; both
    // forms are taken.
    run = Quorp({"-q", "--only", c.offset});
    EXPECT_EQ(1, run.status) << c.offset;
    EXPECT_EQ(c.says, run.out);
  }
  EXPECT_EQ(1u, Runs("ok"));
  EXPECT_EQ(2, Quorp({"--only=x"}).status);
  EXPECT_EQ(2, Quorp({"--give-up=5d"}).status);  // only with --retry
  EXPECT_EQ(2, Quorp({"--retry=5"}).status);     // a duration needs a unit
  EXPECT_EQ(2, Quorp({"--retry=1h:5m"}).status);
}

// A state file that cannot be trusted is never used in part: the run goes
// on as without it, and the file is kept aside.
TEST_F(Queue, StateFilesThatCannotBeTrustedAreSetAside) {
  WriteFile("NET/LOCAL.NET", kBob);
  ASSERT_EQ(0, Netpkt({"hold", "NET/LOCAL.NET", "0"}).status);
  const std::string held = ReadFile("NET/QUORPQ.DAT").value_or("");
  std::string other_version = held;
  other_version[8] = 3;
  struct Case {
    const char* what;
    const char* why;
  };
  const Case kCases[] = {
      {"damaged", "damaged: bad checksum"},
      {"truncated", "damaged: cut short or of the wrong size"},
      {"version", "of unknown version 3"},
      {"link", "a symbolic link"},
      {"fifo", "not a regular file"},
      {"huge", "damaged: too large"},
  };
  constexpr uintmax_t kHuge = uintmax_t{128} << 20;  // past a full queue
  for (const Case& c : kCases) {
    const std::string what = c.what;
    fs::remove(Path("NET/QUORPQ.DAT"));
    if (what == "damaged") {
      std::string bytes = held;
      bytes[40] ^= 1;
      WriteFile("NET/QUORPQ.DAT", bytes);
    } else if (what == "truncated") {
      WriteFile("NET/QUORPQ.DAT", held.substr(0, held.size() - 3));
    } else if (what == "version") {
      WriteFile("NET/QUORPQ.DAT", other_version);
    } else if (what == "link") {
      WriteFile("elsewhere", held);
      fs::create_symlink(Path("elsewhere"), Path("NET/QUORPQ.DAT"));
    } else if (what == "huge") {
      WriteFile("NET/QUORPQ.DAT", held);
      fs::resize_file(Path("NET/QUORPQ.DAT"), kHuge);  // sparse: no disk
    } else {
      ASSERT_EQ(0, mkfifo(Path("NET/QUORPQ.DAT").c_str(), 0600));
    }
    const std::string before =
        what == "fifo" || what == "link" || what == "huge"
            ? ""
            : ReadFile("NET/QUORPQ.DAT").value_or("");
    WriteFile("NET/LOCAL.NET", kBob);
    ClearRecords();
    // --check tells what a run will do with it, and leaves it be.
    const RunResult check = Quorp({"--check"});
    EXPECT_NE(std::string::npos,
              check.out.find("\nqueue: NET\\QUORPQ.DAT (NET/QUORPQ.DAT) is " +
                             std::string(c.why) +
                             "; a run sets it aside and goes on without it\n"))
        << check.out;
    EXPECT_FALSE(Exists("NET/QUORPQ.BAD")) << c.what;
    if (!before.empty()) {
      EXPECT_EQ(before, ReadFile("NET/QUORPQ.DAT")) << c.what;
    }
    const RunResult run = Quorp({"-q"});
    EXPECT_EQ(
        "Warning: the queue state NET\\QUORPQ.DAT is " + std::string(c.why) +
            "; set aside as NET\\QUORPQ.BAD, going on without it.\n"
            "Error: fails for \"BOB\" ended with status 3; mend the handler or "
            "its entry in [quorp] of TELV.INI.\n",
        run.out)
        << c.what;
    EXPECT_EQ(1u, Runs("fails")) << c.what;  // the hold was not trusted
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path("NET/QUORPQ.DAT"))));
    if (!before.empty()) {
      EXPECT_EQ(before, ReadFile("NET/QUORPQ.BAD")) << c.what;
    }
    if (what == "huge") {
      EXPECT_EQ(kHuge, fs::file_size(Path("NET/QUORPQ.BAD")));
    }
    fs::remove(Path("NET/QUORPQ.BAD"));
  }
}

// The new state cannot be put in place (a handler left a directory at its
// name): the run says so, and leaves no QUORPQ.NEW behind.
TEST_F(Queue, StateThatCannotBePutInPlaceIsReported) {
  Handler("blocks", "mkdir '" + Path("NET/QUORPQ.DAT") + "'\nexit 3\n");
  Profile("BLOCK=blocks\r\n");
  WriteFile("NET/LOCAL.NET", MailPacket(std::string("BLOCK\0x", 7)));
  const RunResult run = Quorp({"-q", "--retry=5m"});
  EXPECT_NE(std::string::npos,
            run.out.find("\nERROR: Can't write to NET\\QUORPQ.DAT: Is a "
                         "directory.\n"))
      << run.out;
  EXPECT_TRUE(fs::is_directory(Path("NET/QUORPQ.DAT")));
  EXPECT_FALSE(Exists("NET/QUORPQ.NEW"));
}

// A message dropped to the dead-letter file is no longer the queue's: its
// entry goes, and the entries of others stay as they were.
TEST_F(Queue, DropForgetsTheMessagesEntry) {
  const std::string alice = MailPacket(std::string("ALICE\0hi", 8));
  WriteFile("NET/LOCAL.NET", kBob + alice);
  const std::string at = std::to_string(kBob.size());
  ASSERT_EQ(0, Netpkt({"hold", "NET/LOCAL.NET", at}).status);
  (void)Quorp({"-q", "--retry=5m"});  // BOB fails: one attempt
  const packet::QueueState before = State();
  ASSERT_EQ(2u, before.entries.size());

  const RunResult r = Netpkt({"drop", "NET/LOCAL.NET", "0"});
  ASSERT_EQ(0, r.status) << r.err;
  const packet::QueueState after = State();
  ASSERT_EQ(1u, after.entries.size());
  EXPECT_EQ(0, std::memcmp(&before.entries[1], &after.entries[0],
                           sizeof(packet::queue_entry_rec)));
  EXPECT_EQ(kBob, ReadFile("NET/QRPDEAD.NET"));
}

// The bytes alone do not identify a message. The hold at offset 0 must not cover its twin, which
// is tried once, while the held one keeps 0 attempts.
TEST_F(Queue, TwoPacketsOfTheSameBytesAreTwoMessages) {
  WriteFile("NET/LOCAL.NET", kBob + kBob);
  ASSERT_EQ(0, Netpkt({"hold", "NET/LOCAL.NET", "0"}).status);
  (void)Quorp({"-q", "--retry=1h"});
  EXPECT_EQ(1u, Runs("fails"));
  const packet::QueueState state = State();
  ASSERT_EQ(2u, state.entries.size());
  EXPECT_EQ(packet::kEntryHeld, state.entries[0].flags);
  EXPECT_EQ(0u, state.entries[0].attempts);
  EXPECT_EQ(static_cast<int64_t>(kBob.size()), state.entries[1].offset);
  EXPECT_EQ(1u, state.entries[1].attempts);
}

// The host compacts LOCAL.NET between runs: each message keeps its state
// where it moved, and none passes to another that comes to stand at its
// old offset.
TEST_F(Queue, StateFollowsItsMessageWhenTheHostCompactsLocalNet) {
  const std::string alice = MailPacket(std::string("ALICE\0hi", 8));
  const std::string carol = MailPacket(std::string("CAROL\0x", 7));
  const std::string alice2 = MailPacket(std::string("ALICE\0again", 11));
  Profile("ALICE=ok\r\nBOB=fails\r\nCAROL=fails\r\n");
  WriteFile("NET/LOCAL.NET", alice + kBob + carol);
  (void)Quorp({"-q", "--retry=1h"});
  const std::string carol_at = std::to_string(alice.size() + kBob.size());
  ASSERT_EQ(0, Netpkt({"hold", "NET/LOCAL.NET", carol_at}).status);
  ASSERT_EQ(2u, Notices().size());
  // The host drops ALICE's handled message and appends another.
  WriteFile("NET/LOCAL.NET", kBob + carol + alice2);
  ClearRecords();
  EXPECT_EQ("", Quorp({"-q", "--retry=1h"}).out);
  EXPECT_EQ(0u, Runs("fails"));  // BOB waits, CAROL is held
  EXPECT_EQ(1u, Runs("ok"));
  EXPECT_EQ(2u, Notices().size());  // no first notice again
  const packet::QueueState state = State();
  ASSERT_EQ(2u, state.entries.size());
  EXPECT_EQ(0, state.entries[0].offset);
  EXPECT_EQ(static_cast<int64_t>(alice.size()), state.entries[0].first_offset);
  EXPECT_EQ(1u, state.entries[0].attempts);
  EXPECT_EQ(static_cast<int64_t>(kBob.size()), state.entries[1].offset);
  EXPECT_EQ(packet::kEntryHeld, state.entries[1].flags & packet::kEntryHeld);
  // Moved again, once more: runs without --retry and netpkt find it too.
  WriteFile("NET/LOCAL.NET", carol + Marked(alice2, 0));
  EXPECT_EQ("", Quorp({"-q"}).out);
  EXPECT_EQ(0u, Runs("fails"));
  EXPECT_NE(std::string::npos, Netpkt({"list", "NET/LOCAL.NET"})
                                   .out.find("\"CAROL\" [1 attempt, "
                                             "held;"));
  const RunResult release = Netpkt({"release", "NET/LOCAL.NET", "0"});
  EXPECT_EQ(0, release.status) << release.err;
  (void)Quorp({"-q", "--retry=1h"});
  EXPECT_EQ(1u, Runs("fails"));
}

// quorp is killed while a handler runs (the handler plays the operator,
// so the signal comes exactly then), after two other messages failed and
// got their notices: what the run learnt of them is in the journal, so the
// next run repeats neither notice, and netpkt reads the journal too.
TEST_F(Queue, ARunKilledAfterItsNoticesRepeatsNone) {
  const std::string bob2 = MailPacket(std::string("BOB\0again", 9));
  const std::string carol = MailPacket(std::string("CAROL\0x", 7));
  Handler("killer",
          "if [ ! -e killed ]; then\n"
          "  touch killed; kill -KILL $PPID; exit 0\n"
          "fi");
  Profile("BOB=fails\r\nCAROL=killer\r\n");
  const std::string local = kBob + bob2 + carol;
  WriteFile("NET/LOCAL.NET", local);
  RunResult run = Quorp({"-q", "--retry=1h"});
  ASSERT_EQ(128 + 9, run.status) << run.out;
  ASSERT_EQ(2u, Notices().size());
  ASSERT_TRUE(Exists("NET/QUORPQ.JNL"));
  EXPECT_FALSE(Exists("NET/QUORPQ.DAT"));  // only the end would write it
  // A reader applies the journal without the lock and changes nothing.
  const RunResult list = Netpkt({"list", "--pending", "NET/LOCAL.NET"});
  EXPECT_EQ(2, std::count(list.out.begin(), list.out.end(), '[')) << list.out;
  EXPECT_NE(std::string::npos, list.out.find("[1 attempt, next try after"))
      << list.out;
  EXPECT_TRUE(Exists("NET/QUORPQ.JNL"));

  ClearRecords();
  run = Quorp({"-q", "--retry=1h"});
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_EQ("", run.out);
  EXPECT_EQ(0u, Runs("fails"));  // both wait, as the journal says
  EXPECT_EQ(1u, Runs("killer"));
  EXPECT_EQ(2u, Notices().size());
  EXPECT_EQ(Marked(local, kBob.size() + bob2.size()),
            ReadFile("NET/LOCAL.NET"));
  EXPECT_FALSE(Exists("NET/QUORPQ.JNL"));  // taken into the state
  const packet::QueueState state = State();
  ASSERT_EQ(2u, state.entries.size());
  EXPECT_EQ(1u, state.entries[1].attempts);
}

// A journal is taken into the queue only when no one else may change it:
// another user's could hold all mail. One that holds BOB's message is
// taken from this user and set aside from another, and BOB's mail is then
// dispatched.
TEST_F(Queue, AJournalOthersMayChangeIsSetAside) {
  if (!testing_support::RunningAsRoot()) {
    GTEST_SKIP() << "only root can give the journal to another user";
  }
  WriteFile("NET/LOCAL.NET", kBob);
  ASSERT_EQ(0, Netpkt({"hold", "NET/LOCAL.NET", "0"}).status);
  const packet::queue_entry_rec held = State().entries.at(0);
  ASSERT_EQ(0, Netpkt({"release", "NET/LOCAL.NET", "0"}).status);
  const packet::queue_journal_rec record =
      packet::JournalRecord(packet::kJournalPut, State().generation, held);
  const std::string journal(reinterpret_cast<const char*>(&record),
                            sizeof record);
  const std::string released = ReadFile("NET/QUORPQ.DAT").value_or("");
  struct Case {
    int owner;
    mode_t mode;
    std::string warning;  // empty: the journal is taken
  };
  const Case kCases[] = {
      {0, 0600, ""},
      {4242, 0600,
       "Warning: the queue journal NET\\QUORPQ.JNL is owned by user 4242; set "
       "aside as NET\\QUORPQ.BAD, going on without it.\n"},
      {0, 0666,
       "Warning: the queue journal NET\\QUORPQ.JNL is writable by every user; "
       "set aside as NET\\QUORPQ.BAD, going on without it.\n"},
  };
  for (const Case& c : kCases) {
    WriteFile("NET/LOCAL.NET", kBob);
    (void)unlink(Path("NET/QUORPQ.BAD").c_str());
    WriteFile("NET/QUORPQ.DAT", released);
    WriteFile("NET/QUORPQ.JNL", journal);
    ASSERT_EQ(0, chown(Path("NET/QUORPQ.JNL").c_str(),
                       static_cast<uid_t>(c.owner), static_cast<gid_t>(-1)));
    ASSERT_EQ(0, chmod(Path("NET/QUORPQ.JNL").c_str(), c.mode));
    const RunResult check = Quorp({"--check"});
    EXPECT_EQ(c.warning.empty(),
              check.out.find("warning: queue journal") == std::string::npos)
        << check.out;
    const RunResult run = Quorp({"-q", "--retry=5m"});
    EXPECT_EQ(0, run.status) << c.owner;
    if (c.warning.empty()) {
      EXPECT_EQ("", run.out) << c.owner;
      EXPECT_EQ(kBob, ReadFile("NET/LOCAL.NET")) << c.owner;  // held
      continue;
    }
    EXPECT_EQ(c.warning, run.out.substr(0, c.warning.size())) << run.out;
    EXPECT_EQ(journal, ReadFile("NET/QUORPQ.BAD")) << c.owner;
    EXPECT_EQ(1u, Notices().size()) << c.owner;  // BOB's handler ran
    (void)unlink(Path("NET/PQRPTMP.NET").c_str());
  }
}

// The state file cannot be written at the run's end (a file-size limit
// lets the journal's record and the notice through, not the state): the
// quiet line's promise holds all the same, as the journal keeps it.
TEST_F(Queue, ATryPromisedBeforeTheStateCouldNotBeSavedIsKept) {
  WriteFile("NET/LOCAL.NET", kBob);
  RunOptions options;
  options.args = {"-q", "--retry=1h"};
  options.file_size_limit = 120;
  RunResult run = RunWithHandlers(options);
  EXPECT_NE(std::string::npos,
            run.out.find("Error: fails for \"BOB\" ended with status 3 "
                         "(attempt 1, next try after "))
      << run.out;
  EXPECT_NE(std::string::npos,
            run.out.find("ERROR: Can't write to NET\\QUORPQ.NEW: File too "
                         "large.\n"))
      << run.out;
  ASSERT_FALSE(Exists("NET/QUORPQ.DAT"));
  run = Quorp({"-q", "--retry=1h"});
  EXPECT_EQ("", run.out);
  EXPECT_EQ(1u, Runs("fails"));
  EXPECT_EQ(1u, Notices().size());
  ASSERT_EQ(1u, State().entries.size());
  EXPECT_EQ(1u, State().entries[0].attempts);
}

// The journal cannot be written (a directory stands at its name, and no
// name is free to set it aside): the quiet line says what went wrong but
// promises no next try, as nothing keeps it.
TEST_F(Queue, AnAttemptThatCannotBeKeptPromisesNoNextTry) {
  WriteFile("NET/LOCAL.NET", kBob);
  MakeDir("NET/QUORPQ.JNL/x");
  WriteFile("NET/QUORPQ.BAD", "");
  for (int i = 1; i < 100; ++i) {
    char name[32];
    (void)std::snprintf(name, sizeof name, "NET/QUORPQ.B%02d", i);
    WriteFile(name, "");
  }
  const RunResult run = Quorp({"-q", "--retry=5m"});
  EXPECT_EQ(
      "Warning: the queue journal NET\\QUORPQ.JNL is not a regular file; "
      "going on without it.\n"
      "ERROR: Can't write to NET\\QUORPQ.JNL: File exists.\n"
      "Error: fails for \"BOB\" ended with status 3; mend the handler or its "
      "entry in [quorp] of TELV.INI.\n",
      run.out);
  EXPECT_EQ(1u, Notices().size());
}

// The handler can tell a message handed out again: its identity is the
// same at every attempt, also after the host compacts LOCAL.NET, and
// another for an equal message at another place; the attempt counts.
TEST_F(Queue, EachMessageKeepsItsIdentityFromAttemptToAttempt) {
  const std::string alice = MailPacket(std::string("ALICE\0hi", 8));
  Handler("fails",
          "printf '%s %s\\n' \"$QUORP_MESSAGE_ID\" \"$QUORP_ATTEMPT\" "
          ">> ids; exit 3\n");
  WriteFile("NET/LOCAL.NET", alice + kBob + kBob);
  const std::string first = packet::MessageIdOf(
      packet::Fnv1a64Of(kBob), static_cast<int64_t>(alice.size()));
  const std::string second =
      packet::MessageIdOf(packet::Fnv1a64Of(kBob),
                          static_cast<int64_t>(alice.size() + kBob.size()));
  EXPECT_EQ(std::string::npos, first.find_first_not_of("0123456789abcdef-"));
  (void)Quorp({"-q", "--retry=5m"});
  Age(300);
  // The host drops ALICE's handled message: both move up.
  WriteFile("NET/LOCAL.NET", kBob + kBob);
  (void)Quorp({"-q", "--retry=5m"});
  EXPECT_EQ(first + " 1\n" + second + " 1\n" + first + " 2\n" + second + " 2\n",
            ReadFile("ids"));
  EXPECT_NE(first, second);
}

// The count of attempts stops at its largest, as the state keeps it: the
// attempt after it is not told to the handler, nor logged, as attempt 0.
TEST_F(Queue, TheAttemptAfterTheLargestCountIsNotToldAsNone) {
  const std::string alice = MailPacket(std::string("ALICE\0hi", 8));
  Handler("counts",
          "printf '%s\\n' \"$QUORP_ATTEMPT\" > '" + Path("attempt") + "'\n");
  Profile("ALICE=counts\r\n");
  WriteFile("NET/LOCAL.NET", alice);
  packet::QueueState state;
  state.generation = 1;
  packet::queue_entry_rec e{};
  e.digest = packet::Fnv1a64Of(alice);
  e.attempts = std::numeric_limits<uint32_t>::max();
  e.first_attempt = e.last_attempt = platform::RealTimeNow().seconds - 60;
  state.entries.push_back(e);
  WriteFile("NET/QUORPQ.DAT", packet::EncodeQueueState(state));
  ASSERT_EQ(0, Quorp({"-q", "--retry=5m", LogOption()}).status);
  EXPECT_EQ("4294967295\n", ReadFile("attempt").value_or(""));
  EXPECT_EQ(4294967295u, Log().at(0)["attempts"].get<uint64_t>());
}

TEST_F(Queue, QuietLinesStandAlone) {
  if (UnderValgrind()) {
    GTEST_SKIP() << "under valgrind a handler that cannot start exits 127";
  }
  Profile("ALICE=./nosuch\r\n");
  WriteFile("NET/LOCAL.NET", MailPacket(std::string("ALICE\0x", 7)) +
                                 MailPacket(std::string("DAVE\0x", 6)));
  const RunResult run = Quorp({"-q", "--retry=5m"});
  const size_t second = run.out.find('\n') + 1;
  EXPECT_EQ(0u, run.out.find("Error: can't start ./nosuch for \"ALICE\": "
                             "No such file or directory (attempt 1, next try "
                             "after "))
      << run.out;
  EXPECT_NE(std::string::npos,
            run.out.find("); mend its entry in [quorp] of TELV.INI.\n"))
      << run.out;
  EXPECT_EQ(second, run.out.find("Error: [quorp] in TELV.INI has no entry for "
                                 "\"DAVE\" (attempt 1, next try after ",
                                 second))
      << run.out;
  EXPECT_NE(std::string::npos,
            run.out.find("); add one that names its handler.\n", second))
      << run.out;
  EXPECT_EQ(2, std::count(run.out.begin(), run.out.end(), '\n'));
  // Without --retry each line stands alone as well.
  EXPECT_EQ(
      "Error: can't start ./nosuch for \"ALICE\": No such file or directory; "
      "mend its entry in [quorp] of TELV.INI.\n"
      "Error: [quorp] in TELV.INI has no entry for \"DAVE\"; add one that "
      "names its handler.\n",
      Quorp({"-q"}).out);
  // Without -q the messages keep their wording.
  Age(3600);
  EXPECT_EQ(Start() + kMailLine + Invoking("ALICE", "./nosuch") +
                "Can't invoke ./nosuch\n" + kMailLine + NotFound("DAVE"),
            Quorp({"--retry=5m"}).out);
}

TEST_F(Queue, CheckShowsAttemptsDueTimesAndHolds) {
  const std::string alice = MailPacket(std::string("ALICE\0hi", 8));
  WriteFile("NET/LOCAL.NET", kBob + alice);
  (void)Quorp({"-q", "--retry=1h"});
  // Rewriting the profile makes BOB's message due. ALICE's was delivered by the run above, so
  // LOCAL.NET is written again to have it pending for the hold.
  Profile("ALICE=ok\r\nBOB=fails\r\n");
  WriteFile("NET/LOCAL.NET", kBob + alice);
  (void)Netpkt({"hold", "NET/LOCAL.NET", std::to_string(kBob.size())});
  const std::string before = ReadFile("NET/QUORPQ.DAT").value_or("");
  RunOptions options;
  options.args = {"--check"};
  const RunResult check = RunWithHandlers(options);
  EXPECT_NE(
      std::string::npos,
      check.out.find("queue: NET\\QUORPQ.DAT (NET/QUORPQ.DAT): 2 entries\n"))
      << check.out;
  EXPECT_NE(std::string::npos,
            check.out.find("\"BOB\" -> fails: found " + Path("bin/fails") +
                           "; 1 attempt, due at 20"))
      << check.out;
  EXPECT_NE(std::string::npos, check.out.find("; 0 attempts, held\n"))
      << check.out;
  // --check reports on the queue without writing to it: the state is the same byte for byte.
  EXPECT_EQ(before, ReadFile("NET/QUORPQ.DAT"));
}

// Mail of each outcome, after one run: BOB's handler fails, TEMP's asks for
// a later try, DAVE has no entry, ALICE's is handled.
const std::string kTemp = MailPacket(std::string("TEMP\0x", 6));
const std::string kDave = MailPacket(std::string("DAVE\0hi", 7));
const std::string kAlice = MailPacket(std::string("ALICE\0hi", 8));

std::string At(size_t offset) { return std::to_string(offset); }

TEST_F(Queue, ListPendingAndHeldShowEachMessagesLastAttempt) {
  WriteFile("NET/LOCAL.NET", kBob + kTemp + kDave + kAlice + Other());
  (void)Quorp({"-q", "--retry=5m"});
  const size_t dave = kBob.size() + kTemp.size();
  ASSERT_EQ(0, Netpkt({"hold", "NET/LOCAL.NET", At(dave)}).status);
  const packet::QueueState state = State();
  ASSERT_EQ(3u, state.entries.size());
  // Each from its own entry: the two tries need not fall in one second.
  const auto next_try = [&](size_t i) {
    return "next try after " +
           platform::LocalIsoTimeAt(state.entries[i].next_due) + "; last: ";
  };
  const std::string bob =
      " [1 attempt, " + next_try(0) + "the handler ended with status 3]\n";
  const std::string temp = " [1 attempt, " + next_try(1) +
                           "the handler asked for a later try (status 75)]\n";
  const std::string held = " [1 attempt, held; last: no handler ran]\n";

  const std::string pending =
      Netpkt({"list", "--pending", "NET/LOCAL.NET"}).out;
  std::vector<std::string> rows;
  std::istringstream lines(pending);
  for (std::string line; std::getline(lines, line);) {
    rows.push_back(line + "\n");
  }
  ASSERT_EQ(4u, rows.size()) << pending;  // the heading, BOB, TEMP, DAVE
  EXPECT_TRUE(rows[1].ends_with("pending \"BOB\"" + bob)) << rows[1];
  EXPECT_TRUE(rows[2].ends_with("pending \"TEMP\"" + temp)) << rows[2];
  EXPECT_TRUE(rows[3].ends_with("pending \"DAVE\"" + held)) << rows[3];
  EXPECT_EQ(rows[0] + rows[3], Netpkt({"list", "--held", "NET/LOCAL.NET"}).out);
  EXPECT_EQ(pending,
            Netpkt({"list", "--held", "--pending", "NET/LOCAL.NET"}).out);

  const nlohmann::json json = nlohmann::json::parse(
      Netpkt({"list", "--json", "--pending", "NET/LOCAL.NET"}).out);
  ASSERT_EQ(3u, json.size());
  struct Row {
    const char* outcome;
    nlohmann::json status;
    const char* reason;
    bool held;
  };
  const Row kRows[] = {
      {"failed", 3, "the handler ended with status 3", false},
      {"deferred", 75, "the handler asked for a later try (status 75)", false},
      {"not_run", nullptr, "no handler ran", true},
  };
  for (size_t i = 0; i < 3; ++i) {
    const nlohmann::json& o = json[i];
    const packet::queue_entry_rec& e = state.entries[i];
    EXPECT_EQ(e.offset, o["offset"]) << i;
    EXPECT_EQ(1, o["attempts"]) << i;
    EXPECT_EQ(kRows[i].outcome, o["outcome"]) << i;
    EXPECT_EQ(kRows[i].status, o["status"]) << i;
    EXPECT_EQ(kRows[i].reason, o["reason"]) << i;
    EXPECT_EQ(kRows[i].held, o["held"]) << i;
    EXPECT_EQ(false, o["due"]) << i;
    EXPECT_EQ(false, o["given_up"]) << i;
    EXPECT_EQ(platform::LocalIsoTimeAt(e.first_attempt), o["first_attempt"]);
    EXPECT_EQ(kRows[i].held
                  ? nlohmann::json(nullptr)
                  : nlohmann::json(platform::LocalIsoTimeAt(e.next_due)),
              o["next_due"])
        << i;
  }

  Age(300);  // BOB and TEMP are due now, DAVE still held
  const std::string due = Netpkt({"list", "--pending", "NET/LOCAL.NET"}).out;
  EXPECT_NE(std::string::npos,
            due.find("\"BOB\" [1 attempt, due now; last: the handler ended"))
      << due;
  const nlohmann::json after = nlohmann::json::parse(
      Netpkt({"list", "--json", "--pending", "NET/LOCAL.NET"}).out);
  EXPECT_EQ(true, after[0]["due"]);
  EXPECT_EQ(false, after[2]["due"]);
}

// What the queue does not know shows as null: mail never tried has no
// entry, and a message held before its first try has no outcome yet.
TEST_F(Queue, ListJsonGivesNullForWhatTheQueueDoesNotKnow) {
  Profile("GHOST=no-such-handler\r\nALICE=ok\r\nBOB=fails\r\n");
  const std::string ghost = MailPacket(std::string("GHOST\0x", 7));
  WriteFile("NET/LOCAL.NET", ghost);
  (void)Quorp({"-q", "--retry=5m"});
  WriteFile("NET/LOCAL.NET", ghost + kBob + kAlice);
  const std::string alice = std::to_string(ghost.size() + kBob.size());
  ASSERT_EQ(0, Netpkt({"hold", "NET/LOCAL.NET", alice}).status);

  const nlohmann::json json = nlohmann::json::parse(
      Netpkt({"list", "--json", "--pending", "NET/LOCAL.NET"}).out);
  ASSERT_EQ(3u, json.size()) << json;
  EXPECT_EQ("failed", json[0]["outcome"]);
  EXPECT_EQ(UnderValgrind() ? "the handler ended with status 127"
                            : "the handler could not be started",
            json[0]["reason"]);
  for (const size_t i : {size_t{1}, size_t{2}}) {
    EXPECT_EQ(0, json[i]["attempts"]) << i;
    for (const char* key : {"first_attempt", "last_attempt", "next_due",
                            "outcome", "status", "reason"}) {
      EXPECT_TRUE(json[i][key].is_null()) << i << " " << key;
    }
  }
  EXPECT_EQ(true, json[1]["due"]);  // BOB, never tried
  EXPECT_EQ(true, json[2]["held"]);
}

// A listing only reads: over a state it cannot trust it shows the mail
// without the queue, says why, and leaves the file for the next run.
TEST_F(Queue, ListOverADamagedStateShowsNoQueueAndLeavesIt) {
  WriteFile("NET/LOCAL.NET", kBob);
  WriteFile("NET/QUORPQ.DAT", "damaged");
  const RunResult r = Netpkt({"list", "--pending", "NET/LOCAL.NET"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(
      "netpkt: NET/QUORPQ.DAT is damaged: cut short; shown without the "
      "queue\n",
      r.err);
  EXPECT_TRUE(r.out.ends_with(" pending \"BOB\"\n")) << r.out;
  EXPECT_EQ("damaged", ReadFile("NET/QUORPQ.DAT"));
  EXPECT_FALSE(Exists("NET/QUORPQ.BAD"));
}

// The age of the oldest pending message, in the two largest units that
// tell it; mail that no run has tried yet has none.
TEST_F(Queue, StatusTellsTheOldestAgeInItsLargestUnits) {
  WriteFile("NET/LOCAL.NET", kBob);
  const auto oldest = [&] {
    const std::string out = Netpkt({"status", "NET/LOCAL.NET"}).out;
    const size_t at = out.find('\n') + 1;
    return out.substr(at, out.find('\n', at) - at);
  };
  EXPECT_EQ("oldest pending: none tried yet", oldest());
  (void)Quorp({"-q", "--retry=5m"});
  const std::string tried =
      ", first tried at " +
      platform::LocalIsoTimeAt(State().entries.at(0).first_attempt);
  const std::string fresh = oldest();
  EXPECT_TRUE(fresh.starts_with("oldest pending: ") &&
              fresh.ends_with("s" + tried) && fresh.size() <= 19 + tried.size())
      << fresh;
  struct Step {
    int64_t seconds;  // the clock moved on by
    const char* age;
  };
  for (const Step& step :
       {Step{2 * 3600 + 5 * 60, "2h 05m"}, Step{3 * 86400, "3d 02h"}}) {
    Age(step.seconds);
    const std::string first =
        ", first tried at " +
        platform::LocalIsoTimeAt(State().entries.at(0).first_attempt);
    EXPECT_EQ(std::string("oldest pending: ") + step.age + first, oldest());
  }
}

// A dead-letter file that cannot be made (the user may not write in the
// network directory): nothing is dropped, and the message stays pending.
TEST_F(Queue, DropWhereTheDeadLetterFileCannotBeMadeLeavesTheMessage) {
  WriteFile("NET/LOCAL.NET", kBob);
  RunOptions options;
  const std::optional<std::string> netpkt =
      testing_support::CopyForUnprivilegedUser(NETPKT_BIN, dir(), "netpkt",
                                               options);
  if (!netpkt) {
    return;
  }
  ASSERT_EQ(
      0, chown(Path("NET/LOCAL.NET").c_str(), static_cast<uid_t>(options.uid),
               static_cast<gid_t>(options.gid)));
  ASSERT_EQ(0, chmod(Path("NET").c_str(), 0755));
  options.args = {"drop", "NET/LOCAL.NET", "0"};
  const RunResult r = testing_support::RunProgram(*netpkt, options);
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("netpkt: cannot append to NET/QRPDEAD.NET: Permission denied\n",
            r.err);
  EXPECT_EQ(kBob, ReadFile("NET/LOCAL.NET"));
  EXPECT_FALSE(Exists("NET/QRPDEAD.NET"));
}

// A damaged state that cannot be set aside (every name for it is taken):
// a hold would lose what it holds, so netpkt changes nothing.
TEST_F(Queue, HoldOverADamagedStateThatCannotBeSetAsideChangesNothing) {
  WriteFile("NET/LOCAL.NET", kBob);
  WriteFile("NET/QUORPQ.DAT", "damaged");
  WriteFile("NET/QUORPQ.BAD", "");
  for (int i = 1; i < 100; ++i) {
    WriteFile(
        "NET/QUORPQ.B" + std::string(i < 10 ? "0" : "") + std::to_string(i),
        "");
  }
  const RunResult r = Netpkt({"hold", "NET/LOCAL.NET", "0"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      "netpkt: NET/QUORPQ.DAT is damaged: cut short and cannot be set "
      "aside; nothing was changed\n",
      r.err);
  EXPECT_EQ("damaged", ReadFile("NET/QUORPQ.DAT"));
  EXPECT_EQ(kBob, ReadFile("NET/LOCAL.NET"));
}

// A network directory the user may search but not read: its lock (on the
// directory itself) cannot be taken, so no command that changes the
// network goes on, and each says why.
TEST_F(Queue, CommandsWithoutTheNetworksLockChangeNothing) {
  WriteFile("NET/LOCAL.NET", kBob);
  RunOptions options;
  const std::optional<std::string> netpkt =
      testing_support::CopyForUnprivilegedUser(NETPKT_BIN, dir(), "netpkt",
                                               options);
  if (!netpkt) {
    return;
  }
  ASSERT_EQ(0, chmod(Path("NET").c_str(), 0711));
  for (const char* command : {"hold", "release", "drop", "requeue"}) {
    options.args = {command, "NET/LOCAL.NET", "0"};
    const RunResult r = testing_support::RunProgram(*netpkt, options);
    EXPECT_EQ(1, r.status) << command;
    EXPECT_EQ(
        "netpkt: cannot lock the network directory NET/: Permission "
        "denied\n",
        r.err)
        << command;
  }
  ASSERT_EQ(0, chmod(Path("NET").c_str(), 0755));
  EXPECT_EQ(kBob, ReadFile("NET/LOCAL.NET"));
  EXPECT_FALSE(Exists("NET/QUORPQ.DAT"));
  EXPECT_FALSE(Exists("NET/QRPDEAD.NET"));
}

TEST_F(Queue, HoldReleaseAndDropTakeSeveralOffsetsAndRefuseThemAll) {
  const std::string local = kBob + kAlice + kTemp + Other();
  WriteFile("NET/LOCAL.NET", local);
  const std::string alice = At(kBob.size());
  const std::string temp = At(kBob.size() + kAlice.size());
  const std::string other = At(local.size() - Other().size());
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const Case kRefused[] = {
      {{"hold", "NET/LOCAL.NET", "0", "5"}, 1, "no packet starts at offset 5"},
      {{"hold", "NET/LOCAL.NET", "0", alice, "0"},
       2,
       "OFFSET 0 is given twice"},
      {{"drop", "NET/LOCAL.NET", "0", other}, 1, "is not pending mail"},
      {{"release", "NET/LOCAL.NET", "0"}, 1, "is neither held nor waiting"},
      {{"release", "--held", "NET/LOCAL.NET", "0"}, 2, "no OFFSET"},
      {{"drop", "NET/LOCAL.NET"}, 2, "missing OFFSET"},
  };
  for (const Case& c : kRefused) {
    const RunResult r = Netpkt(c.args);
    EXPECT_EQ(c.status, r.status) << c.args[0] << ": " << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
  }
  EXPECT_FALSE(Exists("NET/QUORPQ.DAT"));
  EXPECT_FALSE(Exists("NET/QRPDEAD.NET"));
  EXPECT_EQ(local, ReadFile("NET/LOCAL.NET"));

  RunResult r = Netpkt({"hold", "NET/LOCAL.NET", alice, "0"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("held offset " + alice +
                " of NET/LOCAL.NET: the mail for \"ALICE\" from 1@2 is passed "
                "over by every run until 'netpkt release'\n"
                "held offset 0 of NET/LOCAL.NET: the mail for \"BOB\" from 1@2 "
                "is passed over by every run until 'netpkt release'\n",
            r.out);
  ASSERT_EQ(2u, State().entries.size());
  const std::string held = ReadFile("NET/QUORPQ.DAT").value_or("");
  // TEMP's mail is unknown to the queue: neither of the two is released.
  EXPECT_EQ(1, Netpkt({"release", "NET/LOCAL.NET", "0", temp}).status);
  EXPECT_EQ(held, ReadFile("NET/QUORPQ.DAT"));

  platform::DirectoryLock lock;  // as a run holds it
  ASSERT_EQ(platform::LockResult::kLocked, lock.TryLock(Path("NET")));
  EXPECT_EQ(75, Netpkt({"release", "--held", "NET/LOCAL.NET"}).status);
  EXPECT_EQ(75, Netpkt({"drop", "NET/LOCAL.NET", "0", temp}).status);
  lock.Unlock();
  EXPECT_EQ(held, ReadFile("NET/QUORPQ.DAT"));

  r = Netpkt({"release", "--held", "NET/LOCAL.NET"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(
      "released offset 0 of NET/LOCAL.NET: the mail for \"BOB\" from "
      "1@2 (held, 0 attempts) is due at the next run\n"
      "released offset " +
          alice +
          " of NET/LOCAL.NET: the mail for \"ALICE\" from 1@2 (held, 0 "
          "attempts) is due at the next run\n",
      r.out);
  EXPECT_TRUE(State().entries.empty());
  EXPECT_EQ("no mail of NET/LOCAL.NET is held\n",
            Netpkt({"release", "--held", "NET/LOCAL.NET"}).out);

  r = Netpkt({"drop", "NET/LOCAL.NET", temp, "0"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(kTemp + kBob, ReadFile("NET/QRPDEAD.NET"));  // in the order given
  EXPECT_EQ(Marked(Marked(local, kBob.size() + kAlice.size()), 0),
            ReadFile("NET/LOCAL.NET"));
}

TEST_F(Queue, StatusCountsPendingMailByTurnAgeAndRecipient) {
  WriteFile("NET/LOCAL.NET", Other());
  EXPECT_EQ(
      "NET/LOCAL.NET: 0 pending: 0 due now, 0 waiting, 0 held\n"
      "last run: none recorded\n",
      Netpkt({"status", "NET/LOCAL.NET"}).out);
  nlohmann::json json =
      nlohmann::json::parse(Netpkt({"status", "--json", "NET/LOCAL.NET"}).out);
  for (const char* key :
       {"pending", "due", "waiting", "held", "oldest_age_seconds"}) {
    EXPECT_EQ(0, json[key]) << key;
  }
  EXPECT_EQ(nlohmann::json::array(), json["recipients"]);
  EXPECT_TRUE(json["last_run"].is_null());

  // BOB's first failure, 1000 seconds before the run that tries it again
  // with the others; then another message for BOB, not tried yet.
  WriteFile("NET/LOCAL.NET", kBob);
  (void)Quorp({"-q", "--retry=5m"});
  Age(1000);
  WriteFile("NET/LOCAL.NET", kBob + kTemp + kDave + kAlice);
  (void)Quorp({"-q", "--retry=5m"});
  ASSERT_EQ(2u, Runs("fails"));
  const std::string again = MailPacket(std::string("BOB\0again", 9));
  WriteFile("NET/LOCAL.NET", ReadFile("NET/LOCAL.NET").value_or("") + again);
  ASSERT_EQ(
      0,
      Netpkt({"hold", "NET/LOCAL.NET", At(kBob.size() + kTemp.size())}).status);
  Age(100);
  const int64_t first = State().entries.at(0).first_attempt;
  const packet::LastRun run = State().last_run;  // the second run's
  ASSERT_GT(run.ended, 0);

  const RunResult text = Netpkt({"status", "NET/LOCAL.NET"});
  ASSERT_EQ(0, text.status) << text.err;
  std::vector<std::string> lines;
  std::istringstream in(text.out);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  ASSERT_EQ(7u, lines.size()) << text.out;
  EXPECT_EQ("NET/LOCAL.NET: 4 pending: 1 due now, 2 waiting, 1 held", lines[0]);
  // The ages run on with the clock while the test runs: 1100 seconds and
  // 100 seconds, and a few more.
  EXPECT_TRUE(lines[1].starts_with("oldest pending: 18m ") &&
              lines[1].ends_with("s, first tried at " +
                                 platform::LocalIsoTimeAt(first)))
      << lines[1];
  EXPECT_EQ(
      "RECIPIENT              PENDING      DUE  WAITING     HELD   OLDEST",
      lines[2]);
  const std::string kRows[] = {
      "\"BOB\"                        2        1        1        0  18m ",
      "\"DAVE\"                       1        0        0        1   1m ",
      "\"TEMP\"                       1        0        1        0   1m ",
  };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(lines[3 + i].starts_with(kRows[i])) << lines[3 + i];
  }
  EXPECT_TRUE(lines[6].starts_with("last run: ended at " +
                                   platform::LocalIsoTimeAt(run.ended) +
                                   " with exit status 0 after "))
      << lines[6];

  json =
      nlohmann::json::parse(Netpkt({"status", "--json", "NET/LOCAL.NET"}).out);
  EXPECT_EQ("NET/LOCAL.NET", json["file"]);
  EXPECT_EQ(4, json["pending"]);
  EXPECT_EQ(1, json["due"]);
  EXPECT_EQ(2, json["waiting"]);
  EXPECT_EQ(1, json["held"]);
  EXPECT_EQ(platform::LocalIsoTimeAt(first), json["oldest_first_attempt"]);
  auto aged = [](nlohmann::json& counts, int64_t seconds) {
    const int64_t age = counts["oldest_age_seconds"].get<int64_t>();
    counts.erase("oldest_age_seconds");
    return age >= seconds && age < seconds + 60;
  };
  EXPECT_TRUE(aged(json, 1100)) << json;
  ASSERT_EQ(3u, json["recipients"].size());
  EXPECT_TRUE(aged(json["recipients"][0], 1100)) << json;
  EXPECT_TRUE(aged(json["recipients"][1], 100)) << json;
  EXPECT_TRUE(aged(json["recipients"][2], 100)) << json;
  EXPECT_EQ(
      nlohmann::json::parse(
          R"([{"recipient":"BOB","pending":2,"due":1,"waiting":1,"held":0},
                    {"recipient":"DAVE","pending":1,"due":0,"waiting":0,"held":1},
                    {"recipient":"TEMP","pending":1,"due":0,"waiting":1,"held":0}])"),
      json["recipients"]);
  EXPECT_EQ((nlohmann::json{{"ended", platform::LocalIsoTimeAt(run.ended)},
                            {"status", 0},
                            {"millis", run.millis}}),
            json["last_run"]);

  // A state file that cannot be trusted is told of, left as it is, and not
  // used: every message counts as due.
  WriteFile("NET/QUORPQ.DAT", "not a state file");
  const RunResult refused = Netpkt({"status", "NET/LOCAL.NET"});
  EXPECT_EQ(0u, refused.out.find(
                    "NET/LOCAL.NET: 4 pending: 4 due now, 0 waiting, 0 held\n"))
      << refused.out;
  EXPECT_NE(std::string::npos, refused.err.find("shown without the queue"))
      << refused.err;
  EXPECT_EQ("not a state file", ReadFile("NET/QUORPQ.DAT"));
}

}  // namespace
}  // namespace e2e
