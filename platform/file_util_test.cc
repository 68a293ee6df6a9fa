// The kinds of open files and paths, unnamed temporary files and standard
// input, on real files in a temporary host.
#include "platform/file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/scoped_env.h"
#include "tests/temp_host.h"

namespace platform {
namespace {

// Runs the file functions on real files, links, a FIFO and directories, and checks the outcome
// with native calls such as stat and flock. Tests hand host paths to the code and use Path() for
// names given to system calls. Order matters inside the tests where a name, descriptor 0 or a lock
// changes hands midway.
class FileUtilTest : public testing_support::TempHost {};

TEST_F(FileUtilTest, KindsOfOpenFilesAndPaths) {
  WriteFile("PLAIN", "x");
  MakeDir("DIR");
  ASSERT_EQ(0, mkfifo(Path("FIFO").c_str(), 0600));
  ASSERT_EQ(0, symlink("PLAIN", Path("LINK").c_str()));
  struct Case {
    const char* path;
    FileKind kind;
  };
  // "plain" has no file of that exact spelling, so it passes only if the lookup finds PLAIN
  // whatever the case. LINK must report its target's kind, not its own.
  const Case kCases[] = {
      {"PLAIN", FileKind::kRegular},   {"LINK", FileKind::kRegular},
      {"DIR", FileKind::kDirectory},   {"FIFO", FileKind::kStream},
      {"/dev/null", FileKind::kOther}, {"plain", FileKind::kRegular},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.kind, KindOfPath(c.path)) << c.path;
    if (c.kind != FileKind::kStream) {  // a FIFO's open would block
      const File file = OpenFile(c.path, Access::kReadOnly, Create::kNo);
      ASSERT_TRUE(file.is_open()) << c.path;
      EXPECT_EQ(c.kind, KindOf(file)) << c.path;
    }
  }
  // Cleared so that an ENOENT below can only come from the call under test.
  errno = 0;
  EXPECT_EQ(std::nullopt, KindOfPath("MISSING"));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(std::nullopt, KindOf(File()));
}

TEST_F(FileUtilTest, TemporaryFileHasNoNameAndHoldsItsBytes) {
  MakeDir("tmp");
  const testing_support::ScopedEnv tmpdir("TMPDIR", Path("tmp"));
  File file = OpenTemporaryFile();
  ASSERT_TRUE(file.is_open());
  // Looked at while the file is still open, so a name that lasted until closing would show.
  EXPECT_TRUE(std::filesystem::is_empty(Path("tmp")));
  ASSERT_EQ(5, file.Write("bytes", 5));
  char back[5];
  // Write left the position at 5; reading at offset 0 gets the bytes back without a seek.
  ASSERT_EQ(5, file.ReadAt(back, sizeof back, 0));
  EXPECT_EQ("bytes", std::string(back, sizeof back));
  EXPECT_EQ(FileKind::kRegular, KindOf(file));
}

TEST_F(FileUtilTest, TemporaryFileInAMissingDirectoryFails) {
  // TMPDIR is set but names nothing: the call must fail, not turn to /tmp.
  const testing_support::ScopedEnv tmpdir("TMPDIR", Path("none"));
  EXPECT_FALSE(OpenTemporaryFile().is_open());
}

TEST_F(FileUtilTest, StandardInputReadsDescriptorZero) {
  WriteFile("IN", "from stdin");
  const int saved = dup(STDIN_FILENO);
  const int fd = open(Path("IN").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(STDIN_FILENO, dup2(fd, STDIN_FILENO));
  close(fd);
  File in = OpenStandardInput();
  // Descriptor 0 is put back before `in` is checked, so a failed check cannot leave later tests
  // reading IN. It also shows that `in` holds a descriptor of its own.
  ASSERT_EQ(STDIN_FILENO, dup2(saved, STDIN_FILENO));
  close(saved);
  ASSERT_TRUE(in.is_open());
  char bytes[32];
  const int64_t n = in.Read(bytes, sizeof bytes);
  // A failed Read gives a negative count, which as a size_t would be huge; 0 makes the comparison
  // fail cleanly instead.
  EXPECT_EQ("from stdin", std::string(bytes, n < 0 ? 0 : size_t(n)));
}

TEST_F(FileUtilTest, MakeDirectoriesMakesEachMissingOne) {
  WriteFile("FILE", "x");
  struct Case {
    const char* path;
    bool made;
    int error;  // when not made
  };
  // The cases run in order on one tree: the first makes all three directories and the next two
  // meet them standing. "FILE/d" already fails at its first part, "FILE".
  const Case kCases[] = {
      {"a/b/c", true, 0}, {"a/b/c", true, 0},  // standing already
      {"a/b/", true, 0},  {"FILE", false, ENOTDIR}, {"FILE/d", false, ENOTDIR},
  };
  for (const Case& c : kCases) {
    errno = 0;
    EXPECT_EQ(c.made, MakeDirectories(c.path)) << c.path;
    if (!c.made) {
      EXPECT_EQ(c.error, errno) << c.path;
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(Path("a/b/c")));
}

TEST_F(FileUtilTest, EmptyDirectoryAndPermissions) {
  MakeDir("empty");
  MakeDir("full");
  WriteFile("full/x", "x");
  EXPECT_TRUE(IsEmptyDirectory("empty"));
  EXPECT_FALSE(IsEmptyDirectory("full"));
  // A plain file cannot be opened as a directory, so the answer is false, as for a missing name.
  EXPECT_FALSE(IsEmptyDirectory("full/x"));
  EXPECT_FALSE(IsEmptyDirectory("missing"));
  ASSERT_TRUE(SetPermissions("full/x", 0751));
  struct stat st;
  ASSERT_EQ(0, stat(Path("full/x").c_str(), &st));
  EXPECT_EQ(0751u, st.st_mode & 07777u);
  EXPECT_FALSE(SetPermissions("missing", 0644));
}

// The reader is of the file written, from its start, whatever happened to
// the name since (replaced by a link to another file, removed), and it
// cannot write.
TEST_F(FileUtilTest, ReopenedForReadingIsTheSameFileReadOnly) {
  WriteFile("SECRET", "secret");
  File writer = OpenFile("EXTRACT", Access::kWriteOnly, Create::kNew);
  ASSERT_TRUE(writer.is_open());
  ASSERT_EQ(7, writer.Write("message", 7));
  ASSERT_EQ(0, symlink(Path("SECRET").c_str(), Path("LINK").c_str()));
  // rename swaps the name in one step, and the written file is left with no name at all. Opening
  // "EXTRACT" now would read "secret".
  ASSERT_EQ(0, rename(Path("LINK").c_str(), Path("EXTRACT").c_str()));
  File reader = Reopen(writer, Access::kReadOnly);
  ASSERT_TRUE(reader.is_open());
  ASSERT_TRUE(writer.Close());
  char bytes[16];
  // The writer stood at 7, after "message"; a shared position would leave nothing to read.
  const int64_t n = reader.Read(bytes, sizeof bytes);
  EXPECT_EQ("message", std::string(bytes, n < 0 ? 0 : size_t(n)));
  // The kernel refuses a write through a descriptor opened read-only with EBADF, whatever the
  // file's mode allows.
  EXPECT_EQ(-1, reader.WriteAt("x", 1, 0));
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ("secret", ReadFile("SECRET"));
  EXPECT_FALSE(Reopen(File(), Access::kReadOnly).is_open());
}

// A file reopened for writing keeps no lock of the file it came from: the
// lock goes when that is closed.
TEST_F(FileUtilTest, ReopenedForWritingSharesNoLock) {
  File locked = OpenFile("NOTICES", Access::kAppend, Create::kYes);
  ASSERT_TRUE(locked.is_open());
  ASSERT_TRUE(locked.LockExclusive());
  File kept = Reopen(locked, Access::kWriteOnly);
  ASSERT_TRUE(kept.is_open());
  ASSERT_TRUE(locked.Close());
  const int other = open(Path("NOTICES").c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  // flock ties a lock to the open file description. Had `kept` shared that of `locked`, the lock
  // would have outlived Close and this would fail; LOCK_NB makes it fail at once, not hang.
  EXPECT_EQ(0, flock(other, LOCK_EX | LOCK_NB));
  close(other);
  EXPECT_TRUE(kept.SyncData());
}

}  // namespace
}  // namespace platform
