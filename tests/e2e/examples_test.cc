// The sysop's examples run as installed: the Maildir handler delivers
// through the real delivery agent, the crontab line works under cron's own
// environment, and the systemd units are what systemd accepts.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "packet/digest.h"
#include "packet/queue_state.h"
#include "tests/e2e/quorp_host.h"
#include "tests/host_files.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::Packet;
using testing_support::RunOptions;
using testing_support::RunResult;
using namespace std::string_literals;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool OnPath(const std::string& program) {
  for (const char* dir : {"/usr/local/bin/", "/usr/bin/", "/bin/"}) {
    if (fs::exists(dir + program)) {
      return true;
    }
  }
  return false;
}

// Where `dir`, an install directory as the build was configured with it,
// lies for an install with `prefix` below `root` (DESTDIR, or "").
std::string InstalledDir(const std::string& root, const std::string& prefix,
                         const std::string& dir) {
  return fs::path(dir).is_absolute() ? root + dir : root + prefix + "/" + dir;
}

const std::string kHandlerDir = QUORP_INSTALL_LIBEXECDIR "/quorp";
const std::string kExamplesDir = QUORP_INSTALL_DOCDIR "/examples";

class Examples : public QuorpHost {
 protected:
  void SetUp() override {
    QuorpHost::SetUp();
    prefix_ = Path("inst");
  }

  // `cmake --install` of the build with `prefix`, below `destdir` unless
  // that is empty.
  static void Install(const std::string& prefix, const std::string& destdir) {
    RunOptions options;
    options.args = {"--install", QUORP_BUILD_DIR, "--prefix", prefix};
    options.env = {
        {"DESTDIR", destdir.empty() ? std::nullopt : std::optional(destdir)}};
    const RunResult r = testing_support::RunProgram(CMAKE_COMMAND, options);
    ASSERT_EQ(0, r.status) << r.out << r.err;
  }

  // Installs the build into the host's inst/ as its prefix, so that the
  // examples name the programs there; false (and a skip) where the build
  // was configured with an absolute install directory, which that install
  // would write outside the test's directory.
  bool InstallIntoHost() {
    for (const char* dir : {QUORP_INSTALL_BINDIR, QUORP_INSTALL_LIBEXECDIR,
                            QUORP_INSTALL_DOCDIR}) {
      if (fs::path(dir).is_absolute()) {
        return false;
      }
    }
    Install(prefix_, "");
    return !HasFatalFailure();
  }

  // The installed Maildir handler.
  std::string InstalledHandler() const {
    return InstalledDir("", prefix_, kHandlerDir) + "/maildir-handler";
  }

  // Mail from `from_user`@2 to `to_user`@1 for `name`, sent at `daten`.
  static std::string Mail(uint16_t from_user, uint16_t to_user,
                          const std::string& name, uint32_t daten,
                          const std::string& message) {
    net_header_rec h = Kind(kMainTypeNameMail);
    h.fromuser = from_user;
    h.touser = to_user;
    h.daten = daten;
    return Packet(h, "", name + '\0' + message);
  }

  // quorp run with the system's tools on PATH (the installed handler
  // knows where netpkt is).
  RunResult RunDelivery(const std::string& maildir) {
    RunOptions options;
    options.args = {"-q"};
    options.env = {
        {"PATH", "/usr/bin:/bin"}, {"MAILDIR", maildir}, {"TZ", "UTC"}};
    return Run(options);
  }

  std::string prefix_;

  // The messages in `maildir`/new, in the order of their bytes.
  std::vector<std::string> Delivered(const std::string& maildir) const {
    std::vector<std::string> messages;
    for (const auto& entry : fs::directory_iterator(Path(maildir + "/new"))) {
      messages.push_back(Slurp(entry.path()));
    }
    std::sort(messages.begin(), messages.end());
    return messages;
  }
};

const char kHeaderTail[] =
    "MIME-Version: 1.0\n"
    "Content-Type: text/plain; charset=UTF-8\n"
    "Content-Transfer-Encoding: 8bit\n"
    "\n";

