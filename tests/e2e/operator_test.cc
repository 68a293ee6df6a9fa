// End-to-end tests of quorp as a sysop runs it unattended: the command
// line, the quiet mode for cron, the delivery log, and the profile entries
// that must not pick a program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/quorp_host.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::MailPacket;
using testing_support::RunOptions;
using testing_support::RunResult;

class Operator : public QuorpHost {
 protected:
  void SetUp() override {
    QuorpHost::SetUp();
    WriteScript("bin/ok", "exit 0");
    WriteScript("bin/fails", "exit 3");
    WriteFile("TELV.INI",
              "[quorp]\r\nALICE=ok\r\nBOB=fails\r\nnews-robot=ok\r\n"
              "LONG=" +
                  std::string(200, 'x') + "\r\n");
  }

  RunResult RunQuorp(std::vector<std::string> args) {
    RunOptions options;
    options.args = std::move(args);
    return RunWithHandlers(options);
  }
};

TEST_F(Operator, BadOptionsAreRefusedBeforeAnyFileIsTouched) {
  MakeDir("empty");
  const std::vector<std::vector<std::string>> kCases = {
      {"-x"},        {"--bogus"},
      {"-"},         {"-q", ".0", "--what"},
      {"-t", "abc"}, {"--timeout=0"},
      {"-t"},        {"--log="},
      {"-t", "-1"},  {"--timeout=99999999999"},
      {"-j", "0"},   {"--jobs=65"},
      {"-j", "2x"},  {"-j"},
  };
  for (const auto& args : kCases) {
    RunOptions options;
    options.args = args;
    options.cwd = Path("empty");
    const RunResult run = Run(options);
    const std::string shown = testing::PrintToString(args);
    EXPECT_EQ(2, run.status) << shown;
    EXPECT_EQ("", run.out) << shown;
    EXPECT_NE(std::string::npos, run.err.find("--help")) << shown << run.err;
    EXPECT_TRUE(fs::is_empty(Path("empty"))) << shown;
  }
  // The message names the option it did not know.
  RunOptions options;
  options.args = {"--bogus"};
  options.cwd = Path("empty");
  EXPECT_NE(std::string::npos, Run(options).err.find("'--bogus'"));
}

// A long option is taken by its whole name only: an abbreviation that
// getopt_long would take is an unknown option, named as it was given.
TEST_F(Operator, LongOptionsAreTakenByTheirWholeNameOnly) {
  MakeDir("empty");
  const char* const kAbbreviated[] = {"--qui", "--time=5", "--vers"};
  for (const char* arg : kAbbreviated) {
    RunOptions options;
    options.args = {arg};
    options.cwd = Path("empty");
    const RunResult run = Run(options);
    const std::string name =
        std::string(arg).substr(0, std::string(arg).find('='));
    EXPECT_EQ(2, run.status) << arg;
    EXPECT_EQ("", run.out) << arg;
    EXPECT_NE(std::string::npos, run.err.find("quorp: unknown option '" + name))
        << arg << run.err;
    EXPECT_TRUE(fs::is_empty(Path("empty"))) << arg;
  }
}

// An option whose value is missing or empty is named as such, not as an
// option quorp would not know.
TEST_F(Operator, OptionWithoutItsValueIsNamed) {
  const std::vector<std::vector<std::string>> kCases = {
      {"--log="}, {"--log", ""}, {"--log"}, {"-q", "--only"}, {"--metrics="}};
  for (const auto& args : kCases) {
    RunOptions options;
    options.args = args;
    const RunResult run = Run(options);
    const std::string option = args.back().empty() ? "--log" : args.back();
    EXPECT_EQ(2, run.status) << testing::PrintToString(args);
    EXPECT_EQ("quorp: option '" + option.substr(0, option.find('=')) +
                  "' needs a value\n"
                  "Try 'quorp --help' for more information.\n",
              run.err)
        << testing::PrintToString(args);
  }
}

