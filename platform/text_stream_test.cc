// DOS text streams on real files: CR dropping, the Ctrl-Z end, CR LF on
// writing, raw positions, pieces of long lines and mixed reads and writes.
#include "platform/text_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "tests/temp_host.h"

namespace platform {
namespace {

class TextStreamTest : public testing_support::TempHost {
 protected:
  // Every piece ReadLine gives with `capacity`, each with the raw position
  // after it ("text@pos").
  static std::vector<std::string> Pieces(TextStream& stream,
                                         size_t capacity = 80) {
    std::vector<std::string> pieces;
    std::vector<char> buf(capacity);
    while (const size_t n = stream.ReadLine(buf.data(), buf.size())) {
      pieces.push_back(std::string(buf.data(), n) + "@" +
                       std::to_string(stream.Tell()));
    }
    EXPECT_STREQ("", buf.data()) << "at the end";
    return pieces;
  }
};

using Lines = std::vector<std::string>;

TEST_F(TextStreamTest, ReadingDropsEveryCrAndCountsItInPositions) {
  // The count tells a NUL byte of the file from the end of the piece.
  WriteFile("T.INI", std::string("A\r\nB\rC\r\n\r\n\r\r\nn\0l\r\nlast\r", 23));
  TextStream stream = OpenTextStream("T.INI", TextMode::kRead);
  ASSERT_TRUE(stream.is_open());
  EXPECT_EQ((Lines{"A\n@3", "BC\n@8", "\n@10", "\n@13",
                   std::string("n\0l\n@18", 7), "last@23"}),
            Pieces(stream));
  EXPECT_FALSE(stream.failed());
}

TEST_F(TextStreamTest, CtrlZEndsTheText) {
  WriteFile("T.INI", "A\r\nB\x1A\r\nhidden\r\n");
  TextStream stream = OpenTextStream("T.INI", TextMode::kRead);
  ASSERT_TRUE(stream.is_open());
  EXPECT_EQ((Lines{"A\n@3", "B@4"}), Pieces(stream));
  char buf[8];
  EXPECT_FALSE(stream.ReadLine(buf, sizeof buf));  // and stays ended
  EXPECT_EQ(4, stream.Tell());                     // at the Ctrl-Z
  EXPECT_FALSE(stream.failed());
}

TEST_F(TextStreamTest, LongLinesComeInPieces) {
  WriteFile("T.INI", "abcdefgh\r\nxyz\r\n");
  struct Case {
    size_t capacity;
    Lines pieces;
  };
  const Case kCases[] = {
      {4, {"abc@3", "def@6", "gh\n@10", "xyz@13", "\n@15"}},
      {9, {"abcdefgh@8", "\n@10", "xyz\n@15"}},  // a full line, its end alone
      {2,
       {"a@1", "b@2", "c@3", "d@4", "e@5", "f@6", "g@7", "h@8", "\n@10", "x@11",
        "y@12", "z@13", "\n@15"}},
  };
  for (const Case& c : kCases) {
    TextStream stream = OpenTextStream("T.INI", TextMode::kRead);
    ASSERT_TRUE(stream.is_open());
    EXPECT_EQ(c.pieces, Pieces(stream, c.capacity)) << c.capacity;
  }
}

TEST_F(TextStreamTest, SeekToARawPositionReadsFromThere) {
  WriteFile("T.INI", "[a]\r\nx=1\r\n[quorp]\r\nbob=h\r\n");
  TextStream stream = OpenTextStream("T.INI", TextMode::kRead);
  ASSERT_TRUE(stream.is_open());
  EXPECT_EQ(4u, Pieces(stream).size());
  ASSERT_TRUE(stream.Seek(19));
  EXPECT_EQ((Lines{"bob=h\n@26"}), Pieces(stream));
  ASSERT_TRUE(stream.Seek(0));
  EXPECT_EQ(0, stream.Tell());
  char buf[80];
  ASSERT_TRUE(stream.ReadLine(buf, sizeof buf));
  EXPECT_STREQ("[a]\n", buf);
  EXPECT_FALSE(stream.Seek(-1));
}

// A position from a caller must not make the stream's arithmetic wrap.
TEST_F(TextStreamTest, HugePositionsFailCleanly) {
  TextStream stream = OpenTextStream("T.INI", TextMode::kCreateReadWrite);
  ASSERT_TRUE(stream.is_open());
  EXPECT_FALSE(stream.Seek(std::numeric_limits<int64_t>::max()));
  ASSERT_TRUE(stream.Seek(int64_t{1} << 62));
  EXPECT_FALSE(stream.Write("x\n"));
  EXPECT_FALSE(stream.Close());
  EXPECT_EQ("", ReadFile("T.INI"));
}

TEST_F(TextStreamTest, WritingTurnsLineEndsIntoCrLf) {
  WriteFile("T.INI", "old text that goes");
  {
    TextStream stream = OpenTextStream("T.INI", TextMode::kCreateReadWrite);
    ASSERT_TRUE(stream.is_open());
    EXPECT_EQ(0, stream.Tell());
    ASSERT_TRUE(stream.Write("; made\n\n"));
    ASSERT_TRUE(stream.Write("[quorp]\n"));
    EXPECT_EQ(19, stream.Tell());
    // Read back what is still buffered: the write must land first.
    ASSERT_TRUE(stream.Seek(0));
    EXPECT_EQ((Lines{"; made\n@8", "\n@10", "[quorp]\n@19"}), Pieces(stream));
  }  // the destructor flushes and closes
  EXPECT_EQ("; made\r\n\r\n[quorp]\r\n", ReadFile("T.INI"));
}

TEST_F(TextStreamTest, WriteAfterTheEndOfTheTextGoesOverTheCtrlZ) {
  struct Case {
    const char* before;
    const char* after;
  };
  const Case kCases[] = {
      {"[a]\r\n\x1A", "[a]\r\n\r\n[quorp]\r\n"},
      {"[a]\r\n", "[a]\r\n\r\n[quorp]\r\n"},
      {"[a]", "[a]\r\n[quorp]\r\n"},
      {"\x1A", "\r\n[quorp]\r\n"},
      {"", "\r\n[quorp]\r\n"},
  };
  for (const Case& c : kCases) {
    WriteFile("T.INI", c.before);
    TextStream stream = OpenTextStream("T.INI", TextMode::kReadWrite);
    ASSERT_TRUE(stream.is_open());
    (void)Pieces(stream);
    ASSERT_TRUE(stream.Write("\n[quorp]\n"));
    EXPECT_TRUE(stream.Close());
    EXPECT_EQ(c.after, ReadFile("T.INI")) << c.before;
  }
}

// Read-ahead must neither move the write nor hide what was written.
TEST_F(TextStreamTest, ReadsAndWritesMix) {
  WriteFile("T.INI", "one\r\ntwo\r\nthree\r\n");
  TextStream stream = OpenTextStream("T.INI", TextMode::kReadWrite);
  ASSERT_TRUE(stream.is_open());
  char buf[80];
  ASSERT_TRUE(stream.ReadLine(buf, sizeof buf));
  EXPECT_STREQ("one\n", buf);
  ASSERT_TRUE(stream.Write("TWO"));
  EXPECT_EQ(8, stream.Tell());
  EXPECT_EQ((Lines{"\n@10", "three\n@17"}), Pieces(stream));
  ASSERT_TRUE(stream.Write("four\n"));
  EXPECT_EQ(23, stream.Tell());
  EXPECT_TRUE(stream.Close());
  EXPECT_EQ("one\r\nTWO\r\nthree\r\nfour\r\n", ReadFile("T.INI"));
}

TEST_F(TextStreamTest, ModesOpenCreateAndRefuse) {
  TextStream missing = OpenTextStream("T.INI", TextMode::kReadWrite);
  EXPECT_FALSE(missing.is_open());
  EXPECT_EQ(ENOENT, errno);
  EXPECT_FALSE(OpenTextStream("T.INI", TextMode::kRead).is_open());
  EXPECT_FALSE(Exists("T.INI"));

  WriteFile("telv.ini", "[a]\r\n");
  TextStream reader = OpenTextStream("TELV.INI", TextMode::kRead);
  ASSERT_TRUE(reader.is_open());
  EXPECT_FALSE(reader.Write("x\n"));
  EXPECT_TRUE(reader.failed());
  EXPECT_EQ((Lines{"[a]\n@5"}), Pieces(reader));

  TextStream created = OpenTextStream("TELV.INI", TextMode::kCreateReadWrite);
  ASSERT_TRUE(created.is_open());
  EXPECT_TRUE(created.Close());
  EXPECT_EQ("", ReadFile("telv.ini"));  // emptied, and no twin made
  EXPECT_FALSE(Exists("TELV.INI"));
}

// The stamp the open took is the file's as it was opened, so a reader may
// judge the file without looking again; one that emptied the file has none.
TEST_F(TextStreamTest, StampAtOpenIsTheFileAsOpened) {
  WriteFile("TELV.INI", "[a]\r\n");
  TextStream reader = OpenTextStream("TELV.INI", TextMode::kRead);
  ASSERT_TRUE(reader.is_open());
  ASSERT_TRUE(reader.StampAtOpen().has_value());
  EXPECT_EQ(reader.Stamp(), reader.StampAtOpen());
  WriteFile("TELV.INI", "[a]\r\nmore\r\n");  // the same file, grown
  EXPECT_EQ(5, reader.StampAtOpen()->size);
  EXPECT_NE(reader.Stamp(), reader.StampAtOpen());
  TextStream emptied = OpenTextStream("TELV.INI", TextMode::kCreateReadWrite);
  ASSERT_TRUE(emptied.is_open());
  EXPECT_FALSE(emptied.StampAtOpen().has_value());
}

// /proc/self/mem is a regular file whose offset 0 is no mapped address:
// every read and write there fails with EIO.
constexpr char kFailingFile[] = "/proc/self/mem";

TEST_F(TextStreamTest, ReadErrorIsNotTheEnd) {
  TextStream stream = OpenTextStream(kFailingFile, TextMode::kRead);
  ASSERT_TRUE(stream.is_open());
  char buf[8];
  EXPECT_FALSE(stream.ReadLine(buf, sizeof buf));
  EXPECT_STREQ("", buf);
  EXPECT_TRUE(stream.failed());
}

TEST_F(TextStreamTest, FailedWriteShowsAtClose) {
  TextStream stream = OpenTextStream(kFailingFile, TextMode::kReadWrite);
  ASSERT_TRUE(stream.is_open());
  (void)stream.Write("buffered\n");
  EXPECT_FALSE(stream.Close());
  EXPECT_FALSE(stream.is_open());

  TextStream big = OpenTextStream(kFailingFile, TextMode::kReadWrite);
  ASSERT_TRUE(big.is_open());
  EXPECT_FALSE(big.Write(std::string(10000, 'x')));
  EXPECT_TRUE(big.failed());
  EXPECT_FALSE(big.Close());
}

// A profile that is a FIFO, a device or a directory would hang or spin a
// reader: it is refused at once, in every mode, and nothing is emptied.
TEST_F(TextStreamTest, OpensOnlyRegularFilesAndNeverWaits) {
  MakeDir("DIR.INI");
  ASSERT_EQ(0, mkfifo(Path("FIFO.INI").c_str(), 0600));
  ASSERT_EQ(0, symlink("/dev/zero", Path("ZERO.INI").c_str()));
  for (const char* name : {"DIR.INI", "FIFO.INI", "ZERO.INI", "/dev/null"}) {
    for (const TextMode mode :
         {TextMode::kRead, TextMode::kReadWrite, TextMode::kCreateReadWrite}) {
      OpenCheck check = OpenCheck::kOk;
      EXPECT_FALSE(OpenTextStream(name, mode, &check).is_open()) << name;
      EXPECT_EQ(OpenCheck::kNotRegular, check) << name;
    }
  }
  WriteFile("T.INI", "x\r\n");
  OpenCheck check = OpenCheck::kFailed;
  EXPECT_TRUE(OpenTextStream("T.INI", TextMode::kRead, &check).is_open());
  EXPECT_EQ(OpenCheck::kOk, check);
  EXPECT_FALSE(OpenTextStream("NONE.INI", TextMode::kRead, &check).is_open());
  EXPECT_EQ(OpenCheck::kFailed, check);
  EXPECT_EQ(ENOENT, errno);
}

// Text appended where a Ctrl-Z ends the text goes ahead of the mark: the
// mark and the bytes behind it follow it, and stay out of the text.
TEST_F(TextStreamTest, WriteAtEndOfTextKeepsWhatLiesBehindTheMark) {
  const std::string tail =
      "\x1a"
      "DEAD=x\r\n" +
      std::string(9000, 'd');
  struct Case {
    std::string bytes;
    std::string after;
  };
  const Case kCases[] = {
      {"A=1\r\n", "A=1\r\n\r\n[q]\r\n"},
      {"A=1\r\n" + tail, "A=1\r\n\r\n[q]\r\n" + tail},
      {"A=1" + tail, "A=1\r\n[q]\r\n" + tail},
      {"\x1a", "\r\n[q]\r\n\x1a"},
  };
  for (const Case& c : kCases) {
    WriteFile("T.INI", c.bytes);
    TextStream stream = OpenTextStream("T.INI", TextMode::kReadWrite);
    ASSERT_TRUE(stream.is_open());
    (void)Pieces(stream);
    const int64_t end = stream.Tell();
    ASSERT_TRUE(stream.WriteAtEndOfText("\n[q]\n"));
    EXPECT_EQ(end + 7, stream.Tell());  // "\r\n[q]\r\n"
    ASSERT_TRUE(stream.Close());
    EXPECT_EQ(c.after, ReadFile("T.INI")) << c.bytes.substr(0, 20);
  }
}

TEST_F(TextStreamTest, CreatedTextFileHasCrLfLinesAndIsMadeOnce) {
  EXPECT_EQ(NewFile::kCreated, CreateTextFile("T.INI", "; a\n\n[x]\n"));
  EXPECT_EQ("; a\r\n\r\n[x]\r\n", ReadFile("T.INI"));
  EXPECT_EQ(NewFile::kExists, CreateTextFile("T.INI", "other\n"));
  EXPECT_EQ("; a\r\n\r\n[x]\r\n", ReadFile("T.INI"));
}

// The lock is the file's: a second open of it waits for it, and gets it
// once the first stream is closed.
TEST_F(TextStreamTest, LockExclusiveHoldsUntilClose) {
  WriteFile("T.INI", "x\r\n");
  TextStream first = OpenTextStream("T.INI", TextMode::kReadWrite);
  ASSERT_TRUE(first.is_open());
  ASSERT_TRUE(first.LockExclusive());
  const int fd = open(Path("T.INI").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(0, flock(fd, LOCK_EX | LOCK_NB));
  EXPECT_EQ(EWOULDBLOCK, errno);
  ASSERT_TRUE(first.Close());
  EXPECT_EQ(0, flock(fd, LOCK_EX | LOCK_NB));
  close(fd);
  TextStream closed = OpenTextStream("MISSING.INI", TextMode::kRead);
  EXPECT_FALSE(closed.LockExclusive());
}

}  // namespace
}  // namespace platform
