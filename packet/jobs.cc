// The board of messages that run or wait for a place. It holds only what
// runs or waits, so it stays small however long LOCAL.NET is.
#include "packet/jobs.h"

#include <algorithm>

#include "include/text.h"

namespace packet {

// With zero places the test running_ < places_ could never hold and no message would ever start,
// so zero becomes one.
JobBoard::JobBoard(size_t places) : places_(std::max<size_t>(places, 1)) {}

uint64_t JobBoard::Add(std::string_view recipient, std::string_view program) {
  std::string folded(recipient);
  // Folding once here lets HoldAt compare recipients with a plain ==. The program is kept as given
  // and compared byte for byte.
  std::transform(folded.begin(), folded.end(), folded.begin(), FoldAscii);
  jobs_.push_back(
      {next_ticket_, std::move(folded), std::string(program), false});
  return next_ticket_++;
}

std::optional<size_t> JobBoard::IndexOf(uint64_t ticket) const {
  for (size_t i = 0; i < jobs_.size(); ++i) {
    if (jobs_[i].ticket == ticket) {
      return i;
    }
  }
  return std::nullopt;
}

// Start refuses a program that already runs, so at most one job can match and the first match is
// the only one.
const JobBoard::Job* JobBoard::RunningProgram(
    const std::string& program) const {
  for (const Job& job : jobs_) {
    if (job.running && job.program == program) {
      return &job;
    }
  }
  return nullptr;
}

// Meant for a waiting job: a running one would find itself in RunningProgram and come out as
// kProgramBusy. The order of the tests decides which reason is reported when several apply:
// recipient, then program, then place.
Hold JobBoard::HoldAt(size_t index) const {
  const Job& job = jobs_[index];
  // An earlier message of the same recipient, waiting or running, goes
  // first: the board holds messages in LOCAL.NET's order.
  for (size_t i = 0; i < index; ++i) {
    if (jobs_[i].recipient == job.recipient) {
      return Hold::kRecipientBusy;
    }
  }
  if (RunningProgram(job.program) != nullptr) {
    return Hold::kProgramBusy;
  }
  return running_ < places_ ? Hold::kNone : Hold::kNoPlace;
}

std::optional<uint64_t> JobBoard::NextToStart() const {
  if (running_ >= places_) {
    return std::nullopt;
  }
  // A held message is passed over, not waited for, so a later one with another recipient and a
  // free program can take the place.
  for (size_t i = 0; i < jobs_.size(); ++i) {
    if (!jobs_[i].running && HoldAt(i) == Hold::kNone) {
      return jobs_[i].ticket;
    }
  }
  return std::nullopt;
}

Hold JobBoard::HoldOf(uint64_t ticket) const {
  const std::optional<size_t> index = IndexOf(ticket);
  return index && !jobs_[*index].running ? HoldAt(*index) : Hold::kNone;
}

// This looks at the program alone, so a message that HoldOf reports as kRecipientBusy may have a
// holder too.
std::optional<uint64_t> JobBoard::HolderOf(uint64_t ticket) const {
  const std::optional<size_t> index = IndexOf(ticket);
  if (!index || jobs_[*index].running) {
    return std::nullopt;
  }
  const Job* holder = RunningProgram(jobs_[*index].program);
  return holder != nullptr ? std::optional<uint64_t>(holder->ticket)
                           : std::nullopt;
}

bool JobBoard::Start(uint64_t ticket) {
  const std::optional<size_t> index = IndexOf(ticket);
  if (!index || jobs_[*index].running || HoldAt(*index) != Hold::kNone) {
    return false;
  }
  jobs_[*index].running = true;
  ++running_;
  return true;
}

bool JobBoard::Finish(uint64_t ticket) {
  const std::optional<size_t> index = IndexOf(ticket);
  if (!index || !jobs_[*index].running) {
    return false;
  }
  // Erasing keeps the order of the rest, which HoldAt relies on, but moves later jobs down one
  // index. Callers therefore hold tickets, which are never given twice.
  jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(*index));
  --running_;
  return true;
}

}  // namespace packet
