// What a run of quorp tells: its messages (whole or quiet), names shown
// safely on a terminal, the progress line and the delivery log. All of it
// goes to stdout, but for the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "include/host_records.h"
#include "packet/name.h"
#include "platform/file.h"
#include "platform/spawn.h"
#include "profile/TELVINI.h"

// How the run's messages are shown: chosen once at start-up.
struct ReportMode {
  bool bQuiet = false;     // only trouble, one line each
  bool bTerminal = false;  // stdout is a terminal: names are escaped
};

// Prints a message of the run. Quiet, a message stands on a line of its
// own with nothing before it, so the newline that sets it below the
// progress line goes.
[[gnu::format(printf, 2, 3)]] void Report(const ReportMode& rm,
                                          const char* szFormat, ...);

// `svText` as it may be printed: on a terminal, a control byte (see
// IsControlByte) that a remote sender, the profile or another host file
// put there shows as \xNN, so no name or path can drive the terminal; into
// a file or a pipe it stays as it is. For names from the mail and the
// profile, and for paths and names from CONFIG.DAT and NETWORKS.DAT.
class Shown {
 public:
  Shown(std::string_view svText, const ReportMode& rm);
  const char* c_str() const { return szText.c_str(); }

 private:
  std::string szText;
};

// The longest progress line: "\r" and six fields of up to six characters
// ("-32768") with the text between them.
inline constexpr size_t kProgressLineMax = 52;

// The progress line of `nhr` at `pLine`, which has room for
// kProgressLineMax bytes, as the format "\r%5d@%d -> %5d@%5d type %5d/%d \r"
// gives it (fromuser, fromsys, touser, tosys, main_type, minor_type, each a
// signed 16-bit number: the processed mark shows as -1), formatted by
// hand. Returns its length; no NUL follows, and the bytes behind it up to
// kProgressLineMax may have been written over.
size_t FormatProgressLine(const net_header_rec& nhr, char* pLine);

// The progress line: one per packet, overwriting the last. The lines
// gather in one large buffer of their own, which goes to stdout when it
// fills, at Drain and Flush, and on a terminal at most ten times a second
// (paced by Show). Whatever else is printed while lines are gathered must
// come after a Drain or a Flush. Quiet, there is none.
class ProgressLine {
 public:
  // Bytes of lines gathered before they go out: some 20,000 lines.
  static constexpr size_t kBufferSize = size_t{1} << 20;

