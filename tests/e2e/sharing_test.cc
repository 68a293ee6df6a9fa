// End-to-end tests of quorp in a network directory it shares: a second run
// while the first is busy, another program appending beside its notices,
// links, FIFOs and directories that another user put at its file names, and
// handlers that replace LOCAL.NET under the scan.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ios>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/quorp_host.h"
#include "tests/host_snapshot.h"
#include "tests/proc_locks.h"
#include "tests/unprivileged.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::MailPacket;
using testing_support::Packet;
using testing_support::RunOptions;
using testing_support::RunResult;

// How long a test waits for a handler to get somewhere, and how long a
// blocked handler waits to be let go before it gives up by itself.
constexpr auto kDeadline = std::chrono::seconds(30);
constexpr int kHandlerWaitTicks = 600;  // of 0.05 s: the same 30 s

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

void Touch(const std::string& path) { std::ofstream(path).put('\n'); }

// Each entry below `dir`: its kind, and its bytes or a link's target.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  return testing_support::SnapshotTree(dir, testing_support::Stamps::kNo);
}

// A run of quorp on a thread of its own. Whatever way the test ends, the
// release file is made (so a handler waiting for it goes on) and the run
// is waited for: no process outlives the test.
class BackgroundRun {
 public:
  BackgroundRun(std::function<RunResult()> run, std::string release)
      : release_(std::move(release)),
        thread_([this, run = std::move(run)] { result_ = run(); }) {}
  ~BackgroundRun() { Finish(); }
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  // Makes the release file and waits for the run to end.
  const RunResult& Finish() {
    if (thread_.joinable()) {
      Touch(release_);
      thread_.join();
    }
    return result_;
  }

 private:
  std::string release_;
  RunResult result_;
  std::thread thread_;  // last: it starts once the members above exist
};

class Sharing : public QuorpHost {
 protected:
  void SetUp() override {
    QuorpHost::SetUp();
    Profile("BOB=h\r\nALICE=h2\r\nCAROL=h3\r\n");
  }

  // What handler `name` was given: "" when it never ran, and when it ran
  // more than once, the count, so that no test mistakes it for a packet.
  std::string Given(const std::string& name) const {
    const size_t runs = Runs(name);
    if (runs == 1) {
      return ReadFile("rec/" + name + "/extract").value_or("");
    }
    return runs == 0 ? "" : std::to_string(runs) + " runs";
  }

  // A shell loop that waits for `file` to appear, for at most 30 s.
  static std::string WaitInShell(const std::string& file) {
    return "i=0; while [ ! -e " + file + " ] && [ $i -lt " +
           std::to_string(kHandlerWaitTicks) +
           " ]; do sleep 0.05; i=$((i+1)); done";
  }
};

// A cron run starts while a slow handler of the last run still works. It
// leaves at once, touching nothing (the extract of the busy run least of
// all), also after LOCAL.NET was replaced by another file, and the busy run
// hands every message to its own recipient's handler, once.
TEST_F(Sharing, SecondRunOnABusyNetworkLeavesAtOnceAndTouchesNothing) {
  const std::string bob = MailPacket("BOB\nfor bob");
  const std::string alice = MailPacket("ALICE\nfor alice");
  const std::string carol = MailPacket("CAROL\nfor carol");
  const std::string local_net = bob + alice + Other() + carol;
  WriteFile("NET/LOCAL.NET", local_net);
  Handler("h", "touch rec/started\n" + WaitInShell("rec/go"));
  Handler("h2", "exit 0");
  Handler("h3", "exit 0");

  BackgroundRun first([this] { return RunWithHandlers(); }, Path("rec/go"));
  ASSERT_TRUE(WaitForFile(Path("rec/started")));

  struct Case {
    const char* what;
    bool replace_local_net;  // with a file of the same bytes
  };
  const Case kCases[] = {{"LOCAL.NET as it was", false},
                         {"LOCAL.NET replaced", true}};
  for (const Case& c : kCases) {
    if (c.replace_local_net) {
      fs::rename(Path("NET/LOCAL.NET"), Path("rec/LOCAL.OLD"));
      WriteFile("NET/LOCAL.NET", local_net);
    }
    const auto before = Snapshot(Path("NET"));
    RunOptions second;
    // Waiting for the lock would outlast this, and the run be killed.
    second.timeout_seconds = 10;
    const RunResult run = RunWithHandlers(second);
    EXPECT_EQ(75, run.status) << c.what;
    EXPECT_EQ(kBanner + "NET\\LOCAL.NET is being processed by another run.\n",
              run.out)
        << c.what;
    EXPECT_EQ(before, Snapshot(Path("NET"))) << c.what;
    EXPECT_EQ(bob, ReadFile("NET/QUORP.NET")) << c.what;
    if (c.replace_local_net) {
      fs::rename(Path("rec/LOCAL.OLD"), Path("NET/LOCAL.NET"));
    }
  }

  const RunResult& run = first.Finish();
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(Start() + kMailLine + Invoking("BOB", "h") + kMailLine +
                Invoking("ALICE", "h2") + kOtherLine + kMailLine +
                Invoking("CAROL", "h3"),
            run.out);
  EXPECT_EQ(bob, Given("h"));
  EXPECT_EQ(alice, Given("h2"));
  EXPECT_EQ(carol, Given("h3"));
  const size_t at_carol = bob.size() + alice.size() + Other().size();
  EXPECT_EQ(Marked(Marked(Marked(local_net, 0), bob.size()), at_carol),
            ReadFile("NET/LOCAL.NET"));
  EXPECT_FALSE(Exists("NET/PQRPTMP.NET"));
  EXPECT_FALSE(Exists("NET/QUORP.NET"));
}

