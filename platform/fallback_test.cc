// The ways files are made and renamed on file systems without unnamed
// files (O_TMPFILE) or RENAME_NOREPLACE, which tests/faulty_calls.cc makes
// of the real one: the same promises as on any other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/file_util.h"
#include "platform/rename.h"
#include "platform/whole_file.h"
#include "tests/scoped_env.h"
#include "tests/temp_host.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class NoTmpfileTest : public testing_support::TempHost {
 protected:
  void SetUp() override {
    TempHost::SetUp();
    MakeDir("tmp");
    // The file system of the test, as the code under test sees it.
    ASSERT_EQ(-1, open(Path("tmp").c_str(), O_TMPFILE | O_RDWR, 0600));
    ASSERT_EQ(EINVAL, errno);
  }

 private:
  const testing_support::ScopedEnv no_tmpfile_{"QUORP_TEST_NO_TMPFILE", "1"};
};

TEST_F(NoTmpfileTest, TemporaryFileStillHasNoName) {
  const testing_support::ScopedEnv tmpdir("TMPDIR", Path("tmp"));
  File file = OpenTemporaryFile();
  ASSERT_TRUE(file.is_open());
  EXPECT_TRUE(fs::is_empty(Path("tmp")));
  ASSERT_EQ(5, file.Write("bytes", 5));
  char back[5];
  ASSERT_EQ(5, file.ReadAt(back, sizeof back, 0));
  EXPECT_EQ("bytes", std::string(back, sizeof back));
}

TEST_F(NoTmpfileTest, WholeFileIsMadeAtItsNameOnlyWhereNothingStands) {
  const mode_t old_mask = umask(027);
  const NewFile made = CreateWholeFile(Path("tmp/TELV.INI"), "a\r\nb");
  umask(old_mask);
  ASSERT_EQ(NewFile::kCreated, made);
  EXPECT_EQ("a\r\nb", ReadFile("tmp/TELV.INI"));
  struct stat st {};
  ASSERT_EQ(0, stat(Path("tmp/TELV.INI").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 0777);

  fs::create_symlink(Path("tmp/missing"), Path("tmp/LINK.INI"));
  for (const char* name : {"TELV.INI", "LINK.INI"}) {
    EXPECT_EQ(NewFile::kExists, CreateWholeFile(Path("tmp/") + name, "mine"))
        << name;
  }
  EXPECT_EQ("a\r\nb", ReadFile("tmp/TELV.INI"));
  EXPECT_FALSE(fs::exists(Path("tmp/missing")));  // not made through the link
  EXPECT_EQ(NewFile::kCannotCreate, CreateWholeFile(Path("none/X.INI"), ""));
}

class NoRenameNoReplaceTest : public testing_support::TempHost {
 protected:
  void SetUp() override {
    TempHost::SetUp();
    WriteFile("PROBE", "");
    ASSERT_EQ(-1, renameat2(AT_FDCWD, Path("PROBE").c_str(), AT_FDCWD,
                            Path("PROBED").c_str(), RENAME_NOREPLACE));
    ASSERT_EQ(EINVAL, errno);
  }

 private:
  const testing_support::ScopedEnv no_flag_{"QUORP_TEST_NO_RENAME_NOREPLACE",
                                            "1"};
};

TEST_F(NoRenameNoReplaceTest, RenameLeavesWhatStandsAlone) {
  WriteFile("A", "a");
  WriteFile("B", "b");
  fs::create_symlink(Path("nowhere"), Path("LINK"));
  EXPECT_EQ(1, RenameNoReplace(Path("A"), Path("B")));
  EXPECT_EQ(1, RenameNoReplace(Path("A"), Path("LINK")));
  EXPECT_EQ("a", ReadFile("A"));
  EXPECT_EQ("b", ReadFile("B"));
  EXPECT_EQ(0, RenameNoReplace(Path("A"), Path("C")));
  EXPECT_EQ("a", ReadFile("C"));
  EXPECT_FALSE(Exists("A"));  // moved, not copied
  EXPECT_EQ(-1, RenameNoReplace(Path("A"), Path("D")));
}

// A link set aside must move as the link, never through it to its target.
TEST_F(NoRenameNoReplaceTest, RenameMovesALinkItself) {
  WriteFile("target", "theirs");
  fs::create_symlink(Path("target"), Path("LINK"));
  ASSERT_EQ(0, RenameNoReplace(Path("LINK"), Path("MOVED")));
  EXPECT_TRUE(fs::is_symlink(Path("MOVED")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("LINK"))));
  EXPECT_EQ("theirs", ReadFile("target"));
}

}  // namespace
}  // namespace platform
