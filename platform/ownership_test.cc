// Owner and mode of real files: the bits as set, links followed, host
// paths translated, and a missing name.
#include "platform/ownership.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tests/temp_host.h"

namespace platform {
namespace {

class OwnershipTest : public testing_support::TempHost {};

TEST_F(OwnershipTest, ReportsModeAndOwnerOfWhatThePathNames) {
  WriteFile("net/local.net", "x");
  ASSERT_EQ(0, chmod(Path("net/local.net").c_str(), 0620));
  ASSERT_EQ(0, chmod(Path("net").c_str(), 01777));
  ASSERT_EQ(0, symlink("local.net", Path("net/link").c_str()));

  struct Case {
    const char* host_path;
    unsigned mode;
  };
  const Case kCases[] = {
      {"net/local.net", 0620},
      {"NET\\LOCAL.NET", 0620},  // translated as every open is
      {"net/link", 0620},        // the link is followed
      {"NET\\", 01777},
  };
  for (const Case& c : kCases) {
    const std::optional<Ownership> ownership = OwnershipOfPath(c.host_path);
    ASSERT_TRUE(ownership.has_value()) << c.host_path;
    EXPECT_EQ(c.mode, ownership->mode) << c.host_path;
    EXPECT_EQ(geteuid(), ownership->owner) << c.host_path;
  }
  EXPECT_EQ(geteuid(), EffectiveUserId());
}

TEST_F(OwnershipTest, MissingNameHasNone) {
  errno = 0;
  EXPECT_FALSE(OwnershipOfPath("NET\\NOTHING").has_value());
  EXPECT_EQ(ENOENT, errno);
  ASSERT_EQ(0, symlink("nowhere", Path("dangling").c_str()));
  EXPECT_FALSE(OwnershipOfPath("dangling").has_value());
}

// The owner of a link is told only for a link, found as every open finds
// its name, and never that of what it points to.
TEST_F(OwnershipTest, LinkOwnerIsTheLinksOwn) {
  WriteFile("telv.ini", "x");
  ASSERT_EQ(0, symlink("telv.ini", Path("link.ini").c_str()));
  ASSERT_EQ(0, symlink("nowhere", Path("dangling.ini").c_str()));
  EXPECT_EQ(geteuid(), LinkOwner("LINK.INI"));
  EXPECT_EQ(geteuid(), LinkOwner("dangling.ini"));
  EXPECT_FALSE(LinkOwner("telv.ini").has_value());
  EXPECT_FALSE(LinkOwner("none.ini").has_value());
  if (geteuid() == 0) {
    ASSERT_EQ(0, lchown(Path("link.ini").c_str(), 4242, 4242));
    EXPECT_EQ(4242u, LinkOwner("link.ini"));
    EXPECT_EQ(0u, OwnershipOfPath("link.ini")->owner);
  }
}

}  // namespace
}  // namespace platform
