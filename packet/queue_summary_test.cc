// The queue at a glance on a real LOCAL.NET: each pending message counted
// once by its turn, an entry taken only for the packet it was made for,
// and the age of the oldest.
#include "packet/queue_summary.h"

#include <gtest/gtest.h>

#include <string>

#include "packet/digest.h"
#include "platform/file.h"
#include "tests/host_files.h"
#include "tests/temp_host.h"

namespace packet {
namespace {

using testing_support::MailPacket;

class QueueSummaryTest : public testing_support::TempHost {};

constexpr int64_t kNow = 1'800'000'000;

queue_entry_rec EntryOf(const std::string& packet, int64_t offset,
                        int64_t first, int64_t next_due, uint32_t flags) {
  Fnv1a64 digest;
  digest.Add(packet);
  queue_entry_rec e{};
  e.offset = offset;
  e.digest = digest.value();
  e.first_attempt = first;
  e.last_attempt = first;
  e.next_due = next_due;
  e.attempts = 1;
  e.flags = flags;
  return e;
}

TEST_F(QueueSummaryTest, CountsEachPendingMessageByItsTurn) {
  const std::string a = MailPacket(std::string("ALICE\0a", 7));
  const std::string b = MailPacket(std::string("BOB\0bb", 6));
  const std::string c = MailPacket(std::string("CAROL\0c", 7));
  const std::string d = MailPacket(std::string("DAVE\0dd", 7));
  std::string done = MailPacket(std::string("EVE\0e", 5));
  done[8] = '\xff';  // the processed mark
  done[9] = '\xff';
  net_header_rec other{};
  other.main_type = 2;
  const std::string kind2 = testing_support::Packet(other, "", "x");
  const int64_t at_b = static_cast<int64_t>(a.size());
  const int64_t at_c = at_b + static_cast<int64_t>(b.size());
  const int64_t at_d = at_c + static_cast<int64_t>(c.size());
  const std::string cut = MailPacket(std::string("FRED\0ff", 7));
  WriteFile("LOCAL.NET",
            a + b + c + d + done + kind2 + cut.substr(0, cut.size() - 1));
  QueueState state;
  state.entries = {
      // BOB waits, tried first an hour ago.
      EntryOf(b, at_b, kNow - 3600, kNow + 60, 0),
      // CAROL is held, given up, tried first a day ago.
      EntryOf(c, at_c, kNow - 86400, kNow, kEntryHeld | kEntryGivenUp),
      // An entry made for other bytes lends DAVE nothing: due, age 0.
      EntryOf(a, at_d, kNow - 999'999, kNow + 60, kEntryHeld),
  };
  platform::File file =
      platform::OpenFile(Path("LOCAL.NET"), platform::Access::kReadOnly,
                         platform::Create::kNo, platform::Empty::kNo);
  ASSERT_TRUE(file.is_open());
  PendingCounts counts;
  ASSERT_TRUE(CountPendingMail(file, &state, kNow, &counts));
  // ALICE, DAVE and FRED's packet cut short are due.
  EXPECT_EQ(5u, counts.pending);
  EXPECT_EQ(3u, counts.due);
  EXPECT_EQ(1u, counts.waiting);
  EXPECT_EQ(1u, counts.held);
  EXPECT_EQ(86400, counts.oldest_age);

  ASSERT_TRUE(CountPendingMail(file, nullptr, kNow, &counts));
  EXPECT_EQ(5u, counts.pending);
  EXPECT_EQ(5u, counts.due);
  EXPECT_EQ(0, counts.oldest_age);
  // A clock set back before the first attempt gives no negative age.
  ASSERT_TRUE(CountPendingMail(file, &state, kNow - 999'999'999, &counts));
  EXPECT_EQ(0, counts.oldest_age);
}

}  // namespace
}  // namespace packet
