// Which waiting message may have its handler started now, when handlers run
// side by side: one program never twice at once, one recipient's messages
// in the order LOCAL.NET holds them. Pure: it knows keys, not files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace packet {

// Why a waiting message cannot start now.
enum class Hold {
  kNone,           // it may start
  kNoPlace,        // every place runs a handler
  kProgramBusy,    // its handler program runs for another message
  kRecipientBusy,  // an earlier message for its recipient waits or runs
};

// The messages of a run that were handed a place or wait for one, in the
// order they were added (LOCAL.NET's). A message is known by the ticket
// Add gives it.
class JobBoard {
 public:
  // Up to `places` handlers at once (at least one).
  explicit JobBoard(size_t places);

  // Adds a waiting message for `recipient` (compared case-blind, as the
  // profile finds its entry) whose handler is `program`: the program's
  // identity, so that two names of one file are one program. Returns its
  // ticket.
  uint64_t Add(std::string_view recipient, std::string_view program);

  // The ticket of the first waiting message that may start now, if any.
  [[nodiscard]] std::optional<uint64_t> NextToStart() const;
  // What keeps the waiting message `ticket` from starting now; for one
  // that is not waiting, kNone.
  [[nodiscard]] Hold HoldOf(uint64_t ticket) const;
  // The ticket of the running message whose program `ticket`'s waits
  // for, when HoldOf says kProgramBusy.
  [[nodiscard]] std::optional<uint64_t> HolderOf(uint64_t ticket) const;

  // The waiting message `ticket` now runs. False, changing nothing, when
  // it may not start now.
  [[nodiscard]] bool Start(uint64_t ticket);
  // The running message `ticket` has ended: its place and its program are
  // free again. False when it was not running.
  bool Finish(uint64_t ticket);

  size_t places() const { return places_; }
  size_t running() const { return running_; }
  size_t waiting() const { return jobs_.size() - running_; }

 private:
  struct Job {
    uint64_t ticket;
    std::string recipient;  // case-folded
    std::string program;
    bool running;
  };
  // Where the message `ticket` stands in jobs_, if it waits or runs.
  std::optional<size_t> IndexOf(uint64_t ticket) const;
  // The running message whose handler is `program`, or null.
  const Job* RunningProgram(const std::string& program) const;
  Hold HoldAt(size_t index) const;

  size_t places_;
  size_t running_ = 0;
  uint64_t next_ticket_ = 0;
  std::vector<Job> jobs_;  // in the order added, those that ended taken out
};

}  // namespace packet