// Code page 437 becomes UTF-8, CR LF becomes LF, the first line of a
// message of several lines the Subject (in encoded words, as it is not
// ASCII), daten the Date; a message of one line has no Subject, and a
// name's quote and backslash stay one string.
TEST_F(Examples, MaildirHandlerDeliversThroughSafecat) {
  if (!OnPath("safecat")) {
    GTEST_SKIP() << "no safecat (scripts/setup --ci installs it)";
  }
  if (!InstallIntoHost()) {
    GTEST_SKIP() << "absolute install directories";
  }
  const std::string alice = Mail(5, 1, "ALICE", 1798103637,
                                 "Gr\x81\xe1"
                                 "e aus K\x94ln\r\nZeile 2\r\n\0Ende"s);
  const std::string local =
      alice + Mail(9, 4, "B\"O\\B", 1700000000, "one line, no line end");
  WriteFile("NET/LOCAL.NET", local);
  const std::string handler = InstalledHandler();
  Profile("ALICE=" + handler + "\r\nB\"O\\B=" + handler + "\r\n");
  const RunResult r = RunDelivery(Path("Maildir"));
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(Marked(Marked(local, 0), alice.size()),
            ReadFile("NET/LOCAL.NET").value_or(""));
  // Each mail has the identity quorp gave its message; the rest is told.
  const std::string ids[] = {
      packet::MessageIdOf(packet::Fnv1a64Of(alice), 0),
      packet::MessageIdOf(packet::Fnv1a64Of(local.substr(alice.size())),
                          static_cast<int64_t>(alice.size()))};
  std::vector<std::string> delivered = Delivered("Maildir");
  ASSERT_EQ(2u, delivered.size());
  for (size_t i = 0; i < delivered.size(); ++i) {
    const size_t at = delivered[i].find("Message-ID: <" + ids[i] + "@");
    ASSERT_NE(std::string::npos, at) << delivered[i];
    delivered[i].erase(at, delivered[i].find('\n', at) + 1 - at);
  }
  const std::vector<std::string> expected = {
      "From: 5@2\n"
      "To: \"ALICE\" <1@1>\n"
      "Date: Thu, 24 Dec 2026 09:13:57 +0000\n"
      "Subject: =?UTF-8?B?R3LDvMOfZSBhdXMgSw==?=\n"
      " =?UTF-8?B?w7Zsbg==?=\n"s +
          kHeaderTail + "Zeile 2\nEnde",
      "From: 9@2\n"
      "To: \"B\\\"O\\\\B\" <4@1>\n"
      "Date: Tue, 14 Nov 2023 22:13:20 +0000\n"s +
          kHeaderTail + "one line, no line end",
  };
  EXPECT_EQ(expected, delivered);
}

// What stands at the extract's name may be another user's by the time the
// handler runs: the handler files the packet of its standard input, never
// the one at the name.
TEST_F(Examples, MaildirHandlerReadsOnlyItsStandardInput) {
  if (!OnPath("safecat")) {
    GTEST_SKIP() << "no safecat (scripts/setup --ci installs it)";
  }
  if (!InstallIntoHost()) {
    GTEST_SKIP() << "absolute install directories";
  }
  WriteFile("NET/QUORP.NET", Mail(5, 1, "ALICE", 1, "forged\nforged\n"));
  RunOptions options;
  options.stdin_bytes = Mail(5, 1, "ALICE", 1, "real\nmessage\n");
  options.env = {
      {"PATH", "/usr/bin:/bin"},    {"MAILDIR", Path("Maildir")},
      {"QUORP_FROM", "5@2"},        {"QUORP_TO", "1@1"},
      {"QUORP_RECIPIENT", "ALICE"}, {"QUORP_EXTRACT", Path("NET/QUORP.NET")}};
  const RunResult r = testing_support::RunProgram(InstalledHandler(), options);
  ASSERT_EQ(0, r.status) << r.out << r.err;
  const std::vector<std::string> mail = Delivered("Maildir");
  ASSERT_EQ(1u, mail.size());
  EXPECT_TRUE(
      mail[0].ends_with("\nSubject: real\n"s + kHeaderTail + "message\n"))
      << mail[0];
}

// A message handed out again after its mail was delivered (here by a
// handler that delivers, then asks for a later try, as a crash between the
// delivery and the mark would leave it) lands a second time with the same
// Message-ID, so that a mail program can tell the repeat.
TEST_F(Examples, MaildirHandlerRepeatKeepsTheMessageId) {
  if (!OnPath("safecat")) {
    GTEST_SKIP() << "no safecat (scripts/setup --ci installs it)";
  }
  if (!InstallIntoHost()) {
    GTEST_SKIP() << "absolute install directories";
  }
  const std::string local = Other() + Mail(5, 1, "ALICE", 1, "Hi\nthere\n");
  WriteFile("NET/LOCAL.NET", local);
  WriteScript("bin/deliver-then-defer", InstalledHandler() + "\nexit 75\n");
  Profile("ALICE=" + Path("bin/deliver-then-defer") + "\r\n");
  const std::string offset = std::to_string(Other().size());
  for (const char* again : {"", "--only="}) {
    RunOptions options;
    options.args = {"-q", "--retry=5m"};
    if (*again != '\0') {
      options.args.push_back(again + offset);
    }
    options.env = {
        {"PATH", "/usr/bin:/bin"}, {"MAILDIR", Path("Maildir")}, {"TZ", "UTC"}};
    const RunResult r = Run(options);
    ASSERT_EQ(0, r.status) << again << r.out << r.err;
  }
  EXPECT_EQ(local, ReadFile("NET/LOCAL.NET").value_or(""));
  const std::vector<std::string> mail = Delivered("Maildir");
  ASSERT_EQ(2u, mail.size());
  EXPECT_EQ(mail[0], mail[1]);
  EXPECT_NE(std::string::npos, mail[0].find("\nMessage-ID: <")) << mail[0];
}