// Another program appending `packet` to a file, as a host program does:
// one write on a descriptor opened with O_APPEND, again and again, on a
// thread of its own, until it is stopped.
class Appender {
 public:
  Appender(const std::string& path, std::string packet)
      : fd_(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                 0666)),
        packet_(std::move(packet)),
        thread_([this] { Loop(); }) {}
  ~Appender() { (void)Stop(); }
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

  // Stops it, and returns how many packets went out whole; -1 when a write
  // failed or came back short.
  int Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
      close(fd_);
    }
    return written_;
  }

 private:
  void Loop() {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      if (write(fd_, packet_.data(), packet_.size()) !=
          static_cast<ssize_t>(packet_.size())) {
        written_ = -1;
        return;
      }
      ++written_;
      // Often enough to meet each notice, seldom enough to keep it small.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }

  int fd_;
  std::string packet_;
  std::atomic<bool> stop_ = false;
  int written_ = 0;     // read once the thread has ended
  std::thread thread_;  // last: it starts once the members above exist
};

// A host program appends its own packets to PQRPTMP.NET for the whole of a
// run in which every handler fails. Afterwards the file is a row of whole
// packets: each notice once, and every packet the other program wrote.
TEST_F(Sharing, NoticesAndAnotherAppenderNeverOverwriteEachOther) {
  constexpr int kMessages = 100;
  std::string local_net;
  for (int i = 0; i < kMessages; ++i) {
    local_net += MailPacket("BOB\nmessage " + std::to_string(i));
  }
  WriteFile("NET/LOCAL.NET", local_net);
  Handler("h", "exit 3");
  // Not one a notice could be taken for: another kind, another size.
  const std::string appended = Other(std::string(40, 'o'));

  Appender appender(Path("NET/PQRPTMP.NET"), appended);
  const RunResult run = RunWithHandlers();
  const int appended_written = appender.Stop();
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(local_net, ReadFile("NET/LOCAL.NET"));
  ASSERT_GT(appended_written, 0);

  const std::string notice = Ssm("QUORP 1.0: 3 error execing h for BOB");
  const std::string notices = ReadFile("NET/PQRPTMP.NET").value_or("");
  int notices_found = 0;
  int appended_found = 0;
  size_t offset = 0;
  while (offset + kHeaderSize <= notices.size()) {
    net_header_rec nhr;
    std::memcpy(&nhr, notices.data() + offset, kHeaderSize);
    const uint64_t size = PacketSize(nhr);
    ASSERT_LE(offset + size, notices.size()) << "cut short at " << offset;
    const std::string packet = notices.substr(offset, size);
    if (packet == notice) {
      ++notices_found;
    } else if (packet == appended) {
      ++appended_found;
    } else {
      ADD_FAILURE() << "a damaged packet at offset " << offset;
    }
    offset += size;
  }
  EXPECT_EQ(notices.size(), offset);
  EXPECT_EQ(kMessages, notices_found);
  EXPECT_EQ(appended_written, appended_found);
}

// netpkt add writes a large packet in pieces under a lock on the packet
// file. A notice that comes meanwhile waits for the lock, and goes behind
// the whole packet rather than into it.
TEST_F(Sharing, NoticeWaitsForAnAddThatHoldsTheNoticeFile) {
  WriteFile("NET/LOCAL.NET", MailPacket("BOB\nhello"));
  Handler("h", "exit 3");
  const std::string added = Other(std::string(64, 'a'));
  const int fd = open(Path("NET/PQRPTMP.NET").c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, flock(fd, LOCK_EX));
  struct stat st;
  ASSERT_EQ(0, fstat(fd, &st));
  std::atomic<bool> waited = false;
  std::atomic<bool> written = false;
  std::thread adder([&] {
    waited = testing_support::WaitUntilWaitingForAFlock({.inode = st.st_ino});
    // The packet in two writes, as a large add makes it.
    const size_t rest = added.size() - kHeaderSize;
    written = write(fd, added.data(), kHeaderSize) ==
                  static_cast<ssize_t>(kHeaderSize) &&
              write(fd, added.data() + kHeaderSize, rest) ==
                  static_cast<ssize_t>(rest);
    close(fd);  // lets the lock go
  });
  const RunResult run = RunWithHandlers();
  adder.join();
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_TRUE(waited) << "quorp never waited for the lock";
  ASSERT_TRUE(written) << "the other program's packet was not written";
  EXPECT_EQ(added + Ssm("QUORP 1.0: 3 error execing h for BOB"),
            ReadFile("NET/PQRPTMP.NET"));
}

// An add that made PQRPTMP.NET and then took its packet back removes the
// file it made. A notice that waited for the lock meanwhile must not go
// into the removed file, where nobody would ever read it: it goes into the
// file that then stands at the name.
TEST_F(Sharing, NoticeThatWaitedForAnAddWhichRemovedTheFileIsNotLost) {
  WriteFile("NET/LOCAL.NET", MailPacket("BOB\nhello"));
  Handler("h", "exit 3");
  const int fd = open(Path("NET/PQRPTMP.NET").c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, flock(fd, LOCK_EX));
  struct stat st;
  ASSERT_EQ(0, fstat(fd, &st));
  std::atomic<bool> waited = false;
  std::thread adder([&] {
    waited = testing_support::WaitUntilWaitingForAFlock({.inode = st.st_ino});
    // The add gives up and removes the file it made, then the lock goes.
    (void)unlink(Path("NET/PQRPTMP.NET").c_str());
    close(fd);
  });
  const RunResult run = RunWithHandlers();
  adder.join();
  EXPECT_EQ(0, run.status) << run.out;
  EXPECT_EQ(Start() + kMailLine + Invoking("BOB", "h"), run.out);
  EXPECT_TRUE(waited) << "quorp never waited for the lock";
  EXPECT_EQ(Ssm("QUORP 1.0: 3 error execing h for BOB"),
            ReadFile("NET/PQRPTMP.NET"));
}

