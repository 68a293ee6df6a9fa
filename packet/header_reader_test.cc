// Unit tests of the buffered header reader and of the walk over it: what
// they read, how many reads it takes, and the end of the file.
#include "packet/header_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "packet/walk.h"
#include "tests/host_files.h"
#include "tests/temp_host.h"

namespace packet {
namespace {

using testing_support::HeaderBytes;
using testing_support::Packet;
using Result = HeaderReader::Result;

net_header_rec Header(uint16_t fromuser, uint16_t main_type) {
  net_header_rec nhr{};
  nhr.fromuser = fromuser;
  nhr.main_type = main_type;
  return nhr;
}

class HeaderReaderTest : public testing_support::TempHost {
 protected:
  // Writes `bytes` as the packet file and opens it as the scan does.
  void Open(const std::string& bytes) {
    WriteFile("LOCAL.NET", bytes);
    file_ = platform::OpenFile("LOCAL.NET", platform::Access::kReadWrite,
                               platform::Create::kNo);
    ASSERT_TRUE(file_.is_open());
  }

  // Reads the header at `offset` and returns its fromuser, or -1 when the
  // reader found no whole header there.
  int FromUserAt(HeaderReader& reader, int64_t offset) {
    net_header_rec nhr{};
    if (reader.Read(offset, &nhr) != Result::kHeader) {
      return -1;
    }
    return nhr.fromuser;
  }

