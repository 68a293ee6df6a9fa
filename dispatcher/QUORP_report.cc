// The run's reporting: printf-style messages on stdout, the progress line
// formatted by hand (printf per line took nearly half of a long scan) and
// paced for a terminal, and the delivery log as plain-ASCII JSON
// (include/json_text.h).
#include "dispatcher/QUORP_report.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "include/json_text.h"
#include "include/text.h"
#include "platform/checked_open.h"
#include "platform/clock.h"
#include "platform/ownership.h"

namespace {

// How often the progress line reaches a terminal during the scan.
constexpr int64_t kFlushMillis = 100;

// Two digits at a time, for the progress line.
constexpr char kDigitPairs[] =
    "0001020304050607080910111213141516171819"
    "2021222324252627282930313233343536373839"
    "4041424344454647484950515253545556575859"
    "6061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// `uField` taken as a signed 16-bit number, in decimal, right-aligned in
// kWidth columns at least (as %*d does), at `p`. Returns the length, at
// most 6. Stores 8 bytes at `p` in one go: the bytes behind the field are
// the next field's to overwrite, and FormatProgressLine's room holds them.
template <size_t kWidth>
[[gnu::always_inline]] inline size_t PutField(char* p, uint16_t uField) {
  static_assert(kWidth <= 6);
  const int iValue = static_cast<int16_t>(uField);
  unsigned uLeft = static_cast<unsigned>(iValue < 0 ? -iValue : iValue);
  // The digits end at acField + 8, with blanks ahead of them and behind.
  char acField[16];
  std::memset(acField, ' ', sizeof acField);
  char* const pEnd = acField + 8;
  char* pStart = pEnd;
  while (uLeft >= 100) {
    pStart -= 2;
    std::memcpy(pStart, kDigitPairs + 2 * (uLeft % 100), 2);
    uLeft /= 100;
  }
  if (uLeft >= 10) {
    pStart -= 2;
    std::memcpy(pStart, kDigitPairs + 2 * uLeft, 2);
  } else {
    *--pStart = static_cast<char>('0' + uLeft);
  }
  if (iValue < 0) {
    *--pStart = '-';
  }
  const size_t cbField =
      std::max(static_cast<size_t>(pEnd - pStart), size_t{kWidth});
  std::memcpy(p, pEnd - cbField, 8);
  return cbField;
}

}  // namespace

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kHandled:
      return "handled";
    case Outcome::kFailed:
      return "failed";
    case Outcome::kNoHandler:
      return "no_handler";
    case Outcome::kIncomplete:
      return "incomplete";
    case Outcome::kNotMarked:
      return "not_marked";
    case Outcome::kTimedOut:
      return "timed_out";
    case Outcome::kCannotWrite:
      return "cannot_write";
    case Outcome::kDeferred:
      return "deferred";
  }
  return "unknown";
}

void Report(const ReportMode& rm, const char* szFormat, ...) {
  if (rm.bQuiet && szFormat[0] == '\n') {
    ++szFormat;
  }
  va_list args;
  va_start(args, szFormat);
  (void)std::vprintf(szFormat, args);
  va_end(args);
}

Shown::Shown(std::string_view svText, const ReportMode& rm)
    : szText(EscapeOnTerminal(
          svText, rm.bTerminal ? Output::kTerminal : Output::kFileOrPipe)) {}

namespace {

// FormatProgressLine, inline for the scan's sake.
inline size_t FormatLine(const net_header_rec& nhr, char* pLine) {
  // Each field stores 8 bytes: the last, minor_type, begins at offset 44
  // at most, so every store ends within kProgressLineMax.
  static_assert(kProgressLineMax >= 44 + 8);
  size_t i = 0;
  pLine[i++] = '\r';
  i += PutField<5>(pLine + i, nhr.fromuser);
  pLine[i++] = '@';
  i += PutField<0>(pLine + i, nhr.fromsys);
  std::memcpy(pLine + i, " -> ", 4);
  i += 4;
  i += PutField<5>(pLine + i, nhr.touser);
  pLine[i++] = '@';
  i += PutField<5>(pLine + i, nhr.tosys);
  std::memcpy(pLine + i, " type ", 6);
  i += 6;
  i += PutField<5>(pLine + i, nhr.main_type);
  pLine[i++] = '/';
  i += PutField<0>(pLine + i, nhr.minor_type);
  pLine[i++] = ' ';
  pLine[i++] = '\r';
  return i;
}

}  // namespace

size_t FormatProgressLine(const net_header_rec& nhr, char* pLine) {
  return FormatLine(nhr, pLine);
}

ProgressLine::ProgressLine(const ReportMode& rm)
    : bShow(!rm.bQuiet), bTerminal(rm.bTerminal) {
  if (bShow) {
    pBuf = std::make_unique_for_overwrite<char[]>(kBufferSize);
  }
}

