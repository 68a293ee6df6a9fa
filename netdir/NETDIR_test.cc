// Tests of the network number selection rule and of the network lookup
// against CONFIG.DAT and NETWORKS.DAT written into a temporary host.
#include "netdir/NETDIR.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cwd.h"
#include "platform/env.h"
#include "tests/host_files.h"
#include "tests/scoped_env.h"
#include "tests/temp_host.h"

namespace {

using testing_support::ConfigDat;
using testing_support::NetworkRecord;

using testing_support::ScopedEnv;

std::string Bytes(const net_networks_rec& rec) {
  return std::string(reinterpret_cast<const char*>(&rec), sizeof rec);
}

const std::string kZeroRecord(sizeof(net_networks_rec), '\0');

// Record k of the lists below: name "NETk", dir "netk/", sysnum 100 + k.
std::string Record(int k) {
  return NetworkRecord("NET" + std::to_string(k),
                       "net" + std::to_string(k) + "/",
                       static_cast<uint16_t>(100 + k));
}

std::string ListOf(int count) {
  std::string list;
  for (int k = 0; k < count; ++k) {
    list += Record(k);
  }
  return list;
}

TEST(GetDefNetNum, FollowsTheSelectionRule) {
  struct Case {
    const char* env;  // TELV_NET, or null for unset
    std::vector<const char*> args;
    int16_t netnum;
  };
  const Case kCases[] = {
      {nullptr, {}, 0},
      {nullptr, {"QUORP.NET"}, 0},
      {"2", {}, 2},
      {"2", {"QUORP.NET", ".1"}, 1},  // the argument overrides $TELV_NET
      {"2", {"QUORP.NET"}, 2},        // other arguments are passed over
      {nullptr, {".1", ".3"}, 3},     // the last one wins
      {"5", {"."}, 0},
      {"5", {".x"}, 0},
      {"5", {".\\MAIL"}, 0},  // a relative path counts too
      {nullptr, {".+7"}, 7},
      {nullptr, {".7abc"}, 7},
      {nullptr, {". 7"}, 7},
      {nullptr, {". \t\n\v\f\r7"}, 7},
      {nullptr, {".-1"}, -1},
      {nullptr, {".+-3"}, 0},  // one sign only
      {nullptr, {".- 3"}, 0},  // no white space after the sign
      {"abc", {}, 0},
      {"", {}, 0},
      {" 12", {}, 12},
      {"65537", {}, 1},
      {"40000", {}, -25536},
      {"-32768", {}, -32768},
      {"32768", {}, -32768},
      {"-65537", {}, -1},
      // Far more digits than any integer holds: still the low 16 bits.
      {"99999999999999999999", {}, -1},
      {"-99999999999999999999", {}, 1},
      {nullptr, {".4", nullptr, ".9"}, 4},  // the null entry ends the vector
  };
  for (const Case& c : kCases) {
    ScopedEnv env("TELV_NET", c.env);
    std::vector<const char*> av = {"prog"};
    av.insert(av.end(), c.args.begin(), c.args.end());
    av.push_back(nullptr);
    std::string args;
    for (const char* arg : c.args) {
      args += std::string(" [") + (arg == nullptr ? "null" : arg) + "]";
    }
    EXPECT_EQ(c.netnum, GetDefNetNum(av.data()))
        << "TELV_NET=" << (c.env == nullptr ? "(unset)" : c.env) << args;
  }
}

class NetDirTest : public testing_support::TempHost {
 protected:
  // Looks `netnum` up into a record full of stale bytes. Returns the record
  // and sets `output` to what the lookup printed, and `used` (when given) to
  // the number of the record it says it read.
  std::string Lookup(int16_t netnum, std::string* output,
                     int16_t* used = nullptr) {
    net_networks_rec rec;
    std::memset(&rec, 0xA5, sizeof rec);
    testing::internal::CaptureStdout();
    net_networks_rec* result = used == nullptr
                                   ? GetNetRec(&rec, netnum)
                                   : GetNetRecUsed(&rec, netnum, used);
    (void)std::fflush(stdout);
    *output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(&rec, result);
    return Bytes(rec);
  }

