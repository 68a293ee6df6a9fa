// The board of messages that run or wait for a place. It holds only what
// runs or waits, so it stays small however long LOCAL.NET is.
#include "packet/jobs.h"

#include <algorithm>

#include "include/text.h"

namespace packet {

JobBoard::JobBoard(size_t places) : places_(std::max<size_t>(places, 1)) {}

uint64_t JobBoard::Add(std::string_view recipient, std::string_view program) {
  std::string folded(recipient);
  std::transform(folded.begin(), folded.end(), folded.begin(), FoldAscii);
  jobs_.push_back(
      {next_ticket_, std::move(folded), std::string(program), false});
  return next_ticket_++;
}

const JobBoard::Job* JobBoard::Find(uint64_t ticket) const {
  for (const Job& job : jobs_) {
    if (job.ticket == ticket) {
      return &job;
    }
  }
  return nullptr;
}

Hold JobBoard::HoldAt(size_t index) const {
  const Job& job = jobs_[index];
  // An earlier message of the same recipient, waiting or running, goes
  // first: the board holds messages in LOCAL.NET's order.
  for (size_t i = 0; i < index; ++i) {
    if (jobs_[i].recipient == job.recipient) {
      return Hold::kRecipientBusy;
    }
  }
  for (const Job& other : jobs_) {
    if (other.running && other.program == job.program) {
      return Hold::kProgramBusy;
    }
  }
  return running_ < places_ ? Hold::kNone : Hold::kNoPlace;
}

std::optional<uint64_t> JobBoard::NextToStart() const {
  if (running_ >= places_) {
    return std::nullopt;
  }
  for (size_t i = 0; i < jobs_.size(); ++i) {
    if (!jobs_[i].running && HoldAt(i) == Hold::kNone) {
      return jobs_[i].ticket;
    }
  }
  return std::nullopt;
}

Hold JobBoard::HoldOf(uint64_t ticket) const {
  for (size_t i = 0; i < jobs_.size(); ++i) {
    if (jobs_[i].ticket == ticket) {
      return jobs_[i].running ? Hold::kNone : HoldAt(i);
    }
  }
  return Hold::kNone;
}

std::optional<uint64_t> JobBoard::HolderOf(uint64_t ticket) const {
  const Job* job = Find(ticket);
  if (job == nullptr || job->running) {
    return std::nullopt;
  }
  for (const Job& other : jobs_) {
    if (other.running && other.program == job->program) {
      return other.ticket;
    }
  }
  return std::nullopt;
}

bool JobBoard::Start(uint64_t ticket) {
  for (size_t i = 0; i < jobs_.size(); ++i) {
    if (jobs_[i].ticket == ticket) {
      if (jobs_[i].running || HoldAt(i) != Hold::kNone) {
        return false;
      }
      jobs_[i].running = true;
      ++running_;
      return true;
    }
  }
  return false;
}

bool JobBoard::Finish(uint64_t ticket) {
  const auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const Job& job) {
    return job.ticket == ticket;
  });
  if (it == jobs_.end() || !it->running) {
    return false;
  }
  jobs_.erase(it);
  --running_;
  return true;
}

}  // namespace packet