  platform::File file_;
};

TEST_F(HeaderReaderTest, HeaderStraddlingTheBufferEndIsReadWhole) {
  const size_t kBuf = HeaderReader::kBufferSize;
  // The second header begins 10 bytes before the end of the first buffer.
  const std::string first =
      Packet(Header(1, 2), "", std::string(kBuf - 10 - 24, 'a'));
  const std::string second = Packet(Header(2, 2), "ab", "xyz");
  const std::string third = Packet(Header(3, 2), "", "");
  Open(first + second + third);
  HeaderReader reader(file_);
  EXPECT_EQ(1, FromUserAt(reader, 0));
  EXPECT_EQ(2, FromUserAt(reader, static_cast<int64_t>(first.size())));
  EXPECT_EQ(3, FromUserAt(reader,
                          static_cast<int64_t>(first.size() + second.size())));
}

TEST_F(HeaderReaderTest, ReadsManySmallHeadersAndPassesOverLargePackets) {
  std::string bytes;
  std::vector<int64_t> offsets;
  for (uint16_t i = 0; i < 5000; ++i) {
    offsets.push_back(static_cast<int64_t>(bytes.size()));
    // Every hundredth packet is larger than the buffer.
    const size_t text = i % 100 == 0 ? 3 * HeaderReader::kBufferSize : i % 61;
    bytes += Packet(Header(i, 2), "", std::string(text, 't'));
  }
  Open(bytes);
  HeaderReader reader(file_);
  for (size_t i = 0; i < offsets.size(); ++i) {
    ASSERT_EQ(static_cast<int>(i), FromUserAt(reader, offsets[i]));
  }
  net_header_rec nhr;
  EXPECT_EQ(Result::kEnd,
            reader.Read(static_cast<int64_t>(bytes.size()), &nhr));
}

// The kernel's count of this process's reads, by the line `field` of
// /proc/self/io ("rchar": bytes, "syscr": calls), or nullopt without one.
std::optional<uint64_t> ReadCount(const std::string& field) {
  std::ifstream io("/proc/self/io");
  std::string name;
  uint64_t value = 0;
  while (io >> name >> value) {
    if (name == field + ":") {
      return value;
    }
  }
  return std::nullopt;
}

// Reads every header at `offsets` and returns how far `field` of the read
// counts grew meanwhile, or nullopt when the kernel keeps none.
std::optional<uint64_t> CountReads(HeaderReader& reader,
                                   const std::vector<int64_t>& offsets,
                                   const std::string& field) {
  const std::optional<uint64_t> before = ReadCount(field);
  for (const int64_t offset : offsets) {
    net_header_rec nhr;
    EXPECT_EQ(Result::kHeader, reader.Read(offset, &nhr)) << offset;
  }
  const std::optional<uint64_t> after = ReadCount(field);
  if (!before || !after) {
    return std::nullopt;
  }
  return *after - *before;
}

// A file of large packets costs the header bytes of each, not a block of
// text the scan passes over.
TEST_F(HeaderReaderTest, ReadsOnlyTheHeadersOfLargePackets) {
  std::string bytes;
  std::vector<int64_t> offsets;
  for (uint16_t i = 0; i < 50; ++i) {
    offsets.push_back(static_cast<int64_t>(bytes.size()));
    bytes += Packet(Header(i, 2), "", std::string(200000, 't'));
  }
  Open(bytes);
  HeaderReader reader(file_);
  const std::optional<uint64_t> bytes_read =
      CountReads(reader, offsets, "rchar");
  if (!bytes_read) {
    GTEST_SKIP() << "this kernel keeps no I/O counts";
  }
  // One buffer at the start, then 24 bytes a packet; the reads of the
  // counts themselves take less than 4 KiB.
  EXPECT_LE(*bytes_read, HeaderReader::kBufferSize + 49 * 24 + 4096);
}

// Small packets behind a large one are read a buffer at a time again.
TEST_F(HeaderReaderTest, SmallPacketsAfterALargeOneShareABuffer) {
  std::string bytes = Packet(Header(0, 2), "", std::string(200000, 't'));
  std::vector<int64_t> offsets = {0};
  for (uint16_t i = 1; i < 5000; ++i) {
    offsets.push_back(static_cast<int64_t>(bytes.size()));
    bytes += Packet(Header(i, 2), "", std::string(i % 40, 's'));
  }
  Open(bytes);
  HeaderReader reader(file_);
  const std::optional<uint64_t> calls = CountReads(reader, offsets, "syscr");
  if (!calls) {
    GTEST_SKIP() << "this kernel keeps no I/O counts";
  }
  // 5,000 packets of 24 to 63 bytes fill four buffers; one read more for
  // the header behind the large packet, and a few for the straddling ones.
  EXPECT_LE(*calls, 12u);
}

TEST_F(HeaderReaderTest, TellsTheEndFromACutShortHeader) {
  struct Case {
    size_t tail;  // bytes behind a whole 24-byte packet
    int64_t offset;
    Result result;
  };
  const Case kCases[] = {
      {0, 24, Result::kEnd},
      {1, 24, Result::kIncomplete},
      {23, 24, Result::kIncomplete},
      {0, 25, Result::kEnd},  // beyond the end
      {0, int64_t{1} << 40, Result::kEnd},
      {23, 30, Result::kIncomplete},  // a stray offset inside the tail
  };
  for (const Case& c : kCases) {
    Open(HeaderBytes(Header(1, 2)) + std::string(c.tail, '\xee'));
    HeaderReader reader(file_);
    net_header_rec nhr;
    ASSERT_EQ(Result::kHeader, reader.Read(0, &nhr));
    EXPECT_EQ(c.result, reader.Read(c.offset, &nhr))
        << "tail " << c.tail << " offset " << c.offset;
  }
}

TEST_F(HeaderReaderTest, DropSeesWhatWasWrittenMeanwhile) {
  Open(HeaderBytes(Header(1, 7)) + HeaderBytes(Header(2, 2)));
  HeaderReader reader(file_);
  ASSERT_EQ(1, FromUserAt(reader, 0));
  // A handler rewrites the second header and appends a third packet.
  WriteFile("LOCAL.NET", HeaderBytes(Header(1, 7)) + HeaderBytes(Header(5, 2)) +
                             HeaderBytes(Header(6, 2)));
  reader.Drop();
  EXPECT_EQ(5, FromUserAt(reader, 24));
  EXPECT_EQ(6, FromUserAt(reader, 48));
}

// What the reader holds behind a header is the file's bytes up to where
// its read ended, and nothing once dropped.
TEST_F(HeaderReaderTest, HoldsTheBytesItReadBehindAHeader) {
  const std::string bytes = Packet(Header(1, 7), "", "BOB\ntext");
  Open(bytes);
  HeaderReader reader(file_);
  EXPECT_TRUE(reader.Held(0).empty());  // nothing read yet
  ASSERT_EQ(1, FromUserAt(reader, 0));
  const std::span<const unsigned char> held = reader.Held(24);
  EXPECT_EQ(bytes.substr(24), std::string(held.begin(), held.end()));
  EXPECT_TRUE(reader.Held(static_cast<int64_t>(bytes.size())).empty());
  EXPECT_TRUE(reader.Held(-1).empty());
  reader.Drop();
  EXPECT_TRUE(reader.Held(24).empty());
}

}  // namespace
}  // namespace packet
