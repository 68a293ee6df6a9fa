// Files by handle on real files in a temporary host: opening modes, byte
// transfer, positions, length and removal, and faults produced for real.
#include "platform/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/dos_path.h"
#include "platform/stop_signals.h"
#include "tests/proc_locks.h"
#include "tests/temp_host.h"

namespace platform {
namespace {

class FileTest : public testing_support::TempHost {
 protected:
  std::string ReadAll(File& file) {
    std::string bytes(4096, '\0');
    const int64_t n = file.Read(bytes.data(), bytes.size());
    EXPECT_GE(n, 0);
    bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return bytes;
  }
};

TEST_F(FileTest, MissingFileOpensOnlyWhenCreated) {
  File missing = OpenFile("NEW.DAT", Access::kReadWrite, Create::kNo);
  EXPECT_FALSE(missing.is_open());
  EXPECT_EQ(ENOENT, errno);
  EXPECT_FALSE(Exists("NEW.DAT"));

  const mode_t old_mask = umask(022);
  File created = OpenFile("NEW.DAT", Access::kWriteOnly, Create::kYes);
  umask(old_mask);
  ASSERT_TRUE(created.is_open());
  EXPECT_EQ(0, created.Length());
  struct stat st;
  ASSERT_EQ(0, stat(Path("NEW.DAT").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);  // 0666 less the umask
}

// A file renamed into the place of the one open, or a name removed, no
// longer leads to the open file, though a file stands at it again.
TEST_F(FileTest, NamesOpenFileTellsWhenTheNameLeadsElsewhere) {
  WriteFile("LOCAL.NET", "a");
  File file = OpenFile("LOCAL.NET", Access::kReadOnly, Create::kNo);
  ASSERT_TRUE(file.is_open());
  EXPECT_TRUE(NamesOpenFile("LOCAL.NET", file));
  EXPECT_TRUE(NamesOpenFile("local.net", file));  // found as the host does
  WriteFile("NEW.NET", "a");
  ASSERT_EQ(0, rename(Path("NEW.NET").c_str(), Path("LOCAL.NET").c_str()));
  EXPECT_FALSE(NamesOpenFile("LOCAL.NET", file));
  ASSERT_EQ(0, unlink(Path("LOCAL.NET").c_str()));
  EXPECT_FALSE(NamesOpenFile("LOCAL.NET", file));
}

TEST_F(FileTest, EmptyCutsOnlyWhenAsked) {
  WriteFile("A.DAT", "abcdef");
  {
    File kept = OpenFile("A.DAT", Access::kReadWrite, Create::kYes);
    ASSERT_TRUE(kept.is_open());
    EXPECT_EQ("abcdef", ReadAll(kept));
  }
  File emptied =
      OpenFile("A.DAT", Access::kReadWrite, Create::kYes, Empty::kYes);
  ASSERT_TRUE(emptied.is_open());
  EXPECT_EQ(0, emptied.Length());
  EXPECT_EQ("", ReadAll(emptied));
}

// A new file must be new: not even a link at its name may take the bytes.
TEST_F(FileTest, NewFileRefusesAnythingAtItsName) {
  WriteFile("victim", "precious");
  ASSERT_EQ(0, symlink(Path("victim").c_str(), Path("LINK.NET").c_str()));
  EXPECT_FALSE(
      OpenFile("LINK.NET", Access::kWriteOnly, Create::kNew).is_open());
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ("precious", ReadFile("victim"));
  EXPECT_TRUE(OpenFile("NEW.NET", Access::kWriteOnly, Create::kNew).is_open());
}

TEST_F(FileTest, ReadsWritesAndSeeks) {
  WriteFile("A.DAT", "0123456789");
  File file = OpenFile("A.DAT", Access::kReadWrite, Create::kNo);
  ASSERT_TRUE(file.is_open());

  char buf[4];
  ASSERT_EQ(4, file.Read(buf, sizeof buf));
  EXPECT_EQ("0123", std::string(buf, 4));
  EXPECT_EQ(4, file.Tell());
  EXPECT_EQ(6, file.Seek(2, Whence::kCurrent));
  ASSERT_EQ(4, file.Read(buf, sizeof buf));
  EXPECT_EQ("6789", std::string(buf, 4));
  EXPECT_EQ(0, file.Read(buf, sizeof buf));  // at the end
  EXPECT_EQ(8, file.Seek(-2, Whence::kEnd));
  EXPECT_EQ(2, file.Read(buf, sizeof buf));  // fewer only at the end

  EXPECT_EQ(1, file.Seek(1, Whence::kStart));
  EXPECT_EQ(2, file.Write("ab", 2));
  EXPECT_EQ(-1, file.Seek(-1, Whence::kStart));
  EXPECT_EQ(3, file.Tell());  // a failed seek does not move
  EXPECT_EQ(10, file.Length());

  // A positioned read leaves the position alone, and is short only at the
  // end of the file.
  ASSERT_EQ(4, file.ReadAt(buf, sizeof buf, 1));
  EXPECT_EQ("ab34", std::string(buf, 4));
  EXPECT_EQ(2, file.ReadAt(buf, sizeof buf, 8));
  EXPECT_EQ(0, file.ReadAt(buf, sizeof buf, int64_t{1} << 40));
  EXPECT_EQ(-1, file.ReadAt(buf, sizeof buf, -1));
  EXPECT_EQ(3, file.Tell());
  ASSERT_TRUE(file.Close());
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ("0ab3456789", ReadFile("A.DAT"));
}

TEST_F(FileTest, PositionedWriteLeavesThePositionAlone) {
  WriteFile("A.DAT", "0123456789");
  File file = OpenFile("A.DAT", Access::kReadWrite, Create::kNo);
  ASSERT_TRUE(file.is_open());
  EXPECT_EQ(3, file.Seek(3, Whence::kStart));
  EXPECT_EQ(2, file.WriteAt("ab", 2, 7));
  EXPECT_EQ(3, file.Tell());
  EXPECT_EQ(2, file.WriteAt("yz", 2, 12));  // beyond the end: zeros between
  EXPECT_EQ(-1, file.WriteAt("x", 1, -1));
  EXPECT_EQ(3, file.Tell());
  ASSERT_TRUE(file.Close());
  EXPECT_EQ(std::string("0123456ab9\0\0yz", 14), ReadFile("A.DAT"));
}

TEST_F(FileTest, SeekBeyondTheEndThenWriteLeavesZeros) {
  File file = OpenFile("A.DAT", Access::kReadWrite, Create::kYes);
  ASSERT_TRUE(file.is_open());
  // Past 4 GiB: offsets must not be cut to 32 bits.
  const int64_t kFar = (int64_t{1} << 32) + 3;
  ASSERT_EQ(kFar, file.Seek(kFar, Whence::kStart));
  EXPECT_EQ(0, file.Length());
  ASSERT_EQ(1, file.Write("x", 1));
  EXPECT_EQ(kFar + 1, file.Length());
  ASSERT_EQ(kFar - 2, file.Seek(-3, Whence::kEnd));
  char buf[4];
  ASSERT_EQ(3, file.Read(buf, sizeof buf));
  EXPECT_EQ(std::string("\0\0x", 3), std::string(buf, 3));
}

TEST_F(FileTest, TruncateCutsBackAndKeepsThePosition) {
  File file = OpenFile("A.DAT", Access::kReadWrite, Create::kYes);
  ASSERT_TRUE(file.is_open());
  ASSERT_EQ(6, file.Write("abcdef", 6));
  ASSERT_TRUE(file.Truncate(2));
  EXPECT_EQ(2, file.Length());
  EXPECT_EQ(6, file.Tell());
  ASSERT_EQ(0, file.Seek(0, Whence::kStart));
  EXPECT_EQ("ab", ReadAll(file));
  File read_only = OpenFile("A.DAT", Access::kReadOnly, Create::kNo);
  EXPECT_FALSE(read_only.Truncate(0));
}

TEST_F(FileTest, WrongAccessFails) {
  WriteFile("A.DAT", "abc");
  File read_only = OpenFile("A.DAT", Access::kReadOnly, Create::kNo);
  ASSERT_TRUE(read_only.is_open());
  EXPECT_EQ(-1, read_only.Write("x", 1));
  File write_only = OpenFile("A.DAT", Access::kWriteOnly, Create::kNo);
  ASSERT_TRUE(write_only.is_open());
  char c;
  EXPECT_EQ(-1, write_only.Read(&c, 1));
  EXPECT_EQ("abc", ReadFile("A.DAT"));
}

TEST_F(FileTest, FullDiskWritesNothing) {
  File full = OpenFile("/dev/full", Access::kWriteOnly, Create::kNo);
  ASSERT_TRUE(full.is_open());
  EXPECT_EQ(-1, full.Write("abc", 3));
  EXPECT_EQ(ENOSPC, errno);
}

TEST_F(FileTest, FileSizeLimitGivesAShortCount) {
  File file = OpenFile("A.DAT", Access::kWriteOnly, Create::kYes);
  ASSERT_TRUE(file.is_open());
  rlimit old_limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
  rlimit limit = old_limit;
  limit.rlim_cur = 10;
  const sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
  const std::string bytes(100, 'x');
  const int64_t first = file.Write(bytes.data(), bytes.size());
  const int64_t second = file.Write(bytes.data(), bytes.size());
  const int saved_errno = errno;
  setrlimit(RLIMIT_FSIZE, &old_limit);
  (void)signal(SIGXFSZ, old_handler);
  EXPECT_EQ(10, first);
  EXPECT_EQ(-1, second);
  EXPECT_EQ(EFBIG, saved_errno);
}

TEST_F(FileTest, RemoveTellsRemovedAbsentAndError) {
  WriteFile("A.DAT", "x");
  MakeDir("SUB");
  EXPECT_EQ(Removed::kRemoved, RemoveFile("A.DAT"));
  EXPECT_FALSE(Exists("A.DAT"));
  EXPECT_EQ(Removed::kAbsent, RemoveFile("A.DAT"));
  EXPECT_EQ(Removed::kAbsent, RemoveFile("NODIR\\A.DAT"));
  EXPECT_EQ(Removed::kFailed, RemoveFile("SUB"));  // a directory is no file
  EXPECT_TRUE(Exists("SUB"));
}

TEST_F(FileTest, HostPathsFindFilesOfAnyCase) {
  WriteFile("net/local.net", "packets");
  WriteFile("telv.ini", "old");
  File local = OpenFile("NET\\LOCAL.NET", Access::kReadOnly, Create::kNo);
  ASSERT_TRUE(local.is_open());
  EXPECT_EQ("packets", ReadAll(local));

  // Creating a name whose variant exists uses the variant: no twin file.
  File ini =
      OpenFile("TELV.INI", Access::kWriteOnly, Create::kYes, Empty::kYes);
  ASSERT_TRUE(ini.is_open());
  ASSERT_EQ(3, ini.Write("new", 3));
  ASSERT_TRUE(ini.Close());
  EXPECT_EQ("new", ReadFile("telv.ini"));
  EXPECT_FALSE(Exists("TELV.INI"));

  File created = OpenFile("NET\\QUORP.NET", Access::kWriteOnly, Create::kYes);
  ASSERT_TRUE(created.is_open());
  EXPECT_TRUE(Exists("net/QUORP.NET"));
  EXPECT_EQ(Removed::kRemoved, RemoveFile("net\\quorp.net"));
  EXPECT_FALSE(Exists("net/QUORP.NET"));
}

// A name translated once keeps the file it found, whatever comes to stand
// at other cases of the name afterwards.
TEST_F(FileTest, TranslatedNameIsUsedAsItIs) {
  WriteFile("net/quorp.net", "stale");
  const NativeName name = TranslatePath("NET\\QUORP.NET");
  EXPECT_EQ("net/quorp.net", name.path);
  WriteFile("net/QUORP.NET", "exact");
  EXPECT_EQ(Removed::kRemoved, RemoveFile(name));
  EXPECT_FALSE(Exists("net/quorp.net"));
  EXPECT_TRUE(Exists("net/QUORP.NET"));
  EXPECT_EQ(Removed::kAbsent, RemoveFile(name));
  EXPECT_EQ(Removed::kFailed,
            RemoveFile(NativeName{std::string("net/QUORP.NET\0x", 15)}));
  EXPECT_TRUE(Exists("net/QUORP.NET"));
}

// A NUL inside the path must not open the file named by the bytes before it.
TEST_F(FileTest, PathWithNulIsRefused) {
  WriteFile("A", "x");
  const std::string_view path("A\0B", 3);
  EXPECT_FALSE(OpenFile(path, Access::kReadWrite, Create::kYes).is_open());
  EXPECT_EQ(Removed::kFailed, RemoveFile(path));
  EXPECT_TRUE(Exists("A"));
}

TEST_F(FileTest, MoveHandsTheHandleOver) {
  WriteFile("A.DAT", "abc");
  File first = OpenFile("A.DAT", Access::kReadOnly, Create::kNo);
  File second = std::move(first);
  EXPECT_FALSE(first.is_open());  // NOLINT(bugprone-use-after-move)
  ASSERT_TRUE(second.is_open());
  EXPECT_EQ("abc", ReadAll(second));
  EXPECT_EQ(-1, first.Length());
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// Two appenders that each found the end before the other wrote: with
// O_APPEND neither overwrites the other.
TEST_F(FileTest, AppendersNeverOverwriteEachOther) {
  WriteFile("PQRPTMP.NET", "old");
  File first = OpenFile("PQRPTMP.NET", Access::kAppend, Create::kYes);
  File second = OpenFile("PQRPTMP.NET", Access::kAppend, Create::kYes);
  ASSERT_TRUE(first.is_open() && second.is_open());
  EXPECT_EQ(3, first.Write("AAA", 3));
  EXPECT_EQ(3, second.Write("BBB", 3));
  EXPECT_EQ(3, first.Write("CCC", 3));
  EXPECT_TRUE(first.SyncData());
  EXPECT_TRUE(first.LockExclusive());
  EXPECT_EQ("oldAAABBBCCC", ReadFile("PQRPTMP.NET"));
}

// A holder that never lets the lock go cannot keep a run from ending: a
// stop signal ends the wait for it soon, and the wait was a real one.
TEST_F(FileTest, StopSignalEndsAWaitForTheLock) {
  WriteFile("TELV.INI", "x");
  File holder = OpenFile("TELV.INI", Access::kReadOnly, Create::kNo);
  File waiter = OpenFile("TELV.INI", Access::kReadWrite, Create::kNo);
  ASSERT_TRUE(holder.LockExclusive());
  struct stat st;
  ASSERT_EQ(0, stat(Path("TELV.INI").c_str(), &st));
  const StopSignals stop({SIGTERM});
  std::atomic<bool> waited = false;
  std::atomic<int64_t> sent_at = 0;
  std::thread sender([&] {
    waited = testing_support::WaitUntilWaitingForAFlock({.inode = st.st_ino});
    sent_at = MonotonicMillis();
    (void)kill(getpid(), SIGTERM);
  });
  errno = 0;
  const bool locked = waiter.LockExclusive();
  const int error = errno;
  const int64_t ended_at = MonotonicMillis();
  sender.join();
  EXPECT_FALSE(locked);
  EXPECT_EQ(EINTR, error);
  EXPECT_TRUE(waited);
  EXPECT_LT(ended_at - sent_at, 1000);
  EXPECT_EQ(SIGTERM, StopSignals::Pending());
  // Without a stop signal the lock is had as soon as it is free.
  ASSERT_TRUE(holder.Close());
  EXPECT_TRUE(
      OpenFile("TELV.INI", Access::kReadOnly, Create::kNo).LockExclusive());
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// Bytes that differ at every offset, so a copy from the wrong place shows.
std::string Numbered(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>('A' + (i * 7 + i / 251) % 26);
  }
  return bytes;
}

// The kernel's copy, and the buffered one where the target is append-only
// (copy_file_range refuses those): both start at the offset, land at the
// target's position, and stop where the source ends. The sizes pass over
// the buffer's 64 KiB so that several rounds of it run, and the large ones
// over the size from which room is reserved ahead.
TEST_F(FileTest, CopyRangeCopiesFromTheOffsetToThePosition) {
  const std::string source = Numbered(3'000'003);
  struct Case {
    const char* what;
    Access target;
    int64_t offset;
    uint64_t size;
    uint64_t copied;
    CopyEnd end;
  };
  const Case kCases[] = {
      {"whole", Access::kWriteOnly, 0, 3'000'003, 3'000'003, CopyEnd::kCopied},
      {"large past the end", Access::kWriteOnly, 1, 4'000'000, 3'000'002,
       CopyEnd::kSourceEnded},
      {"inside", Access::kWriteOnly, 70'001, 100'000, 100'000,
       CopyEnd::kCopied},
      {"past the end", Access::kWriteOnly, 2'950'000, 60'000, 50'003,
       CopyEnd::kSourceEnded},
      {"at the end", Access::kWriteOnly, 3'000'003, 10, 0,
       CopyEnd::kSourceEnded},
      {"nothing", Access::kWriteOnly, 5, 0, 0, CopyEnd::kCopied},
      {"buffered whole", Access::kAppend, 3, 3'000'000, 3'000'000,
       CopyEnd::kCopied},
      {"buffered past the end", Access::kAppend, 2'931'072, 70'000, 68'931,
       CopyEnd::kSourceEnded},
  };
  WriteFile("LOCAL.NET", source);
  for (const Case& c : kCases) {
    WriteFile("QUORP.NET", "ab");
    File from = OpenFile("LOCAL.NET", Access::kReadOnly, Create::kNo);
    File to = OpenFile("QUORP.NET", c.target, Create::kNo);
    ASSERT_TRUE(from.is_open() && to.is_open()) << c.what;
    ASSERT_EQ(2, to.Seek(2, Whence::kStart)) << c.what;
    ASSERT_EQ(9, from.Seek(9, Whence::kStart)) << c.what;

    const CopyOutcome outcome = CopyRange(from, c.offset, to, c.size);
    EXPECT_EQ(c.copied, outcome.copied) << c.what;
    EXPECT_EQ(c.end, outcome.end) << c.what;
    EXPECT_EQ(9, from.Tell()) << c.what;
    EXPECT_EQ(2 + static_cast<int64_t>(c.copied), to.Tell()) << c.what;
    ASSERT_TRUE(to.Close());
    EXPECT_EQ("ab" + source.substr(static_cast<size_t>(c.offset), c.copied),
              ReadFile("QUORP.NET"))
        << c.what;
  }
}

// A source on another file system that the kernel will not copy from
// (/proc gives EXDEV) still comes over, through the buffer.
TEST_F(FileTest, CopyRangeFallsBackWhereTheKernelRefuses) {
  File from = OpenFile("/proc/self/cmdline", Access::kReadOnly, Create::kNo);
  ASSERT_TRUE(from.is_open());
  char expected[4096];
  const int64_t length = from.ReadAt(expected, sizeof expected, 0);
  ASSERT_GT(length, 0);
  File to = OpenFile("QUORP.NET", Access::kWriteOnly, Create::kYes);
  ASSERT_TRUE(to.is_open());

  const CopyOutcome outcome = CopyRange(from, 0, to, sizeof expected);
  EXPECT_EQ(static_cast<uint64_t>(length), outcome.copied);
  EXPECT_EQ(CopyEnd::kSourceEnded, outcome.end);
  ASSERT_TRUE(to.Close());
  EXPECT_EQ(std::string(expected, static_cast<size_t>(length)),
            ReadFile("QUORP.NET"));
}

// Which side failed is told apart, with the OS's errno, and a write cut
// short by a file size limit says how far it came.
TEST_F(FileTest, CopyRangeTellsAFailedReadFromAFailedWrite) {
  WriteFile("LOCAL.NET", Numbered(100'000));
  WriteFile("OTHER.NET", "");
  struct Case {
    const char* what;
    const char* source;
    Access source_access;
    const char* target;
    Access target_access;
    CopyEnd end;
    int error;
  };
  const Case kCases[] = {
      {"source not readable", "LOCAL.NET", Access::kWriteOnly, "OTHER.NET",
       Access::kWriteOnly, CopyEnd::kReadFailed, EBADF},
      {"target not writable", "LOCAL.NET", Access::kReadOnly, "OTHER.NET",
       Access::kReadOnly, CopyEnd::kWriteFailed, EBADF},
      {"disk full", "LOCAL.NET", Access::kReadOnly, "/dev/full",
       Access::kWriteOnly, CopyEnd::kWriteFailed, ENOSPC},
  };
  for (const Case& c : kCases) {
    File from = OpenFile(c.source, c.source_access, Create::kNo);
    File to = OpenFile(c.target, c.target_access, Create::kNo);
    ASSERT_TRUE(from.is_open() && to.is_open()) << c.what;
    errno = 0;
    const CopyOutcome outcome = CopyRange(from, 0, to, 100'000);
    EXPECT_EQ(c.error, errno) << c.what;
    EXPECT_EQ(0u, outcome.copied) << c.what;
    EXPECT_EQ(c.end, outcome.end) << c.what;
  }

  File from = OpenFile("LOCAL.NET", Access::kReadOnly, Create::kNo);
  File to = OpenFile("QUORP.NET", Access::kWriteOnly, Create::kYes);
  ASSERT_TRUE(from.is_open() && to.is_open());
  rlimit old_limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
  rlimit limit = old_limit;
  limit.rlim_cur = 10'000;
  const sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
  const CopyOutcome outcome = CopyRange(from, 0, to, 100'000);
  const int saved_errno = errno;
  setrlimit(RLIMIT_FSIZE, &old_limit);
  (void)signal(SIGXFSZ, old_handler);
  EXPECT_EQ(10'000u, outcome.copied);
  EXPECT_EQ(CopyEnd::kWriteFailed, outcome.end);
  EXPECT_EQ(EFBIG, saved_errno);
  EXPECT_EQ(Numbered(10'000), ReadFile("QUORP.NET"));
}

}  // namespace
}  // namespace platform