// quorp run by root in a network directory that another user owns: what
// that user put at the file names must neither be read, nor written, nor
// hang the run. A link made by root is followed.
TEST_F(Sharing, FilesAnotherUserPutAtTheNamesAreRefused) {
  if (!testing_support::RunningAsRoot()) {
    GTEST_SKIP() << "only root's runs can be misled this way";
  }
  const auto user = testing_support::FindUnprivilegedUser();
  ASSERT_TRUE(user) << "no unprivileged user";
  const std::string local_net = MailPacket("BOB\n");
  const std::string other_net = MailPacket("BOB\nanother network's mail");
  const std::string failed = Ssm("QUORP 1.0: 3 error execing h for BOB");
  // The file outside: a whole packet, behind which a notice may land.
  const std::string keep = Other("keep");
  const std::string dispatched = Start() + kMailLine + Invoking("BOB", "h");

  // Makes a symbolic link `rel` to `target`, owned by the user.
  const auto users_link = [&](const std::string& rel,
                              const std::string& target) {
    fs::create_symlink(target, Path(rel));
    ASSERT_EQ(0, lchown(Path(rel).c_str(), static_cast<uid_t>(user->uid),
                        static_cast<gid_t>(user->gid)));
  };
  const auto fifo = [this](const std::string& rel) {
    ASSERT_EQ(0, mkfifo(Path(rel).c_str(), 0666));
  };
  struct Case {
    const char* what;
    std::function<void()> setup;  // after LOCAL.NET with mail for BOB
    int handler_status;
    int exit_status;
    std::string shown;
    std::string received;      // by the handler
    std::string victim;        // the file outside, after the run
    std::string other;         // the other network's LOCAL.NET, after the run
    bool fifo_reader = false;  // a reader waits on the FIFO at PQRPTMP.NET
  };
  const std::string link = ": a symbolic link that is not to be trusted.\n";
  const std::string irregular = ": not a regular file.\n";
  const std::string no_notice =
      dispatched + "ERROR: Can't write to NET\\PQRPTMP.NET";
  const std::string no_local = kBanner + "Unable to open NET\\LOCAL.NET";
  const auto replace_local_net = [&](const std::function<void()>& make) {
    return [&, make] {
      fs::remove(Path("NET/LOCAL.NET"));
      make();
    };
  };
  const Case kCases[] = {
      {"user's link at PQRPTMP.NET to a file outside",
       [&] { users_link("NET/PQRPTMP.NET", Path("victim")); }, 3, 0,
       no_notice + link, local_net, keep, other_net},
      {"user's link at PQRPTMP.NET to no file",
       [&] { users_link("NET/PQRPTMP.NET", Path("created")); }, 3, 0,
       no_notice + link, local_net, keep, other_net},
      {"user's second name of a file outside at PQRPTMP.NET",
       [&] { fs::create_hard_link(Path("victim"), Path("NET/PQRPTMP.NET")); },
       3, 0, no_notice + ": a file with more than one name.\n", local_net, keep,
       other_net},
      {"root's link at PQRPTMP.NET",
       [&] { fs::create_symlink(Path("victim"), Path("NET/PQRPTMP.NET")); }, 3,
       0, dispatched, local_net, keep + failed, other_net},
      {"user's link at LOCAL.NET to another network's", replace_local_net([&] {
         users_link("NET/LOCAL.NET", Path("OTHER/LOCAL.NET"));
       }),
       0, 1, no_local + link, "", keep, other_net},
      {"root's link at LOCAL.NET to a file elsewhere", replace_local_net([&] {
         fs::create_symlink(Path("OTHER/LOCAL.NET"), Path("NET/LOCAL.NET"));
       }),
       0, 0, dispatched, other_net, keep, Marked(other_net, 0)},
      {"root's link at LOCAL.NET to a device", replace_local_net([&] {
         fs::create_symlink("/dev/zero", Path("NET/LOCAL.NET"));
       }),
       0, 1, no_local + irregular, "", keep, other_net},
      {"FIFO at LOCAL.NET", replace_local_net([&] { fifo("NET/LOCAL.NET"); }),
       0, 1, no_local + irregular, "", keep, other_net},
      {"directory at LOCAL.NET",
       replace_local_net([&] { MakeDir("NET/LOCAL.NET"); }), 0, 1,
       no_local + irregular, "", keep, other_net},
      {"FIFO at PQRPTMP.NET", [&] { fifo("NET/PQRPTMP.NET"); }, 3, 0,
       no_notice + irregular, local_net, keep, other_net},
      {"FIFO at PQRPTMP.NET with a reader", [&] { fifo("NET/PQRPTMP.NET"); }, 3,
       0, no_notice + irregular, local_net, keep, other_net, true},
      {"directory at PQRPTMP.NET", [&] { MakeDir("NET/PQRPTMP.NET"); }, 3, 0,
       no_notice + irregular, local_net, keep, other_net},
      // Root may remove it: the extract is made anew in its place.
      {"FIFO at QUORP.NET", [&] { fifo("NET/QUORP.NET"); }, 0, 0, dispatched,
       local_net, keep, other_net},
      {"directory at QUORP.NET", [&] { MakeDir("NET/QUORP.NET"); }, 0, 0,
       dispatched + "ERROR: Can't write to NET\\QUORP.NET" + irregular, "",
       keep, other_net},
  };
  for (const Case& c : kCases) {
    fs::remove_all(Path("NET"));
    ClearRecords();
    fs::remove(Path("created"));
    WriteFile("victim", keep);
    WriteFile("OTHER/LOCAL.NET", other_net);
    WriteFile("NET/LOCAL.NET", local_net);
    Handler("h", "exit " + std::to_string(c.handler_status));
    c.setup();
    ASSERT_EQ(0, chown(Path("NET").c_str(), static_cast<uid_t>(user->uid),
                       static_cast<gid_t>(user->gid)));
    // The reader would get what quorp writes into the FIFO.
    const int reader = c.fifo_reader ? open(Path("NET/PQRPTMP.NET").c_str(),
                                            O_RDONLY | O_NONBLOCK)
                                     : -1;
    ASSERT_EQ(c.fifo_reader, reader >= 0) << c.what;

    RunOptions options;
    options.timeout_seconds = 10;  // a run that hangs is killed
    const RunResult run = RunWithHandlers(options);
    EXPECT_EQ(c.exit_status, run.status) << c.what;
    EXPECT_EQ(c.shown, run.out) << c.what;
    if (reader >= 0) {
      char byte;
      EXPECT_GE(0, read(reader, &byte, 1)) << c.what;  // 0 or -1 (EAGAIN)
      close(reader);
    }
    EXPECT_EQ(c.received, Given("h")) << c.what;
    if (fs::is_regular_file(fs::symlink_status(Path("NET/LOCAL.NET")))) {
      const bool marked = c.handler_status == 0 && !c.received.empty();
      EXPECT_EQ(marked ? Marked(local_net, 0) : local_net,
                ReadFile("NET/LOCAL.NET"))
          << c.what;
    }
    EXPECT_EQ(c.other, ReadFile("OTHER/LOCAL.NET")) << c.what;
    EXPECT_EQ(c.victim, ReadFile("victim")) << c.what;
    EXPECT_FALSE(Exists("created")) << c.what;
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(Path("NET/QUORP.NET"))))
        << c.what;
  }
}

