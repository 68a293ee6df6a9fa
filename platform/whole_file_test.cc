// Whole new files on a real directory: the bytes and mode of what is made,
// nothing made or changed where something stands, and nothing left behind.
#include "platform/whole_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/temp_host.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class WholeFileTest : public testing_support::TempHost {
 protected:
  std::vector<std::string> Names(const std::string& rel) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Path(rel))) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

TEST_F(WholeFileTest, MakesTheFileWithItsBytesAndTheUsualMode) {
  MakeDir("bbs");
  // No umask makes it writable by others; a stricter one is kept.
  const mode_t old_mask = umask(002);
  const NewFile made = CreateWholeFile(Path("bbs/TELV.INI"), "a\r\nb\0c");
  umask(027);
  EXPECT_EQ(NewFile::kCreated, CreateWholeFile(Path("bbs/OTHER.INI"), ""));
  umask(old_mask);
  ASSERT_EQ(NewFile::kCreated, made);
  EXPECT_EQ(std::string("a\r\nb", 4), ReadFile("bbs/TELV.INI"));
  struct stat st {};
  ASSERT_EQ(0, stat(Path("bbs/TELV.INI").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
  ASSERT_EQ(0, stat(Path("bbs/OTHER.INI").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 0777);
  ASSERT_EQ(0, unlink(Path("bbs/OTHER.INI").c_str()));
  EXPECT_EQ(std::vector<std::string>{"TELV.INI"}, Names("bbs"));
  // Host paths are translated.
  EXPECT_EQ(NewFile::kCreated, CreateWholeFile("bbs\\OTHER.INI", ""));
  EXPECT_EQ("", ReadFile("bbs/OTHER.INI"));
}

TEST_F(WholeFileTest, ChangesNothingWhereSomethingStands) {
  WriteFile("bbs/FILE.INI", "theirs");
  MakeDir("bbs/DIR.INI");
  fs::create_symlink(Path("bbs/missing"), Path("bbs/LINK.INI"));
  for (const char* name : {"FILE.INI", "DIR.INI", "LINK.INI"}) {
    EXPECT_EQ(NewFile::kExists, CreateWholeFile(Path("bbs/") + name, "mine"))
        << name;
  }
  EXPECT_EQ("theirs", ReadFile("bbs/FILE.INI"));
  EXPECT_FALSE(fs::exists(Path("bbs/missing")));
  EXPECT_EQ(3u, Names("bbs").size());
}

TEST_F(WholeFileTest, ReportsWhatCannotBeMade) {
  EXPECT_EQ(NewFile::kCannotCreate,
            CreateWholeFile(Path("missing/TELV.INI"), "x"));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(NewFile::kCannotCreate, CreateWholeFile("", "x"));
  EXPECT_EQ(NewFile::kCannotCreate,
            CreateWholeFile(std::string("A\0B", 3), "x"));
}

// A file that could not be written whole is not made at all. The limit is
// set in a child, so this test process keeps writing freely.
TEST_F(WholeFileTest, FileNotWrittenWholeIsNotMade) {
  MakeDir("bbs");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    (void)signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{10, 10};
    (void)setrlimit(RLIMIT_FSIZE, &limit);
    const NewFile made =
        CreateWholeFile(Path("bbs/TELV.INI"), std::string(100, 'x'));
    _exit(made == NewFile::kWriteFailed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(Names("bbs").empty());
}

// A replacement swaps the whole file in one step: a link standing at the
// name is replaced, not followed, and a link planted at the first name of
// the new file is passed by, as neither may lead the bytes elsewhere.
TEST_F(WholeFileTest, ReplacementPutsTheWholeFileAtTheNameAndNowhereElse) {
  MakeDir("dir");
  WriteFile("target", "kept");
  WriteFile("dir/m.prom", "old");
  ASSERT_TRUE(ReplaceWholeFile(Path("dir/m.prom"), "new bytes", 0644));
  EXPECT_EQ("new bytes", ReadFile("dir/m.prom"));
  struct stat st {};
  ASSERT_EQ(0, stat(Path("dir/m.prom").c_str(), &st));
  const mode_t mask = umask(0);
  (void)umask(mask);
  EXPECT_EQ(0644u & ~mask, st.st_mode & 0777);

  fs::remove(Path("dir/m.prom"));
  fs::create_symlink(Path("target"), Path("dir/m.prom"));
  fs::create_symlink(Path("target"),
                     Path("dir/m.prom." + std::to_string(getpid()) + "-0.tmp"));
  ASSERT_TRUE(ReplaceWholeFile(Path("dir/m.prom"), "newer", 0644));
  EXPECT_FALSE(fs::is_symlink(Path("dir/m.prom")));
  EXPECT_EQ("newer", ReadFile("dir/m.prom"));
  EXPECT_EQ("kept", ReadFile("target"));
  EXPECT_EQ(2u, Names("dir").size());  // the file and the planted link

  errno = 0;
  EXPECT_FALSE(ReplaceWholeFile(Path("no/such/m.prom"), "x", 0644));
  EXPECT_EQ(ENOENT, errno);
}

}  // namespace
}  // namespace platform