  explicit ProgressLine(const ReportMode& rm);
  ~ProgressLine() { Drain(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void Show(const net_header_rec& nhr);
  // Hands the gathered lines to stdout, so that what is printed next
  // follows them.
  void Drain();
  // Drains and flushes stdout, as before a handler runs.
  void Flush();

 private:
  bool bShow;
  bool bTerminal;
  int64_t lLastFlush = 0;
  std::unique_ptr<char[]> pBuf;  // kBufferSize bytes, when shown
  size_t cbBuf = 0;              // of them gathered
};

// How one dispatch ended, for the log and for the scan.
enum class Outcome {
  kHandled,      // the handler took it: marked processed
  kFailed,       // the handler failed or could not be started: a notice
  kNoHandler,    // no entry, an empty one, or one too long to be whole
  kIncomplete,   // the packet reaches past the end of LOCAL.NET
  kNotMarked,    // handled, but LOCAL.NET changed under the handler
  kTimedOut,     // the handler ran past the time limit and was stopped
  kCannotWrite,  // the extract or the mark could not be written
  kDeferred,     // retrying: the handler exited 75, asking for a later try
};
inline constexpr int kOutcomes = 8;

// One dispatch as it went, filled in step by step.
struct DispatchRec {
  Outcome outcome = Outcome::kNoHandler;
  bool bStarted = false;     // the handler's start was attempted
  int rc = 0;                // the handler's status, once it ran
  int64_t lMillis = 0;       // how long the handler ran
  bool bEndScan = false;     // LOCAL.NET no longer names the file scanned,
                             // or the profile became one not to be used
  bool bNoticeDue = false;   // the handler failed: a notice would be written
  bool bTooLong = false;     // the profile entry was too long to be whole
  bool bEmptyEntry = false;  // the profile entry names no handler
  int iSpawnError = 0;       // why the handler could not be started (errno)
  bool bProfileRefused = false;  // the profile is not to be used
  char szTo[packet::kNameMax + 1] = "";
  char szProgname[sizeof(TELVini::szReturnbuf)] = "";
  // Quiet, what the handler wrote to its standard output and error.
  bool bCaptured = false;
  platform::OutputCapture output;
  // Under the queue's options: the attempts at the message, this one
  // included, when it is due next (-1: not waiting), and whether it was
  // given up and so is held now.
  bool bQueued = false;
  uint32_t iAttempt = 0;
  int64_t lNextDue = -1;
  bool bGivenUp = false;
  // The message's identity for its handler (packet::MessageIdOf), the
  // same at every attempt; empty when its packet could not be read.
  std::string szMessageId;
};

// Quiet, what the handler wrote stands under its line, each line of it
// behind "> ", the last of it only when it wrote much.
void ReportOutput(const ReportMode& rm, const DispatchRec& dr);

// Quiet, the one line of a dispatch that did not end handled, for a mail
// from cron: it names the recipient, what went wrong with the system's
// reason, while the message waits the attempt and the next try, and what
// to mend. Lines printed as it happened (an incomplete packet, a file not
// written) stand alone already. `iTimeout`: the run's time limit, which
// the line of a handler stopped names.
void ReportQuietFailure(const ReportMode& rm, int iTimeout,
                        const DispatchRec& dr);

// What one run did, for the summary line of the log.
struct RunTally {
  int aiOutcome[kOutcomes] = {};  // dispatches by Outcome
  int iGivenUp = 0;               // of them, messages given up: held now
  int iWaiting = 0;               // passed over: waiting to be due
  int iHeld = 0;                  // passed over: held
};

// How a run ended, for the summary line of the log and the metrics.
struct RunSummary {
  int iExit = 0;        // the exit status
  std::string szWhy;    // what ended it, for any status but 0
  int64_t lMillis = 0;  // its wall time
};

// The name of `outcome` in the log and the metrics.
const char* OutcomeName(Outcome outcome);

// The delivery log: one JSON object per dispatch, each line appended in
// one write, so several runs can share one log. Each object begins with
// "schema":1, the version of its fields. It never changes what the
// run does: a log that cannot be written is reported once and left alone.
class DeliveryLog {
 public:
  explicit DeliveryLog(const ReportMode& rm) : rmRun(rm) {}
  // Opens the log at `szPath` (none when null) for appending, made when
  // missing.
  void Open(const char* szPath);
  // Writes the log on `hStdout`, a descriptor of standard output's own
  // (TakeStandardOutput); stdout is flushed before each line, so that the
  // lines stand in order among the run's messages.
  void OpenStandardOutput(platform::File hStdout);
  // The line of the dispatch `dr` of the packet whose header was `nhr` at
  // `lBeginHdr`, for network `netnumRun`.
  void Write(const DispatchRec& dr, const net_header_rec& nhr,
             int64_t lBeginHdr, int16_t netnumRun);
  // The run's last line: the count of each outcome, the messages passed
  // over, and how the run ended.
  void WriteSummary(const RunTally& rt, int16_t netnumRun,
                    const RunSummary& re);

 private:
  void Fail(const char* szWhy);
  // What every line begins with: its schema, the time and the network
  // `netnumRun`, the object left open.
  std::string LineStart(int16_t netnumRun) const;
  void WriteLine(const std::string& szLine);

  const ReportMode& rmRun;
  const char* szFile = "";
  bool bFlushStdout = false;
  platform::File hLog;
};