// The header as the installed handler writes it, run as quorp runs it:
// the packet on standard input, the addresses and the identity in the
// environment.
TEST_F(Examples, MaildirHandlerHeaderTellsTheMessage) {
  if (!OnPath("safecat")) {
    GTEST_SKIP() << "no safecat (scripts/setup --ci installs it)";
  }
  if (!InstallIntoHost()) {
    GTEST_SKIP() << "absolute install directories";
  }
  utsname uts{};
  ASSERT_EQ(0, uname(&uts));
  const std::string host = uts.nodename;
  if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") !=
          std::string::npos ||
      host.empty() || host.front() == '.' || host.back() == '.') {
    GTEST_SKIP() << "a host name that the handler would have to mend";
  }
  struct Case {
    const char* what;
    std::string name;  // as the host holds it, in code page 437
    std::string text;
    std::optional<std::string> id;  // $QUORP_MESSAGE_ID
    std::string header;             // between Date and MIME-Version
    std::string to;
    std::string body;
  };
  const std::vector<Case> kCases = {
      {"one line with its line end is the body", "ALICE", "Hi there\r\n",
       "4f1c09aa-120", "Message-ID: <4f1c09aa-120@" + host + ">\n", "\"ALICE\"",
       "Hi there\n"},
      {"two lines: the first is the Subject", "ALICE", "Hi\r\nthere",
       std::nullopt, "Subject: Hi\n", "\"ALICE\"", "there"},
      {"a name outside ASCII in an encoded word", "J\x99RG", "x\ny\n",
       std::nullopt, "Subject: x\n", "=?UTF-8?B?SsOWUkc=?=", "y\n"},
      {"a long Subject folds into words of whole characters", "BOB",
       "\x80"
       "a va? tr\x8a"
       "s bien, merci\r\n\r\nbody",
       std::nullopt,
       "Subject: =?UTF-8?B?w4dhIHZhPyB0csOocw==?=\n"
       " =?UTF-8?B?IGJpZW4sIG1lcmM=?=\n =?UTF-8?B?aQ==?=\n",
       "\"BOB\"", "\nbody"},
      {"an identity keeps only its own characters", "BOB", "z",
       "ab <c>@d\r\nX: y", "Message-ID: <abcdXy@" + host + ">\n", "\"BOB\"",
       "z"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    const std::string maildir = Path("Maildir" + std::to_string(++n));
    RunOptions options;
    options.stdin_bytes = Mail(5, 1, c.name, 1700000000, c.text);
    options.env = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"},
                   {"MAILDIR", maildir},      {"QUORP_FROM", "5@2"},
                   {"QUORP_TO", "1@1"},       {"QUORP_RECIPIENT", c.name},
                   {"QUORP_MESSAGE_ID", c.id}};
    const RunResult r =
        testing_support::RunProgram(InstalledHandler(), options);
    ASSERT_EQ(0, r.status) << c.what << ": " << r.out << r.err;
    EXPECT_EQ("", r.out + r.err) << c.what;
    const std::vector<std::string> mail =
        Delivered("Maildir" + std::to_string(n));
    ASSERT_EQ(1u, mail.size()) << c.what;
    EXPECT_EQ("From: 5@2\nTo: " + c.to +
                  " <1@1>\nDate: Tue, 14 Nov 2023 22:13:20 +0000\n" + c.header +
                  kHeaderTail + c.body,
              mail[0])
        << c.what;
  }
}

// A Maildir that cannot be made fails the handler: the mail stays pending
// and gets a notice, and nothing is delivered.
TEST_F(Examples, MaildirHandlerFailsWhereItCannotDeliver) {
  const std::string local = Mail(5, 1, "ALICE", 1, "hello");
  WriteFile("NET/LOCAL.NET", local);
  WriteFile("NOT-A-DIR", "");
  if (!InstallIntoHost()) {
    GTEST_SKIP() << "absolute install directories";
  }
  Profile("ALICE=" + InstalledHandler() + "\r\n");
  const RunResult r = RunDelivery(Path("NOT-A-DIR"));
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("ended with status 1")) << r.out;
  EXPECT_EQ(local, ReadFile("NET/LOCAL.NET").value_or(""));
  EXPECT_TRUE(ReadFile("NET/PQRPTMP.NET").has_value());
}

