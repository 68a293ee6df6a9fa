// The sysop's examples run as shipped: the Maildir handler delivers through
// the real delivery agent, and the systemd units are what systemd accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/e2e/quorp_host.h"
#include "tests/host_files.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testing_support::Packet;
using testing_support::RunOptions;
using testing_support::RunResult;
using namespace std::string_literals;

const std::string kExamples = QUORP_SOURCE_DIR "/examples/";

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

class Examples : public QuorpHost {
 protected:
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

  // quorp run with the handler, netpkt and the system's tools on PATH.
  RunResult RunDelivery(const std::string& maildir) {
    RunOptions options;
    options.args = {"-q"};
    options.env = {{"PATH", fs::path(NETPKT_BIN).parent_path().string() +
                                ":/usr/bin:/bin"},
                   {"MAILDIR", maildir},
                   {"TZ", "UTC"}};
    return Run(options);
  }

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
// message of several lines the Subject, daten the Date; a message of one
// line has no Subject, and a name's quote and backslash stay one string.
TEST_F(Examples, MaildirHandlerDeliversThroughSafecat) {
  if (!OnPath("safecat")) {
    GTEST_SKIP() << "no safecat (scripts/setup --ci installs it)";
  }
  const std::string alice = Mail(5, 1, "ALICE", 1798103637,
                                 "Gr\x81\xe1"
                                 "e aus K\x94ln\r\nZeile 2\r\n\0Ende"s);
  const std::string local =
      alice + Mail(9, 4, "B\"O\\B", 1700000000, "one line, no line end");
  WriteFile("NET/LOCAL.NET", local);
  const std::string handler = kExamples + "maildir-handler";
  Profile("ALICE=" + handler + "\r\nB\"O\\B=" + handler + "\r\n");
  const RunResult r = RunDelivery(Path("Maildir"));
  ASSERT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(Marked(Marked(local, 0), alice.size()),
            ReadFile("NET/LOCAL.NET").value_or(""));
  const std::vector<std::string> expected = {
      "From: 5@2\n"
      "To: \"ALICE\" <1@1>\n"
      "Date: Thu, 24 Dec 2026 09:13:57 +0000\n"
      "Subject: Gr\xc3\xbc\xc3\x9f"
      "e aus K\xc3\xb6ln\n"s +
          kHeaderTail + "Zeile 2\nEnde",
      "From: 9@2\n"
      "To: \"B\\\"O\\\\B\" <4@1>\n"
      "Date: Tue, 14 Nov 2023 22:13:20 +0000\n"s +
          kHeaderTail + "one line, no line end",
  };
  EXPECT_EQ(expected, Delivered("Maildir"));
}

// A Maildir that cannot be made fails the handler: the mail stays pending
// and gets a notice, and nothing is delivered.
TEST_F(Examples, MaildirHandlerFailsWhereItCannotDeliver) {
  const std::string local = Mail(5, 1, "ALICE", 1, "hello");
  WriteFile("NET/LOCAL.NET", local);
  WriteFile("NOT-A-DIR", "");
  Profile("ALICE=" + kExamples + "maildir-handler\r\n");
  const RunResult r = RunDelivery(Path("NOT-A-DIR"));
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("ended with status 1")) << r.out;
  EXPECT_EQ(local, ReadFile("NET/LOCAL.NET").value_or(""));
  EXPECT_TRUE(ReadFile("NET/PQRPTMP.NET").has_value());
}

TEST_F(Examples, SystemdAcceptsTheUnits) {
  if (!OnPath("systemd-analyze")) {
    GTEST_SKIP() << "no systemd-analyze (scripts/setup --ci installs it)";
  }
  // The units name quorp where a sysop installs it; here, the built one.
  for (const char* unit : {"quorp.service", "quorp.timer", "quorp.path"}) {
    std::string text = Slurp(kExamples + unit);
    const std::string installed = "/usr/local/bin/quorp";
    if (const size_t at = text.find(installed); at != std::string::npos) {
      text.replace(at, installed.size(), QUORP_BIN);
    }
    WriteFile(std::string("units/") + unit, text);
  }
  RunOptions options;
  options.args = {"verify", "--man=no", Path("units/quorp.service"),
                  Path("units/quorp.timer"), Path("units/quorp.path")};
  const RunResult r =
      testing_support::RunProgram("/usr/bin/systemd-analyze", options);
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("", r.err);
}

}  // namespace
}  // namespace e2e
