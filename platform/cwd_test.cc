// The current directory: queried at any length, changed through host paths.
#include "platform/cwd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/temp_host.h"

namespace platform {
namespace {

// Changes directory inside a temporary host and compares the outcome with dir(), the absolute path
// of that host. The tests start with dir() as the current directory: relative names, and the check
// that a failed change moves nothing, depend on it.
class CwdTest : public testing_support::TempHost {};

TEST_F(CwdTest, ChangesThroughDrivePathInAnyCase) {
  MakeDir("bbs/net");
  ASSERT_EQ(0, setenv("TELV_DRIVE_C", dir().c_str(), 1));
  const bool changed = ChangeDirectory("C:\\BBS\\NET\\");
  // Unset before the ASSERT, which leaves the test at once on failure and would skip this.
  unsetenv("TELV_DRIVE_C");
  ASSERT_TRUE(changed);
  EXPECT_EQ(dir() + "/bbs/net", CurrentDirectory());
  ASSERT_TRUE(ChangeDirectory(".."));
  EXPECT_EQ(dir() + "/bbs", CurrentDirectory());
}

TEST_F(CwdTest, FailedChangeStaysPut) {
  WriteFile("FILE", "x");
  EXPECT_FALSE(ChangeDirectory("MISSING\\"));
  EXPECT_FALSE(ChangeDirectory("FILE"));
  EXPECT_FALSE(ChangeDirectory(""));
  EXPECT_EQ(dir(), CurrentDirectory());
}

// A fixed buffer would cut a long path or overflow.
TEST_F(CwdTest, QueriesPathsLongerThanAnyFixedBuffer) {
  std::string rel;
  const std::string kName(200, 'd');
  // 15 names and 14 slashes make 3,014 characters, so the query buffer has to double from 256 to
  // at least 4,096 bytes.
  for (int i = 0; i < 15; ++i) {  // about 3,000 characters
    rel += (rel.empty() ? "" : "/") + kName;
  }
  MakeDir(rel);
  ASSERT_TRUE(ChangeDirectory(rel));
  EXPECT_EQ(dir() + "/" + rel, CurrentDirectory());
}

TEST(SelectDrive, AcceptsOnlyDriveLetters) {
  EXPECT_TRUE(SelectDrive(0));
  EXPECT_TRUE(SelectDrive(25));
  EXPECT_FALSE(SelectDrive(-1));
  EXPECT_FALSE(SelectDrive(26));
}

}  // namespace
}  // namespace platform
