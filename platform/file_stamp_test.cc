// File identities over real files: every kind of change a sysop's editor or
// a host program makes shows, and only settled stamps are vouched for.
#include "platform/file_stamp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/temp_host.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The directory of table case `i`: "c0", "c1"... Built by appending, as
// gcc 12 at -O3 takes a literal added to a temporary string for an
// overlapping copy (-Wrestrict).
std::string CaseDir(size_t i) {
  std::string dir = "c";
  dir += std::to_string(i);
  return dir;
}

void Overwrite(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class FileStampTest : public testing_support::TempHost {
 protected:
  // Waits until ChangesWouldShow vouches for `identity` of `rel`, as it will
  // kSettleSeconds after its last change; false after a deadline.
  bool WaitUntilVouched(const std::string& rel, const FileStamp& identity) {
    const RealTime deadline{RealTimeNow().seconds + 4 * kSettleSeconds, 0};
    while (!ChangesWouldShow(Path(rel), identity, RealTimeNow())) {
      if (RealTimeNow() > deadline) {
        return false;
      }
      usleep(20000);
    }
    return true;
  }
};

// Once its stamps are vouched for, every kind of change to the file gives
// it another identity, even one within the same clock tick as the last.
TEST_F(FileStampTest, EveryChangeToAVouchedFileGivesAnotherIdentity) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;  // of the directory
  };
  const Case kCases[] = {
      {"same bytes rewritten",
       [](const std::string& dir) {
         Overwrite(dir + "/TELV.INI", "[quorp]\r\n");
       }},
      {"same size, other bytes",
       [](const std::string& dir) {
         Overwrite(dir + "/TELV.INI", "[QUORP]\r\n");
       }},
      {"replaced by rename",
       [](const std::string& dir) {
         Overwrite(dir + "/NEW.INI", "[quorp]\r\n");
         fs::rename((dir + "/NEW.INI"), (dir + "/TELV.INI"));
       }},
      {"permissions",
       [](const std::string& dir) {
         fs::permissions((dir + "/TELV.INI"), fs::perms::owner_read);
       }},
      {"another link",
       [](const std::string& dir) {
         fs::create_hard_link((dir + "/TELV.INI"), (dir + "/LINK.INI"));
       }},
  };
  std::vector<FileStamp> before;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    WriteFile(CaseDir(i) + "/TELV.INI", "[quorp]\r\n");
  }
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const std::string rel = CaseDir(i) + "/TELV.INI";
    const std::optional<FileStamp> identity = StampOfPath(Path(rel));
    ASSERT_TRUE(identity.has_value()) << kCases[i].what;
    EXPECT_EQ(identity, StampOfPath(Path(rel))) << kCases[i].what;
    before.push_back(*identity);
  }
  ASSERT_TRUE(WaitUntilVouched("c0/TELV.INI", before.back()))
      << "the temporary directory's file system keeps no trusted stamps";
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const std::string dir = CaseDir(i);
    kCases[i].change(Path(dir));
    const std::optional<FileStamp> after = StampOfPath(Path(dir + "/TELV.INI"));
    ASSERT_TRUE(after.has_value()) << kCases[i].what;
    EXPECT_NE(before[i], *after) << kCases[i].what;
  }
}

TEST_F(FileStampTest, FollowsLinksAndFailsWhereOpenWould) {
  WriteFile("TELV.INI", "x");
  fs::create_symlink(Path("TELV.INI"), Path("LINK.INI"));
  EXPECT_EQ(StampOfPath(Path("TELV.INI")), StampOfPath(Path("LINK.INI")));
  EXPECT_EQ(1, StampOfPath(Path("LINK.INI"))->size);
  // The same identity with the link's owner beside it, none for a file.
  std::optional<uint32_t> link_owner = 1;
  EXPECT_EQ(StampOfPath(Path("TELV.INI")),
            StampAndLinkOfPath(Path("telv.ini"), &link_owner));
  EXPECT_EQ(std::nullopt, link_owner);
  EXPECT_EQ(StampOfPath(Path("TELV.INI")),
            StampAndLinkOfPath(Path("LINK.INI"), &link_owner));
  EXPECT_EQ(geteuid(), link_owner);
  fs::remove(Path("TELV.INI"));
  EXPECT_FALSE(StampOfPath(Path("LINK.INI")).has_value());
  EXPECT_FALSE(StampAndLinkOfPath(Path("LINK.INI"), &link_owner).has_value());
  EXPECT_FALSE(StampOfPath(Path("MISSING.INI")).has_value());
  EXPECT_FALSE(StampOfPath(std::string("A\0B", 3)).has_value());
}

TEST_F(FileStampTest, OnlySettledStampsAreVouchedFor) {
  WriteFile("TELV.INI", "x");
  const FileStamp identity = *StampOfPath(Path("TELV.INI"));
  const RealTime stamp = identity.changed;
  struct Case {
    RealTime since;
    bool vouched;
  };
  const Case kCases[] = {
      {stamp, false},
      {{stamp.seconds + kSettleSeconds - 1, stamp.nanoseconds}, false},
      {{stamp.seconds + kSettleSeconds, stamp.nanoseconds}, true},
      {{stamp.seconds + 3600, 0}, true},
      // A clock set back: the stamp lies after `since`.
      {{stamp.seconds - 3600, 0}, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.vouched, ChangesWouldShow(Path("TELV.INI"), identity, c.since))
        << c.since.seconds - stamp.seconds;
  }
  const RealTime later{stamp.seconds + 3600, 0};
  EXPECT_FALSE(ChangesWouldShow(Path("MISSING/TELV.INI"), identity, later));
  // /proc is no file system whose stamps mean a change.
  EXPECT_FALSE(ChangesWouldShow("/proc/self/status", identity, later));
}

// The file system stamps a new file from the clock that RealTimeNow reads.
TEST_F(FileStampTest, RealTimeNowIsTheClockOfTheStamps) {
  const RealTime now = RealTimeNow();
  EXPECT_GE(now.nanoseconds, 0);
  EXPECT_LT(now.nanoseconds, 1000000000);
  WriteFile("TELV.INI", "x");
  const std::optional<FileStamp> identity = StampOfPath(Path("TELV.INI"));
  ASSERT_TRUE(identity.has_value());
  EXPECT_LE(identity->changed.seconds, RealTimeNow().seconds);
  EXPECT_GE(identity->changed.seconds, now.seconds - 1);
}

}  // namespace
}  // namespace platform
