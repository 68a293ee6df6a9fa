// netpkt status: the pending mail of a packet file and what quorp's retry
// queue knows of it, counted, at a glance.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

#include "packet/queue_state.h"
#include "tools/netpkt_list.h"

namespace netpkt {

// Pending mail by how a --retry run at a given time takes it: every
// message is due (dispatched by that run), waiting (for its next try) or
// held; pending is their sum.
struct MailCounts {
  uint64_t pending = 0;
  uint64_t due = 0;
  uint64_t waiting = 0;
  uint64_t held = 0;
};

struct QueueSummary {
  MailCounts all;
  // The age of the oldest pending message (AgeOf), and its first attempt
  // (0 when no pending message was tried yet).
  int64_t oldest_age = 0;
  int64_t oldest_first_attempt = 0;
  // By recipient name, as the dispatcher cuts it, in byte order.
  std::map<std::string, MailCounts> by_recipient;
};

// Counts the pending mail of the packet file at `operand` (opened as
// OpenPacketFile opens it) at `now`, with what `queue` (null: none) knows
// of it. Throws as ScanPacketFile does.
QueueSummary SummariseQueue(const std::string& operand,
                            const packet::QueueState* queue, int64_t now);

// Prints `summary` of the packet file `path` (and the last run that
// `queue` recorded, when it did) on `out`: a few lines, or one JSON
// object.
void PrintSummary(const std::string& path, const QueueSummary& summary,
                  const packet::QueueState* queue, Format format,
                  std::ostream& out);

}  // namespace netpkt