// Another user's racer in the network directory `dir` that it owns: each
// time a file named QUORP.NET is closed after writing, it renames a link to
// `target` (and every other time a FIFO) over that name, and reports each
// swap with a byte on `report`, after one byte once it watches.
[[noreturn]] void RaceForTheExtract(const std::string& dir,
                                    const std::string& target, int report,
                                    const testing_support::Unprivileged& user) {
  if (setgid(static_cast<gid_t>(user.gid)) != 0 ||
      setuid(static_cast<uid_t>(user.uid)) != 0 || chdir(dir.c_str()) != 0) {
    _exit(100);
  }
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, ".", IN_CLOSE_WRITE) < 0 ||
      write(report, "w", 1) != 1) {
    _exit(101);
  }
  for (unsigned swaps = 0;; ++swaps) {
    const bool link = swaps % 2 == 0;
    (void)unlink("swap");
    if (link ? symlink(target.c_str(), "swap") != 0
             : mkfifo("swap", 0666) != 0) {
      _exit(102);
    }
    for (bool closed = false; !closed;) {
      alignas(inotify_event) char events[4096];
      const ssize_t got = read(watch, events, sizeof events);
      if (got <= 0) {
        _exit(103);
      }
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        closed = closed ||
                 (event->len > 0 && std::strcmp(event->name, "QUORP.NET") == 0);
        at += static_cast<ssize_t>(sizeof *event + event->len);
      }
    }
    if (rename("swap", "QUORP.NET") == 0 &&
        write(report, link ? "l" : "f", 1) != 1) {
      _exit(104);
    }
  }
}

// Another user, who owns the network directory, renames a link to a file
// only root may read, or a FIFO, over QUORP.NET as soon as quorp has
// written and closed it. Every handler reads its own message on its
// standard input all the same, nothing hangs, and every message is marked
// once its handler has read it (a dispatch whose extract the racer got in
// the way of making stays pending for the next run).
TEST_F(Sharing, ExtractSwappedByAnotherUserAfterItIsClosedReachesNoHandler) {
  RunOptions probe;
  if (!testing_support::CopyForUnprivilegedUser("/bin/true", dir(), "probe",
                                                probe)) {
    return;
  }
  const testing_support::Unprivileged user{probe.uid, probe.gid};
  WriteFile("secret", "root's secret");
  ASSERT_EQ(0, chmod(Path("secret").c_str(), 0600));
  WriteScript("bin/h", "cat > '" + Path("rec") + "'/\"$QUORP_OFFSET\"");
  std::string local_net;
  std::vector<std::pair<size_t, std::string>> mail;
  for (int i = 0; i < 60; ++i) {
    mail.emplace_back(local_net.size(),
                      MailPacket("BOB\nmessage " + std::to_string(i)));
    local_net += mail.back().second;
  }
  WriteFile("NET/LOCAL.NET", local_net);
  ASSERT_EQ(0, chown(Path("NET").c_str(), static_cast<uid_t>(user.uid),
                     static_cast<gid_t>(user.gid)));

  int report[2];
  ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
  (void)std::fflush(nullptr);
  const pid_t racer = fork();
  ASSERT_GE(racer, 0);
  if (racer == 0) {
    RaceForTheExtract(Path("NET"), Path("secret"), report[1], user);
  }
  close(report[1]);
  char watching = 0;
  ASSERT_EQ(1, read(report[0], &watching, 1)) << "the racer did not start";

  std::string all_marked = local_net;
  for (const auto& [offset, bytes] : mail) {
    all_marked = Marked(all_marked, offset);
  }
  std::string local_now;
  for (int run = 0; run < 10 && local_now != all_marked; ++run) {
    RunOptions options;
    options.timeout_seconds = 30;  // a run that hangs is killed
    const RunResult result = RunWithHandlers(options);
    EXPECT_EQ(0, result.status) << result.out;
    local_now = ReadFile("NET/LOCAL.NET").value_or("");
    if (result.status != 0) {
      break;
    }
  }
  (void)kill(racer, SIGKILL);
  int racer_status = 0;
  ASSERT_EQ(racer, waitpid(racer, &racer_status, 0));
  std::string swaps;
  char byte;
  while (read(report[0], &byte, 1) == 1) {
    swaps += byte;
  }
  close(report[0]);

  EXPECT_NE(std::string::npos, swaps.find('l')) << "no link was swapped in";
  EXPECT_NE(std::string::npos, swaps.find('f')) << "no FIFO was swapped in";
  EXPECT_EQ(all_marked, local_now);
  for (const auto& [offset, bytes] : mail) {
    EXPECT_EQ(bytes, ReadFile("rec/" + std::to_string(offset)))
        << "packet at " << offset;
  }
}