// A value quorp cannot take is refused with what the option takes, before
// anything is looked at or written.
TEST_F(Operator, OptionWithABadValueSaysWhatItTakes) {
  MakeDir("empty");
  struct Case {
    const char* arg;
    const char* takes;
  };
  const Case kCases[] = {
      {"--retry=5",
       "--retry takes FIRST or FIRST:MAX, durations such as 5m, 4h or 2d "
       "with MAX not below FIRST, not '5'"},
      {"--give-up=soon",
       "--give-up takes a duration such as 12h or 5d, not 'soon'"},
      {"--only=1x", "--only takes the offset of a packet, not '1x'"},
  };
  for (const Case& c : kCases) {
    RunOptions options;
    options.args = {c.arg};
    options.cwd = Path("empty");
    const RunResult run = Run(options);
    EXPECT_EQ(2, run.status) << c.arg;
    EXPECT_EQ("", run.out) << c.arg;
    EXPECT_EQ(std::string("quorp: ") + c.takes +
                  "\nTry 'quorp --help' for more information.\n",
              run.err);
    EXPECT_TRUE(fs::is_empty(Path("empty"))) << c.arg;
  }
}

// --help and --version answer on standard output; when it cannot take the
// answer (a full device), quorp says so and fails.
TEST_F(Operator, AnswerThatCannotBeWrittenFails) {
  for (const char* option : {"--help", "-h", "--version", "-V"}) {
    RunOptions options;
    options.args = {"-c", "exec \"$0\" \"$1\" >/dev/full", QUORP_BIN, option};
    const RunResult run = testing_support::RunProgram("/bin/sh", options);
    EXPECT_EQ(1, run.status) << option;
    EXPECT_EQ(
        "quorp: cannot write to standard output: No space left on "
        "device\n",
        run.err)
        << option;
  }
}