void ProgressLine::Show(const net_header_rec& nhr) {
  if (!bShow) {
    return;
  }
  if (kBufferSize - cbBuf < kProgressLineMax) {
    Drain();
  }
  cbBuf += FormatLine(nhr, pBuf.get() + cbBuf);
  if (bTerminal && platform::MonotonicMillis() - lLastFlush >= kFlushMillis) {
    Flush();
  }
}

void ProgressLine::Drain() {
  if (cbBuf > 0) {
    // A failed write shows in stdout's error state, as printf's would.
    (void)std::fwrite(pBuf.get(), 1, cbBuf, stdout);
    cbBuf = 0;
  }
}

void ProgressLine::Flush() {
  Drain();
  (void)std::fflush(stdout);
  lLastFlush = platform::MonotonicMillis();
}

void DeliveryLog::Open(const char* szPath) {
  if (szPath == nullptr) {
    return;
  }
  szFile = szPath;
  // The log tells what became of every message: no one else may change it,
  // and a new one is written by its owner alone.
  platform::CheckedFile log = platform::OpenChecked(
      szPath, platform::Access::kAppend, platform::Missing::kCreate,
      platform::kOwnerWritesOnly, platform::Owners::kTrusted);
  if (log.check != platform::OpenCheck::kOk) {
    Fail(platform::DescribeCheck(log).c_str());
    return;
  }
  hLog = std::move(log.file);
}

void DeliveryLog::OpenStandardOutput(platform::File hStdout) {
  szFile = "on standard output";
  bFlushStdout = true;
  if (!hStdout.is_open()) {
    Fail(std::strerror(errno));
    return;
  }
  hLog = std::move(hStdout);
}

std::string DeliveryLog::LineStart(int16_t netnumRun) const {
  // Among the progress lines on standard output, a line stands below the
  // progress line, as a message does.
  std::string szLine = bFlushStdout && !rmRun.bQuiet ? "\n" : "";
  szLine += "{\"schema\":1,\"time\":\"";
  szLine += platform::LocalIsoTime();
  szLine += "\",\"network\":";
  szLine += std::to_string(netnumRun);
  return szLine;
}

namespace {

// `iValue` as a JSON number, or null when `bKnown` is false.
std::string NumberOrNull(bool bKnown, int64_t iValue) {
  return bKnown ? std::to_string(iValue) : "null";
}

}  // namespace

void DeliveryLog::Write(const DispatchRec& dr, const net_header_rec& nhr,
                        int64_t lBeginHdr, int16_t netnumRun) {
  if (!hLog.is_open()) {
    return;
  }
  // The fields of one fact have the names netpkt list --json gives it.
  // Appended piece by piece: gcc 12 at -O3 takes a literal added to a
  // temporary string for an overlapping copy (-Wrestrict).
  std::string szLine = LineStart(netnumRun);
  szLine += ",\"offset\":";
  szLine += std::to_string(lBeginHdr);
  szLine += ",\"from\":\"" + std::to_string(nhr.fromuser) + "@" +
            std::to_string(nhr.fromsys);
  szLine += "\",\"to\":\"" + std::to_string(nhr.touser) + "@" +
            std::to_string(nhr.tosys);
  szLine += "\",\"recipient\":";
  szLine += JsonText(dr.szTo);
  szLine += ",\"handler\":";
  szLine += dr.szProgname[0] != '\0' ? JsonText(dr.szProgname) : "null";
  szLine += ",\"status\":";
  szLine += NumberOrNull(dr.bStarted, dr.rc);
  szLine += ",\"outcome\":\"";
  szLine += OutcomeName(dr.outcome);
  szLine += "\",\"millis\":";
  szLine += std::to_string(dr.lMillis);
  // Under the queue's options the line also says how many attempts the
  // message has had, when it is due next, and whether it is held now.
  if (dr.bQueued) {
    szLine += ",\"attempts\":";
    szLine += std::to_string(dr.iAttempt);
    szLine += ",\"next_due\":";
    if (dr.lNextDue < 0) {
      szLine += "null";
    } else {
      szLine += '"';
      szLine += platform::LocalIsoTimeAt(dr.lNextDue);
      szLine += '"';
    }
    szLine += dr.bGivenUp ? ",\"held\":true,\"given_up\":true"
                          : ",\"held\":false,\"given_up\":false";
  }
  // Quiet, the handler's output is here rather than on the console.
  szLine += ",\"output\":";
  szLine += dr.bCaptured ? JsonText(dr.output.tail) : "null";
  szLine += ",\"output_bytes\":";
  szLine +=
      NumberOrNull(dr.bCaptured, static_cast<int64_t>(dr.output.total_bytes));
  szLine += "}\n";
  WriteLine(szLine);
}

