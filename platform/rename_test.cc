// Renames on a real directory: what replaces, what refuses, and links moved
// as themselves.
#include "platform/rename.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/temp_host.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class RenameTest : public testing_support::TempHost {};

TEST_F(RenameTest, RenameFileReplacesWhatStandsAtTheName) {
  WriteFile("NEW", "new");
  WriteFile("OLD", "old");
  ASSERT_TRUE(RenameFile(Path("NEW"), Path("OLD")));
  EXPECT_EQ("new", ReadFile("OLD"));
  EXPECT_FALSE(Exists("NEW"));
  EXPECT_FALSE(RenameFile(Path("NEW"), Path("OLD")));  // nothing to rename
  EXPECT_EQ("new", ReadFile("OLD"));
}

TEST_F(RenameTest, RenameNoReplaceLeavesWhatStandsAlone) {
  WriteFile("A", "a");
  WriteFile("B", "b");
  fs::create_symlink(Path("nowhere"), Path("LINK"));
  EXPECT_EQ(1, RenameNoReplace(Path("A"), Path("B")));
  EXPECT_EQ(1, RenameNoReplace(Path("A"), Path("LINK")));
  EXPECT_EQ("a", ReadFile("A"));
  EXPECT_EQ("b", ReadFile("B"));
  EXPECT_EQ(0, RenameNoReplace(Path("A"), Path("C")));
  EXPECT_EQ("a", ReadFile("C"));
  EXPECT_FALSE(Exists("A"));
  EXPECT_EQ(-1, RenameNoReplace(Path("A"), Path("D")));
}

// A link set aside must move as the link, never through it to its target.
TEST_F(RenameTest, RenameNoReplaceMovesALinkItself) {
  WriteFile("target", "theirs");
  fs::create_symlink(Path("target"), Path("LINK"));
  ASSERT_EQ(0, RenameNoReplace(Path("LINK"), Path("MOVED")));
  EXPECT_TRUE(fs::is_symlink(Path("MOVED")));
  EXPECT_EQ("theirs", ReadFile("target"));
}

TEST_F(RenameTest, SyncDirectoryNeedsADirectory) {
  MakeDir("net");
  EXPECT_TRUE(SyncDirectory(Path("net")));
  EXPECT_TRUE(SyncDirectory(""));  // the current directory
  EXPECT_FALSE(SyncDirectory(Path("missing")));
}

}  // namespace
}  // namespace platform