TEST_F(Operator, QuietRunPrintsNothingWhenAllGoesWell) {
  const std::string local = MailPacket(std::string("ALICE\0hi", 8));
  WriteFile("NET/LOCAL.NET", local);
  const RunResult run = RunQuorp({"-q"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("", run.out);
  EXPECT_EQ(Marked(local, 0), ReadFile("NET/LOCAL.NET"));

  // Nothing to do at all: still silent.
  WriteFile("NET/LOCAL.NET", "");
  EXPECT_EQ("", RunQuorp({"--quiet", ".0"}).out);
}

TEST_F(Operator, QuietRunGivesEachTroubleOneLine) {
  // DAVE's first entry is the one that counts: a second one is never read.
  Profile("ALICE=ok\r\nBOB=fails\r\nDAVE=\r\nDAVE=ok\r\n");
  WriteFile("NET/LOCAL.NET", MailPacket(std::string("BOB\0x", 5)) +
                                 MailPacket(std::string("CAROL\0x", 7)) +
                                 MailPacket(std::string("DAVE\0x", 6)) +
                                 MailPacket(std::string("ALICE\0x", 7)));
  const RunResult run = RunQuorp({"-q"});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(
      "Error: fails for \"BOB\" ended with status 3; mend the handler or "
      "its entry in [quorp] of TELV.INI.\n"
      "Error: [quorp] in TELV.INI has no entry for \"CAROL\"; add one that "
      "names its handler.\n"
      "Error: the entry for \"DAVE\" in [quorp] of TELV.INI names no "
      "handler; give it one.\n",
      run.out);
  EXPECT_EQ(Ssm("QUORP 1.0: 3 error execing fails for BOB"),
            ReadFile("NET/PQRPTMP.NET"));
}

// No recipient name can reach a program through another entry's line: not
// by naming a part of its key, nor through an entry too long to be read
// whole, whose cut value would be run.
TEST_F(Operator, EntriesThatAreNotTheNamesOwnStartNothing) {
  const std::string local = MailPacket(std::string("news\0x", 6)) +
                            MailPacket(std::string("LONG\0x", 6));
  WriteFile("NET/LOCAL.NET", local);
  const RunResult run = RunQuorp({});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(Start() + kMailLine + "\nError: program for \"news\" not found.\n" +
                kMailLine +
                "\nError: profile entry for \"LONG\" is too long.\n",
            run.out);
  EXPECT_EQ(local, ReadFile("NET/LOCAL.NET"));
  EXPECT_FALSE(Exists("NET/PQRPTMP.NET"));
}

TEST_F(Operator, LogHasOneJsonLinePerDispatchOutcome) {
  std::string local = MailPacket(std::string("ALICE\0x", 7));
  const size_t bob_at = local.size();
  local += MailPacket(std::string("BOB\0x", 5));
  local += MailPacket(std::string("CAROL\x81\x1b\0x", 9));
  local += MailPacket(std::string("LONG\0x", 6));
  const std::string cut = MailPacket(std::string("ALICE\0xyz", 9));
  local += cut.substr(0, cut.size() - 2);  // reaches past the end
  WriteFile("NET/LOCAL.NET", local);
  const RunResult run = RunQuorp({"--log=" + Path("quorp.log"), "-q"});
  ASSERT_EQ(0, run.status) << run.out;

  // Where no handler ran, the log says null, not an empty name or 0.
  struct Want {
    std::string recipient, outcome;
    nlohmann::json handler, status;
  };
  const Want kWant[] = {
      {"ALICE", "handled", "ok", 0},
      {"BOB", "failed", "fails", 3},
      {"CAROL", "no_handler", nullptr, nullptr},
      {"LONG", "no_handler", nullptr, nullptr},
      {"ALICE", "incomplete", nullptr, nullptr},
  };
  std::istringstream lines(ReadFile("quorp.log").value_or(""));
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line) && i < std::size(kWant)) {
    const auto entry = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(entry.is_discarded()) << line;
    const Want& want = kWant[i];
    // The line is plain ASCII: a control byte comes as \u00xx of its value,
    // a byte above 0x7F as its character in code page 437.
    EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) {
      return c >= 0x20 && c <= 0x7E;
    })) << line;
    std::string shown = want.recipient;
    if (i == 2) {
      EXPECT_NE(std::string::npos, line.find(R"("CAROL\u00fc\u001b")"));
      shown = "CAROL\u00fc\x1b";
    }
    EXPECT_EQ(1, entry.value("schema", -1)) << line;
    EXPECT_EQ(shown, entry.value("recipient", "")) << line;
    EXPECT_EQ(want.handler, entry["handler"]) << line;
    EXPECT_EQ(want.outcome, entry.value("outcome", "?")) << line;
    EXPECT_EQ(want.status, entry["status"]) << line;
    // Quiet, what the handler printed is here; where none ran, null.
    EXPECT_EQ(i < 2 ? nlohmann::json("") : nlohmann::json(nullptr),
              entry["output"])
        << line;
    EXPECT_EQ(0, entry.value("network", -1)) << line;
    EXPECT_EQ("1@2", entry.value("from", "")) << line;
    EXPECT_EQ("0@1", entry.value("to", "")) << line;
    EXPECT_GE(entry.value("millis", -1), 0) << line;
    // Local time with its offset: 2026-12-24T07:09:16+00:00.
    EXPECT_EQ(25u, entry.value("time", "").size()) << line;
    if (i == 1) {
      EXPECT_EQ(static_cast<int64_t>(bob_at), entry.value("offset", -1));
    }
    ++i;
  }
  EXPECT_EQ(std::size(kWant), i);
  // Last, the run's summary.
  const auto summary = nlohmann::json::parse(line, nullptr, false);
  ASSERT_FALSE(std::getline(lines, line)) << line;
  EXPECT_EQ(1, summary["summary"]["handled"]) << line;
  EXPECT_EQ(2, summary["summary"]["no_handler"]) << line;
  EXPECT_EQ(0, summary["exit"]) << line;
  EXPECT_TRUE(summary["why"].is_null()) << line;
}