void DeliveryLog::WriteSummary(const RunTally& rt, int16_t netnumRun,
                               const RunSummary& re) {
  if (!hLog.is_open()) {
    return;
  }
  std::string szLine = LineStart(netnumRun);
  szLine += ",\"summary\":{";
  for (int i = 0; i < kOutcomes; ++i) {
    szLine += i == 0 ? "\"" : ",\"";
    szLine += OutcomeName(static_cast<Outcome>(i));
    szLine += "\":";
    szLine += std::to_string(rt.aiOutcome[i]);
  }
  szLine += "},\"given_up\":";
  szLine += std::to_string(rt.iGivenUp);
  szLine += ",\"waiting\":";
  szLine += std::to_string(rt.iWaiting);
  szLine += ",\"held\":";
  szLine += std::to_string(rt.iHeld);
  szLine += ",\"exit\":";
  szLine += std::to_string(re.iExit);
  szLine += ",\"why\":";
  szLine += re.iExit != 0 ? JsonText(re.szWhy) : "null";
  szLine += ",\"millis\":";
  szLine += std::to_string(re.lMillis);
  szLine += "}\n";
  WriteLine(szLine);
}

void DeliveryLog::WriteLine(const std::string& szLine) {
  if (bFlushStdout) {
    (void)std::fflush(stdout);
  }
  errno = 0;
  if (hLog.Write(szLine.data(), szLine.size()) !=
      static_cast<int64_t>(szLine.size())) {
    // A write that stopped part way sets no errno of its own.
    Fail(errno != 0 ? std::strerror(errno) : "the write was cut short");
  }
}

void DeliveryLog::Fail(const char* szWhy) {
  Report(rmRun, "\nWarning: can't write the log %s: %s; going on without it.\n",
         szFile, szWhy);
  (void)hLog.Close();
}

namespace {

// " (attempt N, next try after TIME)" for a message that waits, else "".
std::string WaitingText(const DispatchRec& dr) {
  if (dr.lNextDue < 0) {
    return "";
  }
  return " (attempt " + std::to_string(dr.iAttempt) + ", next try after " +
         platform::LocalIsoTimeAt(dr.lNextDue) + ")";
}

}  // namespace

void ReportOutput(const ReportMode& rm, const DispatchRec& dr) {
  if (!dr.bCaptured || dr.output.total_bytes == 0) {
    return;
  }
  const std::string& szTail = dr.output.tail;
  if (dr.output.total_bytes > szTail.size()) {
    Report(rm, "> [%" PRIu64 " bytes of output before these]\n",
           dr.output.total_bytes - szTail.size());
  }
  std::string_view svLeft = szTail;
  while (!svLeft.empty()) {
    const size_t iEnd = std::min(svLeft.find('\n'), svLeft.size());
    Report(rm, "> %s\n", Shown(svLeft.substr(0, iEnd), rm).c_str());
    svLeft.remove_prefix(std::min(iEnd + 1, svLeft.size()));
  }
}

void ReportQuietFailure(const ReportMode& rm, int iTimeout,
                        const DispatchRec& dr) {
  if (!rm.bQuiet || dr.bProfileRefused) {
    return;
  }
  const std::string szWaiting = WaitingText(dr);
  const Shown shTo(dr.szTo, rm);
  const Shown shProg(dr.szProgname, rm);
  if (dr.outcome == Outcome::kNoHandler) {
    // The first entry for a name is the one that counts: one added behind
    // an empty one would never be read.
    Report(rm,
           dr.bTooLong
               ? "Error: the entry for \"%s\" in [quorp] of TELV.INI is too "
                 "long to be read whole%s; shorten it.\n"
           : dr.bEmptyEntry
               ? "Error: the entry for \"%s\" in [quorp] of TELV.INI names "
                 "no handler%s; give it one.\n"
               : "Error: [quorp] in TELV.INI has no entry for \"%s\"%s; add "
                 "one that names its handler.\n",
           shTo.c_str(), szWaiting.c_str());
  } else if (dr.outcome == Outcome::kTimedOut) {
    Report(rm,
           "Error: %s for \"%s\" ran past the time limit of %d seconds and "
           "was stopped%s; mend the handler or give it more time (-t).\n",
           shProg.c_str(), shTo.c_str(), iTimeout, szWaiting.c_str());
  } else if (dr.rc == -1) {
    Report(rm,
           "Error: can't start %s for \"%s\": %s%s; mend its entry in "
           "[quorp] of TELV.INI.\n",
           shProg.c_str(), shTo.c_str(), std::strerror(dr.iSpawnError),
           szWaiting.c_str());
  } else if (dr.outcome == Outcome::kDeferred) {
    Report(rm, "Error: %s for \"%s\" asked for a later try (status %d)%s.\n",
           shProg.c_str(), shTo.c_str(), dr.rc, szWaiting.c_str());
  } else if (dr.outcome == Outcome::kFailed) {
    Report(rm,
           "Error: %s for \"%s\" ended with status %d%s; mend the handler "
           "or its entry in [quorp] of TELV.INI.\n",
           shProg.c_str(), shTo.c_str(), dr.rc, szWaiting.c_str());
  }
  ReportOutput(rm, dr);
}