// The units as installed under /usr, under /usr/local and under a prefix
// with a blank and a % (which systemd would split at, and take for a
// specifier), copied where a sysop puts them, in a root of their own that
// holds the system's units too: systemd finds each ExecStart program there,
// by the installed path.
TEST_F(Examples, SystemdAcceptsTheInstalledUnits) {
  if (!OnPath("systemd-analyze")) {
    GTEST_SKIP() << "no systemd-analyze (scripts/setup --ci installs it)";
  }
  const std::string kPrefixes[] = {"/usr", "/usr/local", "/opt/quorp 100%"};
  for (size_t i = 0; i < std::size(kPrefixes); ++i) {
    const std::string& prefix = kPrefixes[i];
    const std::string root = Path("root" + std::to_string(i));
    Install(prefix, root);
    ASSERT_FALSE(HasFatalFailure()) << prefix;
    fs::create_directories(root + "/usr/lib/systemd");
    fs::copy("/usr/lib/systemd/system", root + "/usr/lib/systemd/system",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string units = root + "/etc/systemd/system";
    fs::create_directories(units);
    const std::string examples = InstalledDir(root, prefix, kExamplesDir);
    for (const char* unit : {"quorp.service", "quorp.timer", "quorp.path"}) {
      fs::copy_file(examples + "/" + unit, units + "/" + unit);
    }
    const std::string program =
        InstalledDir("", prefix, QUORP_INSTALL_BINDIR) + "/quorp";
    if (program.find_first_of(" %") == std::string::npos) {
      EXPECT_NE(std::string::npos, Slurp(units + "/quorp.service")
                                       .find("\nExecStart=" + program + " -q "))
          << prefix;
    }
    RunOptions options;
    options.args = {"verify",        "--man=no",    "--root=" + root,
                    "quorp.service", "quorp.timer", "quorp.path"};
    const RunResult r =
        testing_support::RunProgram("/usr/bin/systemd-analyze", options);
    EXPECT_EQ(0, r.status) << prefix << ": " << r.out << r.err;
    EXPECT_EQ("", r.err) << prefix;
  }
}

// The installed crontab's line, as cron runs it: with nothing in the
// environment but cron's PATH, HOME and the crontab's own settings, in
// /bin/sh, and a % in the command taken as cron takes it. quorp and the
// Maildir handler are found by their installed paths, here below a prefix
// with a blank and a %, and the mail lands in the Maildir with nothing
// printed.
TEST_F(Examples, CrontabLineDeliversUnderCronsEnvironment) {
  if (!OnPath("safecat")) {
    GTEST_SKIP() << "no safecat (scripts/setup --ci installs it)";
  }
  prefix_ = Path("inst 100%");
  if (!InstallIntoHost()) {
    GTEST_SKIP() << "absolute install directories";
  }
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir(),
                                  "SHELL=/bin/sh", "LOGNAME=root"};
  std::string command;
  std::istringstream crontab(
      Slurp(InstalledDir("", prefix_, kExamplesDir) + "/quorp.crontab"));
  for (std::string line; std::getline(crontab, line);) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    if (line.find('=') < line.find(' ')) {
      env.push_back(line);
      continue;
    }
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5; ++i) {
      fields >> field;
    }
    std::string line_command;
    std::getline(fields >> std::ws, line_command);
    // cron ends the command at a %, handing what follows on standard
    // input, unless a backslash escapes it: then it keeps the % alone.
    for (size_t at = 0; at < line_command.size() && line_command[at] != '%';
         ++at) {
      if (line_command.compare(at, 2, "\\%") == 0) {
        ++at;
      }
      command += line_command[at];
    }
  }
  ASSERT_NE("", command);
  // The sysop's host directory is this test's.
  for (size_t at; (at = command.find("/srv/bbs")) != std::string::npos;) {
    command.replace(at, 8, dir());
  }
  const std::string local = Mail(5, 1, "ALICE", 1700000000, "Hi\r\nthere\r\n");
  WriteFile("NET/LOCAL.NET", local);
  Profile("ALICE=" + InstalledHandler() + "\r\n");
  RunOptions options;
  options.args = {"-i"};
  options.args.insert(options.args.end(), env.begin(), env.end());
  options.args.insert(options.args.end(), {"/bin/sh", "-c", command});
  const RunResult r = testing_support::RunProgram("/usr/bin/env", options);
  ASSERT_EQ(0, r.status) << command << "\n" << r.out << r.err;
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(Marked(local, 0), ReadFile("NET/LOCAL.NET").value_or(""));
  const std::vector<std::string> mail = Delivered("Maildir");
  ASSERT_EQ(1u, mail.size());
  EXPECT_NE(std::string::npos, mail[0].find("\nSubject: Hi\n")) << mail[0];
  EXPECT_TRUE(mail[0].ends_with("\n\nthere\n")) << mail[0];
  EXPECT_NE(std::string::npos,
            ReadFile("quorp.log").value_or("").find("\"ALICE\""));
}

}  // namespace
}  // namespace e2e
