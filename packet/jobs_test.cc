/*
 * Checks the board's rules by adding messages, starting all that may start and finishing them in a
 * chosen order. The first tests each single out one reason for a hold, the recipient, the program
 * or the number of places, and then show that a Finish lifts it. The last one mixes all three over
 * random messages and checks the rules after every round of starts. No handler runs here: a
 * message counts as running from Start until Finish.
 */
#include "packet/jobs.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace packet {
namespace {

// Starts every message that may start now, in the board's order, and
// returns their tickets.
std::vector<uint64_t> StartAll(JobBoard& board) {
  std::vector<uint64_t> started;
  // NextToStart changes nothing and would name the same ticket again, so the loop moves on only
  // because Start succeeds. It ends when the places are full or each message left is held.
  while (const std::optional<uint64_t> next = board.NextToStart()) {
    EXPECT_TRUE(board.Start(*next));
    started.push_back(*next);
  }
  return started;
}

TEST(JobBoard, OneRecipientsMessagesRunInTurn) {
  JobBoard board(4);
  const uint64_t first = board.Add("BOB", "p");
  // The programs differ and places are free, so only the shared recipient can hold the second
  // message.
  const uint64_t second = board.Add("bob", "q");  // case-blind: one recipient
  EXPECT_EQ(std::vector<uint64_t>{first}, StartAll(board));
  EXPECT_EQ(Hold::kRecipientBusy, board.HoldOf(second));
  EXPECT_FALSE(board.Start(second));
  EXPECT_TRUE(board.Finish(first));
  EXPECT_EQ(std::vector<uint64_t>{second}, StartAll(board));
}

TEST(JobBoard, OneProgramNeverRunsTwice) {
  JobBoard board(4);
  const uint64_t alice = board.Add("ALICE", "gate");
  const uint64_t bob = board.Add("BOB", "gate");
  EXPECT_EQ(std::vector<uint64_t>{alice}, StartAll(board));
  EXPECT_EQ(Hold::kProgramBusy, board.HoldOf(bob));
  EXPECT_EQ(alice, board.HolderOf(bob));
  EXPECT_TRUE(board.Finish(alice));
  EXPECT_EQ(std::vector<uint64_t>{bob}, StartAll(board));
}

// A message whose program runs for another holds up only its own
// recipient's later mail; an unrelated message takes the free place.
TEST(JobBoard, AWaitingMessageHoldsUpOnlyItsOwnRecipient) {
  // Three places for two starts: one stays free throughout, so no hold below comes from a lack of
  // places.
  JobBoard board(3);
  const uint64_t hang = board.Add("HANG", "slow");
  const uint64_t hang2 = board.Add("HANG", "slow");
  const uint64_t other = board.Add("OTHER", "slow");
  const uint64_t other2 = board.Add("OTHER", "fast");
  const uint64_t fast = board.Add("FAST", "quick");
  EXPECT_EQ((std::vector<uint64_t>{hang, fast}), StartAll(board));
  EXPECT_EQ(Hold::kRecipientBusy, board.HoldOf(hang2));
  EXPECT_EQ(Hold::kProgramBusy, board.HoldOf(other));
  // Its program is free, but the recipient's earlier message waits.
  EXPECT_EQ(Hold::kRecipientBusy, board.HoldOf(other2));
  EXPECT_TRUE(board.Finish(hang));
  // The program goes to the first message that waits for it.
  EXPECT_EQ(std::vector<uint64_t>{hang2}, StartAll(board));
}

TEST(JobBoard, NoMoreRunThanThereArePlaces) {
  JobBoard board(2);
  const uint64_t a = board.Add("A", "a");
  const uint64_t b = board.Add("B", "b");
  const uint64_t c = board.Add("C", "c");
  EXPECT_EQ((std::vector<uint64_t>{a, b}), StartAll(board));
  // Recipient and program differ from those of a and b, so the lack of a place is the only reason
  // left.
  EXPECT_EQ(Hold::kNoPlace, board.HoldOf(c));
  EXPECT_EQ(2u, board.running());
  EXPECT_EQ(1u, board.waiting());
  EXPECT_TRUE(board.Finish(b));
  // The first Finish took the ticket off the board, so the second finds nothing and the running
  // count does not drop twice.
  EXPECT_FALSE(board.Finish(b));  // ended already
  EXPECT_EQ(std::vector<uint64_t>{c}, StartAll(board));
}

TEST(JobBoard, OnePlaceKeepsTheOrderOfTheFile) {
  JobBoard board(1);
  std::vector<uint64_t> added;
  for (const char* name : {"A", "B", "A", "C"}) {
    added.push_back(board.Add(name, name));
  }
  std::vector<uint64_t> order;
  // Each round starts one message and finishes it, so four rounds empty the board and `order`
  // records the sequence of starts.
  while (board.waiting() > 0) {
    const std::vector<uint64_t> started = StartAll(board);
    ASSERT_EQ(1u, started.size());
    order.push_back(started[0]);
    EXPECT_TRUE(board.Finish(started[0]));
  }
  EXPECT_EQ(added, order);
}

// Many messages for few recipients and programs, ended in random order:
// the rules hold at every step, and every message runs once.
TEST(JobBoard, RulesHoldWhateverOrderHandlersEndIn) {
  // A fixed seed gives the same sequence of numbers at every run, so a failure can be repeated.
  std::mt19937 random(30);
  for (size_t places : {1u, 2u, 4u, 8u}) {
    JobBoard board(places);
    std::map<uint64_t, std::pair<std::string, std::string>> added;
    std::map<std::string, std::vector<uint64_t>> by_recipient;
    for (int i = 0; i < 300; ++i) {
      // Seven recipients and five programs for 300 messages make clashes frequent. With eight
      // places at most five messages can run at once, so there the programs set the limit, not the
      // places.
      const std::string recipient(1, static_cast<char>('a' + random() % 7));
      const std::string program(1, static_cast<char>('A' + random() % 5));
      const uint64_t ticket = board.Add(recipient, program);
      added[ticket] = {recipient, program};
      by_recipient[recipient].push_back(ticket);
    }
    std::vector<uint64_t> running;
    std::map<std::string, std::vector<uint64_t>> started;
    size_t ended = 0;
    while (board.waiting() + board.running() > 0) {
      for (uint64_t ticket : StartAll(board)) {
        running.push_back(ticket);
        started[added[ticket].first].push_back(ticket);
      }
      ASSERT_LE(running.size(), places);
      std::set<std::string> programs;
      for (uint64_t ticket : running) {
        ASSERT_TRUE(programs.insert(added[ticket].second).second)
            << places << " places: " << added[ticket].second << " twice";
      }
      // With nothing running, the first message on the board has no earlier one, a free program
      // and a free place, so StartAll must have started it. This also keeps the modulo below from
      // dividing by zero.
      ASSERT_FALSE(running.empty()) << places << " places: nothing runs";
      const size_t pick = random() % running.size();
      EXPECT_TRUE(board.Finish(running[pick]));
      running.erase(running.begin() + static_cast<ptrdiff_t>(pick));
      ++ended;
    }
    EXPECT_EQ(300u, ended);
    // Comparing the lists per recipient checks the order within each one, while messages of
    // different recipients may overtake each other. Equal lists also mean that no ticket was left
    // out or started twice.
    EXPECT_EQ(by_recipient, started) << places << " places";
  }
}

}  // namespace
}  // namespace packet