  // Enters a fresh subdirectory of the host, for a case of its own.
  void EnterCaseDir(const std::string& rel) {
    MakeDir(rel);
    ASSERT_TRUE(platform::ChangeDirectory(Path(rel))) << rel;
  }
};

// Only whole records count, and a number without one gets record 0, or
// zeros where there is none.
TEST_F(NetDirTest, ReadsTheRecordOfTheNumberElseRecordZero) {
  WriteFile("CONFIG.DAT", ConfigDat("data"));
  const std::string kThree = ListOf(3);
  // 64 KiB or more, which must not look nearly empty.
  const std::string kLong = ListOf(700);
  const std::string kShort = ListOf(2) + std::string(50, 'x');
  const std::string kForty = std::string(40, 'f');
  struct Case {
    const char* what;
    std::string list;
    int16_t netnum;
    std::string record;
    int16_t used;  // the number of the record it says it read
  };
  const Case kCases[] = {
      {"3 records", kThree, 0, Record(0), 0},
      {"3 records", kThree, 1, Record(1), 1},
      {"3 records", kThree, 2, Record(2), 2},
      {"3 records", kThree, 3, Record(0), 0},
      {"3 records", kThree, 40, Record(0), 0},
      {"3 records", kThree, -1, Record(0), 0},
      {"3 records", kThree, -600, Record(0), 0},
      {"3 records", kThree, std::numeric_limits<int16_t>::min(), Record(0), 0},
      {"3 records", kThree, std::numeric_limits<int16_t>::max(), Record(0), 0},
      {"700 records", kLong, 655, Record(655), 655},
      {"700 records", kLong, 656, Record(656), 656},
      {"700 records", kLong, 699, Record(699), 699},
      {"700 records", kLong, 700, Record(0), 0},
      {"250 bytes", kShort, 1, Record(1), 1},
      {"250 bytes", kShort, 2, Record(0), 0},
      {"40 bytes", kForty, 0, kForty + std::string(60, '\0'), 0},
      {"40 bytes", kForty, 7, kForty + std::string(60, '\0'), 0},
      {"empty", "", 0, kZeroRecord, 0},
      {"empty", "", 3, kZeroRecord, 0},
  };
  for (const Case& c : kCases) {
    WriteFile("data/NETWORKS.DAT", c.list);
    std::string output;
    int16_t used = -1;
    EXPECT_EQ(c.record, Lookup(c.netnum, &output, &used))
        << c.what << " " << c.netnum;
    EXPECT_EQ(c.used, used) << c.what << " " << c.netnum;
    EXPECT_EQ("", output) << c.what << " " << c.netnum;
  }
}

TEST_F(NetDirTest, ReportsMissingFilesAndLeavesTheRecordZero) {
  struct Case {
    const char* datadir;  // CONFIG.DAT's, or null for no CONFIG.DAT
    const char* list;     // where NETWORKS.DAT lies, or null for nowhere
    const char* output;
    std::string record;
  };
  const Case kCases[] = {
      {nullptr, "DATA/NETWORKS.DAT",
       "Unable to open CONFIG.DAT.  Assuming data dir is './data'\n",
       Record(1)},
      {nullptr, nullptr,
       "Unable to open CONFIG.DAT.  Assuming data dir is './data'\n"
       "DATA/NETWORKS.DAT not found.\n",
       kZeroRecord},
      {"data", nullptr, "data/NETWORKS.DAT not found.\n", kZeroRecord},
      {"C:\\BBS\\DATA", nullptr, "C:\\BBS\\DATA/NETWORKS.DAT not found.\n",
       kZeroRecord},
  };
  int iCase = 0;
  for (const Case& c : kCases) {
    const std::string kCaseDir = "case" + std::to_string(iCase++);
    ASSERT_TRUE(platform::ChangeDirectory(dir()));
    if (c.datadir != nullptr) {
      WriteFile(kCaseDir + "/CONFIG.DAT", ConfigDat(c.datadir));
    }
    if (c.list != nullptr) {
      WriteFile(kCaseDir + "/" + c.list, ListOf(3));
    }
    EnterCaseDir(kCaseDir);
    std::string output;
    EXPECT_EQ(c.record, Lookup(1, &output)) << kCaseDir;
    EXPECT_EQ(c.output, output) << kCaseDir;
  }
}

TEST_F(NetDirTest, FindsTheListThroughADosFormDataDir) {
  ScopedEnv drive("TELV_DRIVE_C", dir().c_str());
  WriteFile("BBS/DATA/NETWORKS.DAT", ListOf(3));
  // A trailing backslash gives two separators in a row, which still works.
  for (const char* datadir : {"C:\\BBS\\DATA", "C:\\BBS\\DATA\\"}) {
    WriteFile("CONFIG.DAT", ConfigDat(datadir));
    std::string output;
    EXPECT_EQ(Record(2), Lookup(2, &output)) << datadir;
    EXPECT_EQ("", output) << datadir;
  }
}

TEST_F(NetDirTest, AllocatesARecordWhenGivenNone) {
  struct FreeRecord {
    void operator()(net_networks_rec* rec) const { std::free(rec); }
  };
  struct Case {
    bool files;  // CONFIG.DAT and its list written first
    std::string record;
  };
  const Case kCases[] = {{false, kZeroRecord}, {true, Record(1)}};
  for (const Case& c : kCases) {
    if (c.files) {
      WriteFile("CONFIG.DAT", ConfigDat("data"));
      WriteFile("data/NETWORKS.DAT", ListOf(3));
    }
    testing::internal::CaptureStdout();
    std::unique_ptr<net_networks_rec, FreeRecord> rec(GetNetRec(nullptr, 1));
    (void)testing::internal::GetCapturedStdout();
    ASSERT_NE(nullptr, rec) << c.files;
    EXPECT_EQ(c.record, Bytes(*rec)) << c.files;
  }
}

// datadir may fill its whole field, with or without a NUL inside it; the
// byte after the field must not join the path.
TEST_F(NetDirTest, TakesTheDataDirUpToTheEndOfItsField) {
  for (size_t iLen : {size_t{66}, size_t{80}, sizeof(configrec::datadir)}) {
    const std::string kDataDir(iLen, 'd');
    std::string config = ConfigDat(kDataDir);
    config[offsetof(configrec, datadir) + sizeof(configrec::datadir)] = 'X';
    WriteFile("CONFIG.DAT", config);
    std::string output;
    EXPECT_EQ(kZeroRecord, Lookup(1, &output)) << iLen;
    EXPECT_EQ(kDataDir + "/NETWORKS.DAT not found.\n", output) << iLen;

    WriteFile(kDataDir + "/NETWORKS.DAT", ListOf(2));
    EXPECT_EQ(Record(1), Lookup(1, &output)) << iLen;
    EXPECT_EQ("", output) << iLen;
  }
}

TEST_F(NetDirTest, ReadsAShortConfigAsZeroFilled) {
  WriteFile("data/NETWORKS.DAT", ListOf(2));
  struct Case {
    std::string config;
    std::string record;
    const char* output;
  };
  const std::string kHead(offsetof(configrec, datadir), '\xff');
  const Case kCases[] = {
      {kHead + "data", Record(1), ""},  // ends inside datadir, before a NUL
      {kHead.substr(0, 100), kZeroRecord, "/NETWORKS.DAT not found.\n"},
      {"", kZeroRecord, "/NETWORKS.DAT not found.\n"},
  };
  for (const Case& c : kCases) {
    WriteFile("CONFIG.DAT", c.config);
    std::string output;
    EXPECT_EQ(c.record, Lookup(1, &output)) << c.config.size();
    EXPECT_EQ(c.output, output) << c.config.size();
  }
}

TEST_F(NetDirTest, GetNetDirCopiesTheWholeDirField) {
  WriteFile("CONFIG.DAT", ConfigDat("data"));
  const std::string kFullDir(sizeof(net_networks_rec::dir), 'd');
  struct Case {
    std::string dir;       // the dir field as stored
    std::string expected;  // what GetNetDir yields
  };
  const Case kCases[] = {
      {"net/", "net/"},
      {"C:\\BBS\\NET\\", "C:\\BBS\\NET\\"},
      {kFullDir.substr(1), kFullDir.substr(1)},
      {kFullDir, kFullDir},  // no NUL: sysnum's bytes must not follow
      {"", ""},
  };
  for (const Case& c : kCases) {
    WriteFile("data/NETWORKS.DAT",
              Record(0) + NetworkRecord("NET", c.dir, 0x4141));
    // Exactly kNetDirSize bytes on the heap, so a write past it shows.
    auto buf = std::make_unique<char[]>(kNetDirSize);
    std::memset(buf.get(), 'Z', kNetDirSize);
    EXPECT_EQ(buf.get(), GetNetDir(buf.get(), 1)) << c.dir;
    EXPECT_EQ(c.expected, std::string(buf.get())) << c.dir;
  }
}

TEST_F(NetDirTest, GetNetDirGivesTheEmptyTextWhenNothingIsFound) {
  char buf[kNetDirSize];
  std::memset(buf, 'Z', sizeof buf);
  testing::internal::CaptureStdout();
  EXPECT_EQ(buf, GetNetDir(buf, 1));
  EXPECT_EQ(
      "Unable to open CONFIG.DAT.  Assuming data dir is './data'\n"
      "DATA/NETWORKS.DAT not found.\n",
      testing::internal::GetCapturedStdout());
  EXPECT_STREQ("", buf);
}

TEST_F(NetDirTest, CdToNetDirEntersTheDirectory) {
  ScopedEnv drive("TELV_DRIVE_C", dir().c_str());
  WriteFile("CONFIG.DAT", ConfigDat("data"));
  WriteFile("data/NETWORKS.DAT", NetworkRecord("REL", "net1/", 1) +
                                     NetworkRecord("DOS", "C:\\NET\\", 2) +
                                     NetworkRecord("NONE", "", 3) +
                                     NetworkRecord("GONE", "missing/", 4));
  MakeDir("net1");
  MakeDir("NET");
  struct Case {
    int16_t netnum;
    std::string cwd;
  };
  const Case kCases[] = {
      {0, Path("net1")},
      {1, Path("NET")},
      {2, dir()},  // empty dir: nothing changes
      {3, dir()},  // no such directory: nothing changes
  };
  for (const Case& c : kCases) {
    ASSERT_TRUE(platform::ChangeDirectory(dir()));
    EXPECT_EQ(1, CdToNetDir(c.netnum)) << c.netnum;
    EXPECT_EQ(c.cwd, platform::CurrentDirectory().value_or("?")) << c.netnum;
  }
}

}  // namespace
