// netpkt add beside other writers and readers: many adds to one file at
// once, and an add whose text comes slowly while quorp scans the file.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "tests/e2e/netpkt_host.h"
#include "tests/e2e/quorp_host.h"
#include "tests/host_files.h"

namespace e2e {
namespace {

using testing_support::HeaderBytes;
using testing_support::MailPacket;
using testing_support::Packet;
using testing_support::RunResult;
using namespace std::string_literals;

// The texts of the packets in `bytes` by recipient name; fails the test
// when a packet is cut short or two have one name.
std::map<std::string, std::string> TextsByName(const std::string& bytes) {
  std::map<std::string, std::string> texts;
  size_t offset = 0;
  while (offset < bytes.size()) {
    net_header_rec h;
    EXPECT_LE(offset + kHeaderSize, bytes.size()) << "cut header at " << offset;
    if (offset + kHeaderSize > bytes.size()) {
      break;
    }
    std::memcpy(&h, bytes.data() + offset, kHeaderSize);
    const uint64_t size = PacketSize(h);
    EXPECT_LE(offset + size, bytes.size()) << "cut packet at " << offset;
    if (offset + size > bytes.size()) {
      break;
    }
    const std::string text =
        bytes.substr(offset + PacketTextOffset(h), h.length);
    const std::string name = text.substr(0, text.find('\0'));
    EXPECT_TRUE(texts.emplace(name, text).second) << name << " twice";
    offset += size;
  }
  return texts;
}

// 50 adds start at once on a file that does not exist yet: some with short
// texts, some from a pipe, some with texts that take several writes each.
// Every packet must come out whole, and each exactly once.
TEST_F(NetpktTest, ParallelAddsEachAppendOneWholePacket) {
  const std::string big(2500000, 'b');
  WriteFile("BIG", big);
  const RunResult r = Bash(
      "for i in $(seq 50); do\n"
      "  case $((i % 10)) in\n"
      "    0) \"$NETPKT\" add OUT.NET --to 1@1 --from 1@1 --name N$i"
      " --text-file BIG & ;;\n"
      "    5) printf 'piped %s' $i | \"$NETPKT\" add OUT.NET --to 1@1"
      " --from 1@1 --name N$i --text-file - & ;;\n"
      "    *) \"$NETPKT\" add OUT.NET --to 1@1 --from 1@1 --name N$i"
      " --text \"short $i\" & ;;\n"
      "  esac\n"
      "  pids+=($!)\n"
      "done\n"
      "failed=0\n"
      "for pid in \"${pids[@]}\"; do wait $pid || failed=$((failed + 1)); "
      "done\n"
      "echo \"failed $failed\"\n");
  EXPECT_EQ("failed 0\n", r.out) << r.err;
  const std::map<std::string, std::string> texts =
      TextsByName(ReadFile("OUT.NET").value_or(""));
  EXPECT_EQ(50u, texts.size());
  for (int i = 1; i <= 50; ++i) {
    // Appended: gcc 12 at -O3 takes a literal added to a temporary string
    // for an overlapping copy (-Wrestrict).
    std::string name = "N";
    name += std::to_string(i);
    std::string body = i % 10 == 0 ? big : i % 10 == 5 ? "piped " : "short ";
    if (i % 10 != 0) {
      body += std::to_string(i);
    }
    const auto found = texts.find(name);
    ASSERT_NE(texts.end(), found) << name;
    EXPECT_TRUE(found->second == name + '\0' + body) << name;
  }
}

// A header that quorp must never act on: its first bytes spell "ALICE"
// and a NUL, so it can begin the text of ALICE's mail, and it announces
// mail for EVE behind it.
std::string ForgedMailForEve() {
  net_header_rec h{};
  std::memcpy(&h, "ALICE", 6);
  h.main_type = kMainTypeNameMail;
  const std::string text = "EVE\0forged"s;
  h.length = static_cast<uint32_t>(text.size());
  return HeaderBytes(h) + text;
}

class NetpktBesideQuorp : public QuorpHost {};

// The text of ALICE's mail comes from a FIFO, the forged packet first.
// While netpkt still waits for the rest, quorp scans LOCAL.NET: BOB's
// handler holds the scan until the script lets it go, then quorp reads on
// behind BOB's packet. It must find nothing there yet: a header written
// before its text were known would make quorp read the body as packets.
// Once the add is done, a second run hands ALICE her mail whole.
TEST_F(NetpktBesideQuorp, AddFromASlowPipeForgesNothingWhileQuorpScans) {
  const std::string bob = MailPacket("BOB\0hi"s);
  WriteFile("NET/LOCAL.NET", bob);
  WriteFile("TELV.INI", "[quorp]\r\nBOB=bob\r\nALICE=alice\r\nEVE=eve\r\n");
  WriteScript("bin/bob", "touch bob.started\nread line < gate\n");
  for (const char* name : {"alice", "eve"}) {
    WriteScript("bin/"s + name, "cat \"NET/$1\" >> "s + name + ".got\n");
  }
  const std::string first = ForgedMailForEve() + std::string(200000, 'f');
  const std::string rest = "the end";
  WriteFile("FIRST", first);
  WriteFile("REST", rest);

  const RunResult r = Bash(
      "mkfifo text gate\n"
      "exec 5<>gate\n"  // never blocks; bob's read waits for a line
      "\"$NETPKT\" add NET/LOCAL.NET --to 0@1 --from 1@2 --text-file text &\n"
      "add=$!\n"
      "exec 3>text\n"
      // Returns once netpkt has read all but a pipe's buffer of it, the
      // forged packet included.
      "cat FIRST >&3\n"
      "\"$QUORP\" > run1.out 5>&- 3>&- &\n"
      "quorp=$!\n"
      "for i in $(seq 1000); do [ -e bob.started ] && break; sleep 0.01; "
      "done\n"
      "echo go >&5\n"
      "wait $quorp; echo \"run1 $?\"\n"
      "cat REST >&3; exec 3>&-\n"
      "wait $add; echo \"add $?\"\n"
      "\"$QUORP\" > run2.out 5>&-; echo \"run2 $?\"\n",
      "",
      {{"TELV_NET", std::nullopt}, {"PATH", Path("bin") + ":/usr/bin:/bin"}});
  EXPECT_EQ("run1 0\nadd 0\nrun2 0\n", r.out) << r.err;

  const std::string alice =
      Packet(Header(1, 2, 0, 1, kMainTypeNameMail), "", first + rest);
  // Compared whole, but not printed: the text is 200 kB.
  EXPECT_TRUE(Marked(Marked(bob + alice, 0), bob.size()) ==
              ReadFile("NET/LOCAL.NET"));
  EXPECT_TRUE(alice == ReadFile("alice.got"));
  EXPECT_FALSE(Exists("eve.got"));
  EXPECT_EQ(std::string::npos, ReadFile("run1.out").value_or("").find("ALICE"));
}

}  // namespace
}  // namespace e2e
