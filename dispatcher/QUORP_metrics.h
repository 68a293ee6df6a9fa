// quorp --metrics: the queue at a glance and how the last run went, in the
// text format that Prometheus reads, for node_exporter's textfile
// collector. The file is replaced whole at the end of every run.
#pragma once

#include <cstdint>
#include <string>

#include "dispatcher/QUORP_report.h"
#include "packet/queue_summary.h"

// What the metrics of one run tell.
struct RunMetrics {
  int16_t netnumRun = 0;     // the network, as its label
  packet::PendingCounts pc;  // the pending mail as the run left it
  int64_t lEnded = 0;        // when the run ended, calendar seconds
  RunSummary rsum;           // its exit status and wall time
  RunTally rt;               // its dispatches
};

// The metrics file's text for `rm`: every gauge with its HELP and TYPE
// lines and the label network="N", the dispatches once per outcome. Pure.
std::string FormatMetrics(const RunMetrics& rm);

// Replaces the file at `szPath` with FormatMetrics(`rm`). Prints
// "Warning: can't write the metrics PATH: REASON." (as `rmode` shows
// paths) when it cannot; the run's outcome stays as it is.
void WriteMetrics(const ReportMode& rmode, const char* szPath,
                  const RunMetrics& rm);