// The demo handler that netpkt mkhost writes files what it reads on its
// standard input: with the racer swapping a link to root's file, or a
// FIFO, in at QUORP.NET, every message it files is a real one, each is
// filed, and nothing hangs.
TEST_F(Sharing, DemoHandlerUnderTheExtractSwapFilesOnlyRealMessages) {
  RunOptions probe;
  if (!testing_support::CopyForUnprivilegedUser("/bin/true", dir(), "probe",
                                                probe)) {
    return;
  }
  const testing_support::Unprivileged user{probe.uid, probe.gid};
  RunOptions mkhost;
  mkhost.args = {"mkhost", "demo"};
  const RunResult made = testing_support::RunProgram(NETPKT_BIN, mkhost);
  ASSERT_EQ(0, made.status) << made.err;
  WriteFile("secret", "root's secret");
  ASSERT_EQ(0, chmod(Path("secret").c_str(), 0600));
  std::string local_net;
  std::string all_marked;
  std::vector<std::string> mail;
  for (int i = 0; i < 40; ++i) {
    mail.push_back(MailPacket("ALICE\nmessage " + std::to_string(i)));
    all_marked += Marked(mail.back(), 0);
    local_net += mail.back();
  }
  WriteFile("demo/nets/alpha/LOCAL.NET", local_net);
  const std::string net = Path("demo/nets/alpha");
  ASSERT_EQ(0, chown(net.c_str(), static_cast<uid_t>(user.uid),
                     static_cast<gid_t>(user.gid)));

  int report[2];
  ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
  (void)std::fflush(nullptr);
  const pid_t racer = fork();
  ASSERT_GE(racer, 0);
  if (racer == 0) {
    RaceForTheExtract(net, Path("secret"), report[1], user);
  }
  close(report[1]);
  char watching = 0;
  ASSERT_EQ(1, read(report[0], &watching, 1)) << "the racer did not start";
  std::string local_now;
  for (int run = 0; run < 10 && local_now != all_marked; ++run) {
    RunOptions options;
    options.cwd = Path("demo");
    options.timeout_seconds = 20;  // a run that hangs is killed
    const RunResult result = Run(options);
    EXPECT_EQ(0, result.status) << result.out;
    local_now = ReadFile("demo/nets/alpha/LOCAL.NET").value_or("");
    if (result.status != 0) {
      break;
    }
  }
  (void)kill(racer, SIGKILL);
  int racer_status = 0;
  ASSERT_EQ(racer, waitpid(racer, &racer_status, 0));
  std::string swaps;
  char byte;
  while (read(report[0], &byte, 1) == 1) {
    swaps += byte;
  }
  close(report[0]);

  EXPECT_NE(std::string::npos, swaps.find('l')) << "no link was swapped in";
  EXPECT_NE(std::string::npos, swaps.find('f')) << "no FIFO was swapped in";
  EXPECT_EQ(all_marked, local_now);
  std::vector<std::string> filed;
  for (const auto& entry : fs::directory_iterator(Path("demo/mailbox"))) {
    filed.push_back(ReadFile("demo/mailbox/" + entry.path().filename().string())
                        .value_or(""));
  }
  std::sort(filed.begin(), filed.end());
  std::vector<std::string> expected = mail;
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(expected == filed) << filed.size() << " files in the mailbox";
}

// In a directory where the run may not remove files, the sysop's own
// QUORP.NET stays at the name after the first dispatch too: every later
// one finds it there, and reuses it emptied, as the first did.
TEST_F(Sharing, PremadeExtractServesEveryDispatchOfTheRun) {
  RunOptions as_user;
  if (!AsUnprivilegedUser(as_user)) {
    return;
  }
  const std::string first = MailPacket("BOB\nfirst");
  const std::string second = MailPacket("BOB\nthe second");
  WriteFile("NET/LOCAL.NET", first + second);
  WriteFile("NET/QUORP.NET", std::string(500, 's'));
  ASSERT_EQ(0, chmod(Path("NET/LOCAL.NET").c_str(), 0666));
  // The sysop made it for quorp's user, and no one else may write it.
  ASSERT_EQ(0, chown(Path("NET/QUORP.NET").c_str(),
                     static_cast<uid_t>(as_user.uid), static_cast<gid_t>(-1)));
  ASSERT_EQ(0, chmod(Path("NET/QUORP.NET").c_str(), 0644));
  fs::permissions(Path("NET"), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec |
                                   fs::perms::others_read |
                                   fs::perms::others_exec);
  Handler("h", "cat >> \"$r/both\"; exit 0");
  const RunResult run = RunWithHandlers(as_user);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(Start() + kMailLine + Invoking("BOB", "h") + kMailLine +
                Invoking("BOB", "h"),
            run.out);
  EXPECT_EQ(first + second, ReadFile("rec/h/both"));
  EXPECT_EQ(Marked(Marked(first + second, 0), first.size()),
            ReadFile("NET/LOCAL.NET"));
  EXPECT_EQ("", ReadFile("NET/QUORP.NET"));
}

