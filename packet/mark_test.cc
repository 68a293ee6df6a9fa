// Unit tests of the processed mark and its undo on real files.
#include "packet/mark.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/host_files.h"
#include "tests/temp_host.h"

namespace packet {
namespace {

using testing_support::MailHeader;
using testing_support::Packet;

// Writes small packet files, marks them through a real file, and compares both the result and all
// the bytes left behind, so a refused mark is shown to change nothing. The marked packet is then
// requeued and must equal the first bytes again.
class MarkTest : public testing_support::TempHost {
 protected:
  platform::File Open(const std::string& bytes) {
    WriteFile("LOCAL.NET", bytes);
    platform::File file = platform::OpenFile(
        "LOCAL.NET", platform::Access::kReadWrite, platform::Create::kNo);
    EXPECT_TRUE(file.is_open());
    return file;
  }
};

TEST_F(MarkTest, MarkGoesOnlyOntoTheHeaderThatWasRead) {
  const std::string mail = Packet(MailHeader(1), "", "BOB");
  net_header_rec marked = MailHeader(1);
  marked.main_type = kMainTypeProcessed;
  // The text BOB makes the length on disk 3; as all 24 bytes are compared, the expected headers
  // must carry it too.
  marked.length = 3;
  net_header_rec read = MailHeader(1);
  read.length = 3;
  struct Case {
    const char* what;
    std::string bytes;
    int64_t offset;
    MarkResult result;
    std::string after;
  };
  std::string mark_set = mail;
  // main_type lies in bytes 8 and 9; 65535 is 0xff in both.
  mark_set[8] = mark_set[9] = '\xff';
  const Case kCases[] = {
      {"pending", mail, 0, MarkResult::kWritten, mark_set},
      {"marked already", mark_set, 0, MarkResult::kAlreadySet, mark_set},
      {"another header there", Packet(MailHeader(2), "", "BOB"), 0,
       MarkResult::kChanged, Packet(MailHeader(2), "", "BOB")},
      {"the file cut short", mail.substr(0, 10), 0, MarkResult::kReadFailed,
       mail.substr(0, 10)},
  };
  for (const Case& c : kCases) {
    platform::File file = Open(c.bytes);
    EXPECT_EQ(c.result, MarkProcessed(file, c.offset, read)) << c.what;
    EXPECT_EQ(c.after, ReadFile("LOCAL.NET")) << c.what;
  }
  platform::File file = Open(mark_set);
  // The header expected here is the marked one, as that is what the file now holds.
  EXPECT_EQ(MarkResult::kWritten, Requeue(file, 0, marked));
  EXPECT_EQ(mail, ReadFile("LOCAL.NET"));
}

}  // namespace
}  // namespace packet
