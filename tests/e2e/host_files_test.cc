// End-to-end tests of quorp against host files that others may change or
// that are no files at all: a profile another user owns, files their group
// or every user may write, FIFOs and devices at the names, a lock holder
// that never lets go, and a process that has run out of descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/quorp_host.h"
#include "tests/proc_locks.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::MailPacket;
using testing_support::RunOptions;
using testing_support::RunResult;

// True while some process waits for an flock on the file at `path`.
bool SomeoneWaitsForTheLock(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return false;
  }
  return testing_support::WaitsForAFlock({.inode = st.st_ino});
}

class HostFiles : public QuorpHost {
 protected:
  void SetUp() override {
    QuorpHost::SetUp();
    WriteFile("NET/LOCAL.NET", kBob);
    Profile("BOB=h\r\n");
    Handler("h", "exit 0");
  }

  // A host in the subdirectory "host" with mail for BOB and no profile,
  // so that quorp looks for TELV.INI in the test's directory, its parent.
  void MakeHostBelow() {
    WriteFile("host/CONFIG.DAT", testing_support::ConfigDat("DATA"));
    WriteFile("host/DATA/NETWORKS.DAT",
              testing_support::NetworkRecord("TESTNET", "NET\\", 7));
    WriteFile("host/NET/LOCAL.NET", kBob);
  }

  RunResult RunBelow(std::vector<std::string> args = {}) {
    RunOptions options;
    options.cwd = Path("host");
    options.args = std::move(args);
    return RunWithHandlers(options);
  }

  const std::string kBob = MailPacket(std::string("BOB\0hello", 9));
};

