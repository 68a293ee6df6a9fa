// End-to-end test of quorp with handlers that edit TELV.INI while the scan
// runs: each edit counts from the next packet on, also when quorp had the
// profile's section from its copy of an unchanged file until then.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace e2e
