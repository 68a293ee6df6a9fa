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

}  // namespace
}  // namespace platform