// The profile decides which programs run. Another user's TELV.INI in a
// sticky, world-writable parent directory is refused before any dispatch,
// with a status of its own; so is the parent's file when every user may
// replace it. The same file, owned as it should be, serves.
TEST_F(HostFiles, ForeignProfileInTheParentIsRefused) {
  if (!testing_support::RunningAsRoot()) {
    GTEST_SKIP() << "only root can give the profile to another user";
  }
  const auto other = testing_support::FindUnprivilegedUser();
  ASSERT_TRUE(other) << "no unprivileged user";
  MakeHostBelow();
  Handler("evil", "exit 0");
  const std::string parent = fs::canonical(dir()).string();
  const std::string ini = parent + "/TELV.INI";
  WriteFile("TELV.INI", "[quorp]\r\nBOB=evil\r\n");
  struct Case {
    const char* what;
    int owner;  // -1: root
    mode_t parent_mode;
    std::string why;  // empty: used
  };
  const Case kCases[] = {
      {"another user's, sticky parent", other->uid, 01777,
       "owned by user " + std::to_string(other->uid)},
      {"root's, parent writable by all, not sticky", -1, 0777,
       "its directory " + parent + " is writable by every user and not sticky"},
      {"root's, sticky parent", -1, 01777, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ClearRecords();
    ASSERT_EQ(0, chown(Path("TELV.INI").c_str(),
                       c.owner < 0 ? 0 : static_cast<uid_t>(c.owner),
                       static_cast<gid_t>(-1)));
    ASSERT_EQ(0, chmod(dir().c_str(), c.parent_mode));
    const RunResult run = RunBelow();
    const RunResult check = RunBelow({"--check"});
    ASSERT_EQ(0, chmod(dir().c_str(), 0700));
    if (c.why.empty()) {
      EXPECT_EQ(0, run.status) << run.out;
      EXPECT_EQ(1u, Runs("evil"));
      EXPECT_EQ(0, check.status) << check.out;
      continue;
    }
    EXPECT_EQ(78, run.status);
    EXPECT_EQ(
        kBanner + "Unable to use the profile " + ini + ": " + c.why + ".\n",
        run.out);
    EXPECT_EQ(0u, Runs("evil"));
    EXPECT_EQ(kBob, ReadFile("host/NET/LOCAL.NET"));
    EXPECT_FALSE(Exists("host/TELV.INI"));
    EXPECT_EQ(78, check.status);
    EXPECT_NE(std::string::npos,
              check.out.find("profile: TELV.INI (" + ini + ") not used: " +
                             c.why + "; a run stops with status 78\n"))
        << check.out;
    EXPECT_NE(std::string::npos,
              check.out.find("\"BOB\" -> none: profile not used\n"))
        << check.out;
  }
}

// Whoever may change a directory above the host's may put a host directory
// of their own in its place, and its TELV.INI would choose what quorp runs:
// the profile is refused, before any is made, when another user owns one
// of them or every user may write one that is not sticky; one its group
// may write is used with a warning. --check says the same.
// Another user's link at TELV.INI to a file not there yet: the profile is
// never created through it (its owner would choose the file root writes),
// so no handler runs, and every message stays pending.
TEST_F(HostFiles, ProfileIsNotCreatedThroughAnotherUsersLink) {
  if (!testing_support::RunningAsRoot()) {
    GTEST_SKIP() << "only root can give the link to another user";
  }
  const auto other = testing_support::FindUnprivilegedUser();
  ASSERT_TRUE(other) << "no unprivileged user";
  fs::remove(Path("TELV.INI"));
  fs::create_symlink(Path("chosen"), Path("TELV.INI"));
  ASSERT_EQ(0, lchown(Path("TELV.INI").c_str(), static_cast<uid_t>(other->uid),
                      static_cast<gid_t>(other->gid)));
  RunOptions options;
  options.args = {"-q"};
  const RunResult run = RunWithHandlers(options);
  EXPECT_EQ(0, run.status);
  const std::string refused = "TELVini.Open :Unable to create " +
                              fs::canonical(dir()).string() + "/TELV.INI.\n";
  EXPECT_EQ(0u, run.out.find(refused)) << run.out;
  EXPECT_FALSE(fs::exists(Path("chosen")));
  EXPECT_EQ(0u, Runs("h"));
  EXPECT_EQ(kBob, ReadFile("NET/LOCAL.NET"));
}

TEST_F(HostFiles, DirectoriesAboveTheHostMustBeTrusted) {
  MakeHostBelow();
  WriteFile("host/TELV.INI", "[quorp]\r\nBOB=h\r\n");
  ASSERT_EQ(0, unlink(Path("TELV.INI").c_str()));
  ASSERT_EQ(0, chmod(Path("host").c_str(), 0755));
  const std::string parent = fs::canonical(dir()).string();
  const std::string ini = parent + "/host/TELV.INI";
  struct Case {
    const char* what;
    int owner;  // -1: as the test's
    mode_t mode;
    std::string why;  // of a refusal, or of a warning when `used`
    bool used;
  };
  const bool root = testing_support::RunningAsRoot();
  std::vector<Case> cases = {
      {"writable by every user, not sticky", -1, 0777,
       "its directory " + parent + " is writable by every user and not sticky",
       false},
      {"writable by its group", -1, 0775,
       "its directory " + parent + " is writable by its group and not sticky",
       true},
      {"sticky", -1, 01777, "", true},
  };
  if (root) {
    cases.push_back({"another user's", 4242, 0755,
                     "its directory " + parent + " is owned by user 4242",
                     false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearRecords();
    WriteFile("host/NET/LOCAL.NET", kBob);
    if (c.owner >= 0) {
      ASSERT_EQ(0, chown(dir().c_str(), static_cast<uid_t>(c.owner),
                         static_cast<gid_t>(-1)));
    }
    ASSERT_EQ(0, chmod(dir().c_str(), c.mode));
    const RunResult run = RunBelow();
    const RunResult check = RunBelow({"--check"});
    // Without the profile no run may make one either.
    ASSERT_EQ(0, rename(Path("host/TELV.INI").c_str(), Path("ini").c_str()));
    const RunResult fresh = RunBelow();
    const RunResult fresh_check = RunBelow({"--check"});
    const bool made = Exists("host/TELV.INI");
    ASSERT_EQ(0, rename(Path("ini").c_str(), Path("host/TELV.INI").c_str()));
    ASSERT_EQ(0, chmod(dir().c_str(), 0700));
    if (c.owner >= 0) {
      ASSERT_EQ(0, chown(dir().c_str(), 0, static_cast<gid_t>(-1)));
    }
    if (c.used) {
      EXPECT_EQ(0, run.status) << run.out;
      EXPECT_EQ(1u, Runs("h"));
      EXPECT_EQ(0, check.status) << check.out;
      const std::string warning =
          c.why.empty()
              ? std::string()
              : "Warning: " + ini + " may be written by other users: " + c.why +
                    ".\n";
      EXPECT_EQ(kBanner + warning,
                run.out.substr(0, (kBanner + warning).size()));
      if (!c.why.empty()) {
        char mode[8];
        (void)std::snprintf(mode, sizeof mode, "%04o", c.mode);
        EXPECT_NE(
            std::string::npos,
            check.out.find("warning: directory " + parent + " (" + parent +
                           ") may be written by other users: writable by "
                           "its group and not sticky (mode " +
                           mode + ")\n"))
            << check.out;
      }
      continue;
    }
    const std::string refused =
        kBanner + "Unable to use the profile " + ini + ": " + c.why + ".\n";
    EXPECT_EQ(78, run.status);
    EXPECT_EQ(refused, run.out);
    EXPECT_EQ(0u, Runs("h"));
    EXPECT_EQ(kBob, ReadFile("host/NET/LOCAL.NET"));
    EXPECT_EQ(78, check.status);
    EXPECT_NE(std::string::npos,
              check.out.find("profile: TELV.INI (" + ini + ") not used: " +
                             c.why + "; a run stops with status 78\n"))
        << check.out;
    EXPECT_EQ(78, fresh.status);
    EXPECT_EQ(refused, fresh.out);
    EXPECT_FALSE(made);
    EXPECT_EQ(78, fresh_check.status);
    EXPECT_NE(
        std::string::npos,
        fresh_check.out.find("profile: TELV.INI none, and none is made: " +
                             c.why + "; a run stops with status 78\n"))
        << fresh_check.out;
  }
}

// The files a run makes take no write permission for others from any
// umask: TELV.INI and the log are written by their owner alone, and the
// files of the network directory keep what LOCAL.NET may be read by. Under
// umask 000 quorp made a profile every user could edit and then refused
// it; under 002 it warned of its own profile at every run.
TEST_F(HostFiles, CreatedFilesAreWritableByNoOneElseWhateverTheUmask) {
  Handler("h", "stat -c %a NET/QUORP.NET > \"$r/mode\"; exit 1");
  const auto mode_of = [&](const char* rel) {
    struct stat st {};
    return stat(Path(rel).c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  for (const mode_t mask : {000u, 002u, 022u}) {
    for (const mode_t local : {0600u, 0644u}) {
      SCOPED_TRACE(testing::Message()
                   << "umask " << std::oct << mask << ", LOCAL.NET " << local);
      ClearRecords();
      for (const char* rel :
           {"TELV.INI", "LOG", "NET/PQRPTMP.NET", "NET/QUORPQ.DAT"}) {
        (void)unlink(Path(rel).c_str());
      }
      WriteFile("NET/LOCAL.NET", kBob);
      ASSERT_EQ(0, chmod(Path("NET/LOCAL.NET").c_str(), local));
      char umask_text[8];
      (void)std::snprintf(umask_text, sizeof umask_text, "%03o", mask);
      RunOptions options;
      options.args = {
          "-c",
          std::string("umask ") + umask_text + " && exec \"$0\" \"$@\"",
          QUORP_BIN,
          "-q",
          "--log=LOG",
          "--retry=5m"};
      options.env = {{"TELV_NET", std::nullopt},
                     {"PATH", Path("bin") + ":/usr/bin:/bin"}};
      // The first run makes TELV.INI, without the entry; the second one
      // uses it and makes the rest.
      const RunResult made = testing_support::RunProgram("/bin/sh", options);
      EXPECT_EQ(0, made.status) << made.out << made.err;
      EXPECT_EQ(std::string::npos, made.out.find("Warning")) << made.out;
      EXPECT_EQ(0644u & ~mask, mode_of("TELV.INI"));
      std::ofstream(Path("TELV.INI"), std::ios::app) << "BOB=h\r\n";
      const RunResult run = testing_support::RunProgram("/bin/sh", options);
      EXPECT_EQ(0, run.status) << run.out;
      EXPECT_EQ(std::string::npos, run.out.find("Warning")) << run.out;
      EXPECT_EQ(std::string::npos, run.out.find("Unable")) << run.out;
      EXPECT_EQ(1u, Runs("h"));
      const mode_t network = local & 0644u & ~mask;
      char extract[8];
      (void)std::snprintf(extract, sizeof extract, "%o\n", network);
      EXPECT_EQ(extract, ReadFile("rec/h/mode"));
      EXPECT_EQ(network, mode_of("NET/PQRPTMP.NET"));
      EXPECT_EQ(network, mode_of("NET/QUORPQ.DAT"));
      EXPECT_EQ(0644u & ~mask, mode_of("LOG"));
      EXPECT_EQ(0644u & ~mask, mode_of("TELV.INI"));
    }
  }
}

// Files that others may write are used, with a warning line each, quiet or
// not: their group may change the profile, every user CONFIG.DAT, and so
// on. --check says the same.
TEST_F(HostFiles, FilesOthersMayWriteAreUsedWithAWarning) {
  ASSERT_EQ(0, chmod(Path("TELV.INI").c_str(), 0664));
  ASSERT_EQ(0, chmod(Path("CONFIG.DAT").c_str(), 0666));
  ASSERT_EQ(0, chmod(Path("DATA/NETWORKS.DAT").c_str(), 0664));
  const std::string ini = fs::canonical(dir()).string() + "/TELV.INI";
  const std::string warnings =
      "Warning: " + ini +
      " may be written by other users: writable by its group.\n"
      "Warning: CONFIG.DAT may be written by other users: writable by every "
      "user.\n"
      "Warning: DATA/NETWORKS.DAT may be written by other users: writable by "
      "its group.\n";
  const RunResult run = RunWithHandlers();
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(kBanner + warnings +
                "Processing file NET\\LOCAL.NET for TESTNET...\n" + kMailLine +
                Invoking("BOB", "h"),
            run.out);
  EXPECT_EQ(Marked(kBob, 0), ReadFile("NET/LOCAL.NET"));

  WriteFile("NET/LOCAL.NET", kBob);
  RunOptions quiet;
  quiet.args = {"-q"};
  const RunResult quiet_run = RunWithHandlers(quiet);
  EXPECT_EQ(0, quiet_run.status);
  EXPECT_EQ(warnings, quiet_run.out);

  RunOptions check;
  check.args = {"--check"};
  const RunResult checked = RunWithHandlers(check);
  EXPECT_EQ(0, checked.status) << checked.out;
  for (const std::string& line : std::vector<std::string>{
           "Warning: CONFIG.DAT may be written by other users: writable by "
           "every "
           "user.\n",
           "Warning: DATA/NETWORKS.DAT may be written by other users: writable "
           "by its group.\n",
           "warning: profile " + ini + " (" + ini +
               ") may be written by other users: writable by its group (mode "
               "0664)\n"}) {
    EXPECT_NE(std::string::npos, checked.out.find(line)) << checked.out;
  }
}

// A FIFO at a host file's name used to make the open wait for ever, and a
// TELV.INI that is a link to /dev/zero to be read for ever. Each is refused
// at once with the message LOCAL.NET gets, and the run goes on as far as
// it can without that file.
TEST_F(HostFiles, HostFilesThatAreNoRegularFilesEndNoRun) {
  const std::string ini = fs::canonical(dir()).string() + "/TELV.INI";
  const std::string dispatched =
      "Processing file NET\\LOCAL.NET for TESTNET...\n" + kMailLine +
      Invoking("BOB", "h");
  const std::string no_config =
      "Unable to open CONFIG.DAT: not a regular file.  Assuming data dir is "
      "'./data'\n";
  struct Case {
    const char* file;
    bool fifo;  // else a link to /dev/zero
    int status;
    std::string out;  // after the banner
  };
  const Case kCases[] = {
      {"TELV.INI", true, 78,
       "Unable to use the profile " + ini + ": not a regular file.\n"},
      {"TELV.INI", false, 78,
       "Unable to use the profile " + ini + ": not a regular file.\n"},
      {"CONFIG.DAT", true, 0, no_config + dispatched},
      {"CONFIG.DAT", false, 0, no_config + dispatched},
      {"DATA/NETWORKS.DAT", true, 1,
       "Unable to open DATA/NETWORKS.DAT: not a regular file.\n"
       "Unable to open LOCAL.NET.\n"},
      {"DATA/NETWORKS.DAT", false, 1,
       "Unable to open DATA/NETWORKS.DAT: not a regular file.\n"
       "Unable to open LOCAL.NET.\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.file) + (c.fifo ? " FIFO" : " /dev/zero"));
    const std::string saved = ReadFile(c.file).value_or("");
    fs::remove(Path(c.file));
    if (c.fifo) {
      ASSERT_EQ(0, mkfifo(Path(c.file).c_str(), 0600));
    } else {
      fs::create_symlink("/dev/zero", Path(c.file));
    }
    WriteFile("NET/LOCAL.NET", kBob);
    RunOptions options;
    options.timeout_seconds = 10;  // today's hang would last for ever
    const RunResult run = RunWithHandlers(options);
    EXPECT_EQ(c.status, run.status);
    EXPECT_EQ(kBanner + c.out, run.out);
    EXPECT_EQ(c.status == 0 ? Marked(kBob, 0) : kBob,
              ReadFile("NET/LOCAL.NET"));
    // --check opens each file as a run does.
    options.args = {"--check"};
    const RunResult check = RunWithHandlers(options);
    EXPECT_EQ(c.status, check.status) << check.out;
    EXPECT_NE(std::string::npos, check.out.find("not a regular file"))
        << check.out;
    fs::remove(Path(c.file));
    WriteFile(c.file, saved);
  }
}

// Nobody who holds a lock quorp waits for can keep it from stopping: a
// SIGTERM ends the wait for the profile's lock (to append [quorp]) or for
// the notice file's (held by an add) within a second, and nothing is
// written. The message stays pending.
TEST_F(HostFiles, StopSignalEndsAWaitForALock) {
  struct Case {
    const char* file;  // the one whose lock another program holds
    std::string profile;
    const char* handler;
  };
  const Case kCases[] = {
      {"TELV.INI", "[other]\r\nBOB=h\r\n", "exit 0"},
      {"NET/PQRPTMP.NET", "[quorp]\r\nBOB=h\r\n", "exit 3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    WriteFile("TELV.INI", c.profile);
    WriteFile("NET/PQRPTMP.NET", "");
    WriteFile("NET/LOCAL.NET", kBob);
    Handler("h", c.handler);
    const int fd = open(Path(c.file).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, flock(fd, LOCK_EX));
    RunOptions options;
    options.timeout_seconds = 10;
    const std::string locked = Path(c.file);
    options.sigterm_when = [&] { return SomeoneWaitsForTheLock(locked); };
    const RunResult run = RunWithHandlers(options);
    close(fd);
    EXPECT_EQ(143, run.status) << run.out;
    EXPECT_GE(run.millis_after_sigterm, 0) << "quorp never waited";
    EXPECT_LT(run.millis_after_sigterm, 1000);
    EXPECT_EQ(c.profile, ReadFile("TELV.INI"));
    EXPECT_EQ("", ReadFile("NET/PQRPTMP.NET"));
    EXPECT_EQ(kBob, ReadFile("NET/LOCAL.NET"));
  }
}

// Out of descriptors, every file that could not be opened is reported
// with the system's reason: none of them is said to be missing, and no
// profile is made in place of the one that is there.
TEST_F(HostFiles, DescriptorsRunningOutAreReportedAsSuch) {
  if (UnderValgrind()) {
    GTEST_SKIP() << "valgrind needs descriptors of its own";
  }
  // The fewest descriptors with which this build's quorp starts at all: a
  // static one needs none beyond the standard streams, one linked with
  // shared libraries (the sanitizer builds) needs one for its loader.
  RunOptions options;
  options.args = {"--version"};
  for (options.open_files_limit = 3;
       options.open_files_limit < 16 && Run(options).status != 0;
       ++options.open_files_limit) {
  }
  if (options.open_files_limit == 16) {
    GTEST_SKIP() << "quorp does not start with few descriptors here";
  }
  options.args = {};
  const std::string ini = fs::canonical(dir()).string() + "/TELV.INI";
  const std::string profile = *ReadFile("TELV.INI");
  const RunResult run = RunWithHandlers(options);
  EXPECT_EQ(1, run.status);
  if (options.open_files_limit == 3) {  // the standard streams alone
    EXPECT_EQ(kBanner + "TELVini.Open :Unable to open " + ini +
                  ": Too many open files.\n"
                  "Unable to open CONFIG.DAT: Too many open files.  Assuming "
                  "data dir is './data'\n"
                  "Unable to open DATA/NETWORKS.DAT: Too many open files.\n"
                  "Unable to open LOCAL.NET: Too many open files.\n",
              run.out);
  }
  EXPECT_NE(std::string::npos, run.out.find(": Too many open files.\n"))
      << run.out;
  EXPECT_EQ(std::string::npos, run.out.find("not found")) << run.out;
  EXPECT_EQ(profile, ReadFile("TELV.INI"));
  EXPECT_EQ(kBob, ReadFile("NET/LOCAL.NET"));
}

}  // namespace
}  // namespace e2e