// As a service manager runs it: quiet, standard output carries the log
// lines and nothing else; the run's trouble and the handlers' output go to
// standard error. Not quiet, the lines stand among the messages.
TEST_F(Operator, LogOnStandardOutput) {
  WriteScript("bin/chatty", "echo chatty says hello; exit 0");
  Profile("ALICE=chatty\r\nBOB=fails\r\n");
  const std::string local = MailPacket(std::string("ALICE\0x", 7)) +
                            MailPacket(std::string("BOB\0x", 5));
  WriteFile("NET/LOCAL.NET", local);
  const RunResult quiet = RunQuorp({"-q", "--log=-"});
  ASSERT_EQ(0, quiet.status) << quiet.out << quiet.err;
  std::istringstream lines(quiet.out);
  std::vector<std::string> outcomes;
  for (std::string line; std::getline(lines, line);) {
    const auto entry = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(entry.is_discarded()) << line;
    outcomes.push_back(entry.contains("summary")
                           ? "summary"
                           : entry.value("recipient", "") + " " +
                                 entry.value("outcome", "") + " " +
                                 entry.value("output", ""));
  }
  // Quiet, what a handler prints is captured into its line of the log.
  EXPECT_EQ((std::vector<std::string>{"ALICE handled chatty says hello\n",
                                      "BOB failed ", "summary"}),
            outcomes);
  EXPECT_EQ(
      "Error: fails for \"BOB\" ended with status 3; mend the handler or its "
      "entry in [quorp] of TELV.INI.\n",
      quiet.err);
  EXPECT_FALSE(Exists("-"));
  EXPECT_EQ(Marked(local, 0), ReadFile("NET/LOCAL.NET"));

  WriteFile("NET/LOCAL.NET", local);
  const RunResult loud = RunQuorp({"--log=-"});
  ASSERT_EQ(0, loud.status) << loud.out;
  const size_t first = loud.out.find(Invoking("ALICE", "chatty") +
                                     "chatty says hello\n\n{\"schema\":1,");
  EXPECT_NE(std::string::npos, first) << loud.out;
  EXPECT_NE(std::string::npos, loud.out.find("\"outcome\":\"failed\"", first))
      << loud.out;
}

TEST_F(Operator, LogThatCannotBeWrittenChangesNothingButOneWarning) {
  const std::string local = MailPacket(std::string("ALICE\0x", 7));
  WriteFile("NET/LOCAL.NET", local);
  const RunResult run = RunQuorp({"-q", "--log=" + Path("no/such/dir/log")});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(0u, run.out.find("Warning: can't write the log ")) << run.out;
  EXPECT_EQ(1, std::count(run.out.begin(), run.out.end(), '\n')) << run.out;
  EXPECT_EQ(Marked(local, 0), ReadFile("NET/LOCAL.NET"));
}

// A log write that fails names its own reason (here a file-size limit the
// log is already past), and only once, however many lines were to follow.
TEST_F(Operator, LogWriteFailureNamesItsReason) {
  const std::string local = MailPacket(std::string("ALICE\0x", 7)) +
                            MailPacket(std::string("ALICE\0y", 7));
  WriteFile("NET/LOCAL.NET", local);
  WriteFile("quorp.log", std::string(5000, 'l'));
  RunOptions options;
  options.args = {"-q", "--log", Path("quorp.log")};
  options.file_size_limit = 4096;
  const RunResult run = RunWithHandlers(options);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("Warning: can't write the log " + Path("quorp.log") +
                ": File too large; going on without it.\n",
            run.out);
  EXPECT_EQ(Marked(Marked(local, 0), local.size() / 2),
            ReadFile("NET/LOCAL.NET"));
  EXPECT_EQ(std::string(5000, 'l'), ReadFile("quorp.log"));
}

// Options bundle and take their values in every form getopt_long knows,
// and "--" ends them; the .N operands keep their rule wherever they stand.
TEST_F(Operator, OptionsTakeTheirValuesInEveryForm) {
  SetNetworks({testing_support::NetworkRecord("TESTNET", "NET\\", 7),
               testing_support::NetworkRecord("OTHER", "OTHER\\", 8)});
  MakeDir("OTHER");
  const std::string local = MailPacket(std::string("ALICE\0x", 7));
  const std::vector<std::vector<std::string>> kCases = {
      {"-qt5", "--log", "L"},
      {"-q", "-t", "5", "--log=L"},
      {"--quiet", "--timeout", "5", "--log", "L"},
      {".1", "-qt", "5", "--log=L", "--", ".0"},
  };
  for (const auto& args : kCases) {
    const std::string shown = testing::PrintToString(args);
    WriteFile("NET/LOCAL.NET", local);
    WriteFile("OTHER/LOCAL.NET", local);
    fs::remove(Path("L"));
    const RunResult run = RunQuorp(args);
    EXPECT_EQ(0, run.status) << shown << run.err;
    EXPECT_EQ("", run.out) << shown;
    EXPECT_EQ(Marked(local, 0), ReadFile("NET/LOCAL.NET")) << shown;
    EXPECT_EQ(local, ReadFile("OTHER/LOCAL.NET")) << shown;
    const std::string log = ReadFile("L").value_or("");
    // The dispatch and the run's summary.
    EXPECT_EQ(2, std::count(log.begin(), log.end(), '\n')) << shown;
  }
}

}  // namespace
}  // namespace e2e
