// The metrics file: gauges in Prometheus's text exposition format, written
// by hand (a few lines of numbers need no library), replaced whole.
#include "dispatcher/QUORP_metrics.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/whole_file.h"

namespace {

// The metrics file is for the collector to read, whoever it runs as.
constexpr unsigned kMetricsMode = 0644;

// One gauge: its HELP and TYPE lines and its sample for the network `szNet`
// (the label set, braces included) with value `szValue`.
void Gauge(std::string* pszOut, const char* szName, const char* szHelp,
           const std::string& szLabels, const std::string& szValue) {
  *pszOut += std::string("# HELP ") + szName + " " + szHelp + "\n";
  *pszOut += std::string("# TYPE ") + szName + " gauge\n";
  *pszOut += szName + szLabels + " " + szValue + "\n";
}

std::string Number(uint64_t iValue) { return std::to_string(iValue); }
std::string Number(int64_t iValue) { return std::to_string(iValue); }

}  // namespace

std::string FormatMetrics(const RunMetrics& rm) {
  const std::string szNet =
      "{network=\"" + std::to_string(rm.netnumRun) + "\"}";
  std::string szOut;
  Gauge(&szOut, "quorp_pending_messages",
        "Name-addressed messages in LOCAL.NET not yet handled.", szNet,
        Number(rm.pc.pending));
  Gauge(&szOut, "quorp_due_messages",
        "Pending messages that the next run dispatches.", szNet,
        Number(rm.pc.due));
  Gauge(&szOut, "quorp_waiting_messages",
        "Pending messages that wait for their next try.", szNet,
        Number(rm.pc.waiting));
  Gauge(&szOut, "quorp_held_messages",
        "Pending messages held until netpkt release.", szNet,
        Number(rm.pc.held));
  Gauge(&szOut, "quorp_oldest_pending_age_seconds",
        "Seconds since the first attempt at the oldest pending message.", szNet,
        Number(rm.pc.oldest_age));
  Gauge(&szOut, "quorp_last_run_timestamp_seconds",
        "When the last run ended, in seconds since the epoch.", szNet,
        Number(rm.lEnded));
  Gauge(&szOut, "quorp_last_run_exit_status",
        "The exit status of the last run (75: the network was busy).", szNet,
        std::to_string(rm.rsum.iExit));
  char szSeconds[32];
  (void)std::snprintf(szSeconds, sizeof szSeconds, "%" PRId64 ".%03" PRId64,
                      rm.rsum.lMillis / 1000, rm.rsum.lMillis % 1000);
  Gauge(&szOut, "quorp_last_run_duration_seconds",
        "How long the last run took.", szNet, szSeconds);
  Gauge(&szOut, "quorp_last_run_given_up_messages",
        "Messages that the last run gave up and held.", szNet,
        std::to_string(rm.rt.iGivenUp));
  szOut +=
      "# HELP quorp_last_run_dispatches Dispatches of the last run by "
      "outcome.\n"
      "# TYPE quorp_last_run_dispatches gauge\n";
  for (int i = 0; i < kOutcomes; ++i) {
    szOut += "quorp_last_run_dispatches{network=\"" +
             std::to_string(rm.netnumRun) + "\",outcome=\"" +
             OutcomeName(static_cast<Outcome>(i)) + "\"} " +
             std::to_string(rm.rt.aiOutcome[i]) + "\n";
  }
  return szOut;
}

void WriteMetrics(const ReportMode& rmode, const char* szPath,
                  const RunMetrics& rm) {
  if (!platform::ReplaceWholeFile(szPath, FormatMetrics(rm), kMetricsMode)) {
    const int iError = errno;
    Report(rmode, "\nWarning: can't write the metrics %s: %s.\n",
           Shown(szPath, rmode).c_str(), std::strerror(iError));
  }
}
