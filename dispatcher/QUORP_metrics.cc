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

// The HELP and TYPE lines of the gauge `szName`, ahead of its samples.
void GaugeHead(std::string* pszOut, const char* szName, const char* szHelp) {
  *pszOut += std::string("# HELP ") + szName + " " + szHelp + "\n";
  *pszOut += std::string("# TYPE ") + szName + " gauge\n";
}

// One sample of the gauge `szName`: its label set `szLabels` (braces
// included) and its value `szValue`.
void Sample(std::string* pszOut, const char* szName,
            const std::string& szLabels, const std::string& szValue) {
  *pszOut += szName + szLabels + " " + szValue + "\n";
}

// A gauge with one sample, for the network of the label set `szLabels`.
void Gauge(std::string* pszOut, const char* szName, const char* szHelp,
           const std::string& szLabels, const std::string& szValue) {
  GaugeHead(pszOut, szName, szHelp);
  Sample(pszOut, szName, szLabels, szValue);
}

std::string Number(uint64_t iValue) { return std::to_string(iValue); }
std::string Number(int64_t iValue) { return std::to_string(iValue); }

}  // namespace

std::string FormatMetrics(const RunMetrics& rm) {
  const std::string szNetwork =
      "network=\"" + std::to_string(rm.netnumRun) + "\"";
  const std::string szNet = "{" + szNetwork + "}";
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
  GaugeHead(&szOut, "quorp_last_run_dispatches",
            "Dispatches of the last run by outcome.");
  for (int i = 0; i < kOutcomes; ++i) {
    Sample(&szOut, "quorp_last_run_dispatches",
           "{" + szNetwork + ",outcome=\"" +
               OutcomeName(static_cast<Outcome>(i)) + "\"}",
           std::to_string(rm.rt.aiOutcome[i]));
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