// In a sticky network directory that every user may write, quorp runs as
// the host's user, and another user made one of its files first. None is
// used: the extract would let its owner forge the message the handler
// files, the notice file let them read or empty the notices, the state
// file hold all mail, the log hide what happened. Each is left as it was,
// one line says why, and no mail is marked that should not be.
TEST_F(Sharing, OtherUsersFilesInAStickyDirectoryAreNotUsed) {
  RunOptions as_user;
  if (!AsUnprivilegedUser(as_user)) {
    return;
  }
  const std::string bob = MailPacket("BOB\nthe real one");
  struct Case {
    const char* file;  // in NET, made by user 4242 with "forged"
    const char* handler;
    std::vector<std::string> args;
    std::string line;  // the line that says why
    bool marked;
    std::string checked;  // the line of --check, where it has one
  };
  const Case kCases[] = {
      {"QUORP.NET",
       "exit 0",
       {},
       "ERROR: Can't write to NET\\QUORP.NET: owned by user 4242.\n",
       false,
       "warning: extract NET\\QUORP.NET (NET/QUORP.NET) may be written by "
       "other users: owned by user 4242 (mode 0666); a run does not use it\n"},
      {"PQRPTMP.NET",
       "exit 1",
       {},
       "ERROR: Can't write to NET\\PQRPTMP.NET: owned by user 4242.\n",
       false,
       "warning: notice file NET\\PQRPTMP.NET (NET/PQRPTMP.NET) may be "
       "written by other users: owned by user 4242 (mode 0666); a run does "
       "not use it\n"},
      {"QUORPQ.DAT",
       "exit 0",
       {"--retry=5m"},
       "Warning: the queue state NET\\QUORPQ.DAT is owned by user 4242 and "
       "cannot be set aside; going on without it.\n",
       true,
       "queue: NET\\QUORPQ.DAT (NET/QUORPQ.DAT) is owned by user 4242; a run "
       "cannot set it aside and goes on without it\n"},
      {"QUORPQ.NEW",
       "exit 1",
       {"--retry=5m"},
       "\nERROR: Can't write to NET\\QUORPQ.NEW: Operation not permitted.\n",
       false,
       "warning: new queue state NET\\QUORPQ.NEW (NET/QUORPQ.NEW) may be "
       "written by other users: owned by user 4242 (mode 0666); a run does "
       "not use it\n"},
      {"RUN.LOG",
       "exit 0",
       {"--log=NET/RUN.LOG"},
       "\nWarning: can't write the log NET/RUN.LOG: owned by user 4242; going "
       "on without it.\n",
       true,
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    fs::permissions(Path("NET"), fs::perms::all);
    fs::remove_all(Path("NET"));
    ClearRecords();
    Handler("h", c.handler);
    WriteFile("NET/LOCAL.NET", bob);
    ASSERT_EQ(
        0, chown(Path("NET/LOCAL.NET").c_str(), static_cast<uid_t>(as_user.uid),
                 static_cast<gid_t>(-1)));
    ASSERT_EQ(0, chmod(Path("NET/LOCAL.NET").c_str(), 0644));
    std::string forged = "forged";
    if (std::string(c.file) == "QUORPQ.DAT") {
      // A state that holds the message, as netpkt hold writes it.
      RunOptions hold;
      hold.args = {"hold", "NET/LOCAL.NET", "0"};
      ASSERT_EQ(0, testing_support::RunProgram(NETPKT_BIN, hold).status);
      forged = ReadFile("NET/QUORPQ.DAT").value_or("");
    } else {
      WriteFile(std::string("NET/") + c.file, forged);
    }
    const std::string foreign = Path(std::string("NET/") + c.file);
    ASSERT_EQ(0, chown(foreign.c_str(), 4242, 4242));
    ASSERT_EQ(0, chmod(foreign.c_str(), 0666));
    ASSERT_EQ(0, chmod(Path("NET").c_str(), 01777));

    RunOptions options = as_user;
    options.args = {"--check"};
    const RunResult check = RunWithHandlers(options);
    EXPECT_NE(std::string::npos, check.out.find(c.checked)) << check.out;
    options.args = c.args;
    const RunResult run = RunWithHandlers(options);
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_NE(std::string::npos, run.out.find(c.line)) << run.out;
    EXPECT_EQ(forged, ReadFile(std::string("NET/") + c.file));
    EXPECT_EQ(c.marked ? Marked(bob, 0) : bob, ReadFile("NET/LOCAL.NET"));
    const bool runs = std::string(c.file) != "QUORP.NET";
    EXPECT_EQ(runs ? bob : "", Given("h"));
  }
}

// A descriptor that quorp's caller left open without close-on-exec (a
// cron wrapper's lock file, say) never reaches the handler, which could
// write to it: the handler starts with 0, 1 and 2 alone.
TEST_F(Sharing, HandlerGetsNoDescriptorOfTheCaller) {
  WriteFile("NET/LOCAL.NET", MailPacket("BOB\n"));
  Handler("h", "ls /proc/$$/fd > \"$r/fds\"; echo $$ > \"$r/pid\"");
  RunOptions options;
  options.args = {"-c", "exec 7>>\"$0\" 9<\"$0\" && exec \"$1\"",
                  Path("rec/caller"), quorp_};
  options.env = {{"TELV_NET", std::nullopt},
                 {"PATH", Path("bin") + ":/usr/bin:/bin"}};
  const RunResult run = testing_support::RunProgram("/bin/sh", options);
  EXPECT_EQ(0, run.status) << run.out << run.err;
  ASSERT_EQ(1u, Runs("h"));
  // The shell running the handler adds the script's own descriptor, if
  // any, above 9; below it only the standard three may stand.
  std::istringstream fds(ReadFile("rec/h/fds").value_or(""));
  std::vector<int> low;
  for (int fd; fds >> fd;) {
    if (fd <= 9) {
      low.push_back(fd);
    }
  }
  EXPECT_EQ((std::vector<int>{0, 1, 2}), low);
}

// While a handler runs, the extract is no more readable than LOCAL.NET.
TEST_F(Sharing, ExtractIsNoMoreReadableThanLocalNet) {
  const mode_t umask_now = umask(0);
  umask(umask_now);
  Handler("h", "stat -c %a NET/QUORP.NET > rec/mode");
  for (const unsigned mode : {0600u, 0640u, 0666u}) {
    WriteFile("NET/LOCAL.NET", MailPacket("BOB\n"));
    ASSERT_EQ(0, chmod(Path("NET/LOCAL.NET").c_str(), mode));
    (void)RunWithHandlers();
    char expected[8];
    (void)std::snprintf(expected, sizeof expected, "%o\n", mode & ~umask_now);
    EXPECT_EQ(expected, ReadFile("rec/mode")) << std::oct << mode;
  }
}

// A handler that puts a new LOCAL.NET in place (as `sed -i` does) or
// removes it: the old file gets no mark, the scan ends, and the next run
// scans what is there now.
TEST_F(Sharing, LocalNetReplacedOrRemovedByAHandlerEndsTheScan) {
  const std::string bob = MailPacket("BOB\n");
  const std::string alice = MailPacket("ALICE\n");
  const std::string carol = MailPacket("CAROL\n");
  WriteFile("new", carol);
  struct Case {
    const char* what;
    const char* body;  // keeps the old file at rec/old
    int next_status;
    std::string next_shown;  // of the next run, after the banner
    std::optional<std::string> local_net_after;
  };
  const Case kCases[] = {
      {"renames a new one into place",
       "cp new NET/LOCAL.TMP && ln NET/LOCAL.NET rec/old && "
       "mv NET/LOCAL.TMP NET/LOCAL.NET",
       0,
       "Processing file NET\\LOCAL.NET for TESTNET...\n" + kMailLine +
           Invoking("CAROL", "h3"),
       Marked(carol, 0)},
      {"removes it", "ln NET/LOCAL.NET rec/old && rm NET/LOCAL.NET", 1,
       "Unable to open NET\\LOCAL.NET.\n", std::nullopt},
  };
  for (const Case& c : kCases) {
    ClearRecords();
    WriteFile("NET/LOCAL.NET", bob + alice);
    Handler("h", c.body);
    Handler("h2", "exit 0");
    Handler("h3", "exit 0");

    RunResult run = RunWithHandlers();
    EXPECT_EQ(0, run.status) << c.what;
    EXPECT_EQ(Start() + kMailLine + Invoking("BOB", "h") +
                  "\nError: NET\\LOCAL.NET was replaced or removed while the "
                  "handler for \"BOB\" ran: message not marked, the scan "
                  "ends.\n",
              run.out)
        << c.what;
    EXPECT_EQ(bob + alice, ReadFile("rec/old")) << c.what;
    EXPECT_EQ("", Given("h2")) << c.what;

    run = RunWithHandlers();
    EXPECT_EQ(c.next_status, run.status) << c.what;
    EXPECT_EQ(kBanner + c.next_shown, run.out) << c.what;
    EXPECT_EQ(c.local_net_after, ReadFile("NET/LOCAL.NET")) << c.what;
    EXPECT_EQ(bob + alice, ReadFile("rec/old")) << c.what;
  }
}

// A network directory that quorp's user may not change, with a QUORP.NET
// the sysop made for it: that file is reused, given the packet alone and
// emptied afterwards. Anything else at the name is refused untouched, a
// file that others may change among them.
TEST_F(Sharing, ReadOnlyNetworkDirectoryReusesAPremadeExtract) {
  RunOptions as_user;
  if (!AsUnprivilegedUser(as_user)) {
    return;
  }
  const std::string local_net = MailPacket("BOB\n");
  const std::string dispatched = Start() + kMailLine + Invoking("BOB", "h");
  struct Case {
    const char* what;
    std::function<void()> setup;  // of NET/QUORP.NET
    std::string shown;
    bool handled;
  };
  const auto premade = [&](int owner, mode_t mode) {
    WriteFile("NET/QUORP.NET", std::string(500, 's'));
    ASSERT_EQ(0, chown(Path("NET/QUORP.NET").c_str(), static_cast<uid_t>(owner),
                       static_cast<gid_t>(-1)));
    ASSERT_EQ(0, chmod(Path("NET/QUORP.NET").c_str(), mode));
  };
  const Case kCases[] = {
      {"the user's own file", [&] { premade(as_user.uid, 0644); }, dispatched,
       true},
      {"the user's own file that its group may write",
       [&] { premade(as_user.uid, 0664); }, dispatched, true},
      {"root's file that every user may write", [&] { premade(0, 0666); },
       dispatched +
           "ERROR: Can't write to NET\\QUORP.NET: writable by every user.\n",
       false},
      {"another user's file", [&] { premade(4242, 0666); },
       dispatched +
           "ERROR: Can't write to NET\\QUORP.NET: owned by user 4242.\n",
       false},
      {"link to a writable file",
       [&] {
         fs::create_symlink(Path("rec/elsewhere"), Path("NET/QUORP.NET"));
       },
       dispatched +
           "ERROR: Can't write to NET\\QUORP.NET: a symbolic link that is not "
           "to be trusted.\n",
       false},
      {"file with a second name",
       [&] {
         fs::create_hard_link(Path("rec/elsewhere"), Path("NET/QUORP.NET"));
       },
       dispatched +
           "ERROR: Can't write to NET\\QUORP.NET: a file with more than one "
           "name.\n",
       false},
      {"FIFO",
       [&] {
         ASSERT_EQ(0, mkfifo(Path("NET/QUORP.NET").c_str(), 0666));
         ASSERT_EQ(0, chmod(Path("NET/QUORP.NET").c_str(), 0666));
       },
       dispatched +
           "ERROR: Can't write to NET\\QUORP.NET: not a regular file.\n",
       false},
  };
  for (const Case& c : kCases) {
    fs::permissions(Path("NET"), fs::perms::all);
    fs::remove_all(Path("NET"));
    ClearRecords();
    Handler("h", "exit 0");
    WriteFile("rec/elsewhere", "keep");
    WriteFile("NET/LOCAL.NET", local_net);
    c.setup();
    for (const char* rel : {"rec/elsewhere", "NET/LOCAL.NET"}) {
      fs::permissions(Path(rel),
                      fs::perms::owner_read | fs::perms::owner_write |
                          fs::perms::group_read | fs::perms::group_write |
                          fs::perms::others_read | fs::perms::others_write);
    }
    fs::permissions(Path("NET"), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec |
                                     fs::perms::others_read |
                                     fs::perms::others_exec);

    const RunResult run = RunWithHandlers(as_user);
    EXPECT_EQ(0, run.status) << c.what;
    EXPECT_EQ(c.shown, run.out) << c.what;
    EXPECT_EQ(c.handled ? local_net : "", Given("h")) << c.what;
    EXPECT_EQ(c.handled ? Marked(local_net, 0) : local_net,
              ReadFile("NET/LOCAL.NET"))
        << c.what;
    EXPECT_EQ("keep", ReadFile("rec/elsewhere")) << c.what;
    if (c.handled) {
      EXPECT_EQ("", ReadFile("NET/QUORP.NET")) << c.what;
    }
  }
}

// A recipient name with control bytes in it: a terminal is shown them
// escaped, a pipe gets them as they came.
TEST_F(Sharing, ControlBytesInANameAreEscapedOnlyOnATerminal) {
  WriteFile("NET/LOCAL.NET", MailPacket("B\x1B[2J\x7FOB\n"));
  const RunResult piped = RunWithHandlers();
  EXPECT_EQ(Start() + kMailLine +
                "\nError: program for \"B\x1B[2J\x7FOB\" not found.\n",
            piped.out);

  RunOptions on_terminal;
  on_terminal.args = {"-qc", quorp_, "/dev/null"};
  on_terminal.env = {{"TELV_NET", std::nullopt}};
  const RunResult shown =
      testing_support::RunProgram("/usr/bin/script", on_terminal);
  EXPECT_EQ(0, shown.status);
  EXPECT_NE(
      std::string::npos,
      shown.out.find("Error: program for \"B\\x1B[2J\\x7FOB\" not found."))
      << shown.out;
  EXPECT_EQ(std::string::npos, shown.out.find_first_of("\x1B\x7F"))
      << shown.out;
}

// The network's name and directory come from NETWORKS.DAT, the path of the
// network list from CONFIG.DAT: on a terminal their control bytes show as
// \xNN too, the 8-bit ones (0x9B, a CSI by itself) among them, so no host
// file can set the terminal's title or clear it. A pipe gets every byte.
TEST_F(Sharing, HostFilesTextIsEscapedOnlyOnATerminal) {
  SetNetworks(
      {testing_support::NetworkRecord("N\x1B]0;pwn\x07", "NE\x9BT\\", 7)});
  WriteFile("NE\x9BT/LOCAL.NET", MailPacket("B\x9B"
                                            "2JOB\n"));
  RunOptions on_terminal;
  on_terminal.args = {"-qc", quorp_, "/dev/null"};
  on_terminal.env = {{"TELV_NET", std::nullopt}};
  struct Case {
    const char* what;
    std::string config;              // CONFIG.DAT
    std::string piped;               // the whole output into a pipe
    std::vector<std::string> shown;  // lines on a terminal
  };
  const Case kCases[] = {
      {"network",
       testing_support::ConfigDat("DATA"),
       kBanner + "Processing file NE\x9BT\\LOCAL.NET for N\x1B]0;pwn\x07...\n" +
           kMailLine +
           NotFound("B\x9B"
                    "2JOB"),
       {"Processing file NE\\x9BT\\LOCAL.NET for N\\x1B]0;pwn\\x07...",
        "Error: program for \"B\\x9B2JOB\" not found."}},
      {"data directory",
       testing_support::ConfigDat("D\x1B[2J"),
       kBanner +
           "D\x1B[2J/NETWORKS.DAT not found.\nUnable to open LOCAL.NET.\n",
       {"D\\x1B[2J/NETWORKS.DAT not found."}},
  };
  for (const Case& c : kCases) {
    WriteFile("CONFIG.DAT", c.config);
    const RunResult piped = RunWithHandlers();
    EXPECT_EQ(c.piped, piped.out) << c.what;
    const RunResult shown =
        testing_support::RunProgram("/usr/bin/script", on_terminal);
    for (const std::string& line : c.shown) {
      EXPECT_NE(std::string::npos, shown.out.find(line))
          << c.what << ": " << shown.out;
    }
    EXPECT_EQ(std::string::npos, shown.out.find_first_of("\x1B\x07\x9B"))
        << c.what << ": " << shown.out;
  }
}

}  // namespace
}  // namespace e2e
