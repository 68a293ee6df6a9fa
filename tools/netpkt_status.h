// netpkt status: the pending mail of a packet file and what quorp's retry
// queue knows of it, counted, at a glance.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

#include "packet/queue_state.h"
#include "packet/queue_summary.h"
#include "tools/netpkt_list.h"

namespace netpkt {

struct QueueSummary {
  // All pending mail, counted as packet::CountPendingMail counts it, and
  // the first attempt of the oldest (0 when none was tried yet).
  packet::PendingCounts all;
  int64_t oldest_first_attempt = 0;
  // By recipient name, as the dispatcher cuts it, in byte order.
  std::map<std::string, packet::PendingCounts> by_recipient;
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
