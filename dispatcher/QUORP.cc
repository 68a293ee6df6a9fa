// QUORP: the run's start-up, its lock on the network, the scan of
// LOCAL.NET that hands each pending message to the dispatch, and its end.
// All console output is the program's own text on stdout, byte for byte;
// the state of a run lives in one record, made at start-up.
#include "dispatcher/QUORP.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "dispatcher/QUORP_conclude.h"
#include "dispatcher/QUORP_dispatch.h"
#include "dispatcher/QUORP_jobs.h"
#include "dispatcher/QUORP_metrics.h"
#include "dispatcher/QUORP_queue.h"
#include "dispatcher/QUORP_report.h"
#include "include/cp437.h"
#include "include/exit_status.h"
#include "include/text.h"
#include "netdir/NETDIR.h"
#include "packet/network_lock.h"
#include "packet/queue_file.h"
#include "packet/queue_match.h"
#include "packet/queue_summary.h"
#include "packet/walk.h"
#include "platform/checked_open.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/lock.h"
#include "platform/ownership.h"
#include "platform/stop_signals.h"

namespace {

// Why the scan ended early, if it did.
struct ScanEnd {
  int iSignal = 0;               // the stop signal's number, or 0
  bool bReadFailed = false;      // LOCAL.NET could not be read to its end
  bool bReachedEnd = false;      // the scan went through the whole file
  int64_t lScannedTo = 0;        // the packets ahead of this offset were seen
  bool bOnlyFound = false;       // --only: pending mail stood at the offset
  bool bOnlyOther = false;       // --only: a packet of another kind stood there
  bool bProfileRefused = false;  // the profile may no longer be used
};

// What the scan works on besides the run's record: LOCAL.NET (at `szFnam`
// as the host writes it), the run's queue, its log and its tally.
struct Scan {
  platform::File& hFile;
  const char* szFnam;
  RunQueue* pq;
  DeliveryLog& log;
  RunTally* pTally;
};

// The scan's view of one pending message, --only and the queue: true when
// it is to be dispatched now; a message passed over is counted.
bool TakeTurn(const QuorpRun& run, const Scan& scan,
              const packet::Entry& entry) {
  const packet::Turn turn = TurnOfMessage(scan.pq, scan.hFile, entry,
                                          platform::RealTimeNow().seconds);
  if (run.lOnly >= 0) {
    return true;  // due or not, held or not
  }
  if (turn == packet::Turn::kNotDue) {
    ++scan.pTally->iWaiting;
    return false;
  }
  if (turn == packet::Turn::kHeld) {
    ++scan.pTally->iHeld;
    return false;
  }
  return true;
}

// Where the scan goes from a step of the walk: on to its packet, past it,
// or no further.
enum class Next { kLook, kPass, kStop };

// The step `step` of the walk, which read `entry`, before its packet is
// looked at: a read that failed and a header cut short end the scan, each
// with its message, as does the end of the file; under --only, the packets
// ahead of the one asked for are passed, and the scan stops behind it.
Next TakeStep(const QuorpRun& run, const Scan& scan, packet::Step step,
              const packet::Entry& entry, ProgressLine& pl, ScanEnd* pEnd) {
  if (step == packet::Step::kError) {
    const int iError = errno;
    pl.Drain();
    Report(run.rm, "\nError: can't read %s at offset %" PRId64 ": %s.\n",
           Shown(scan.szFnam, run.rm).c_str(), entry.offset,
           std::strerror(iError));
    pEnd->bReadFailed = true;
    return Next::kStop;
  }
  if (step == packet::Step::kEnd) {
    pEnd->bReachedEnd = true;
    return Next::kStop;
  }
  if (run.lOnly >= 0 && entry.offset != run.lOnly) {
    if (entry.offset > run.lOnly) {
      return Next::kStop;  // no packet starts at the offset
    }
    pEnd->lScannedTo = entry.offset + static_cast<int64_t>(entry.tail_bytes) +
                       static_cast<int64_t>(PacketSize(entry.header));
    return Next::kPass;
  }
  if (entry.tail_bytes > 0) {
    pl.Drain();
    Report(run.rm, "\nIncomplete packet header at offset %" PRId64 " of %s.\n",
           entry.offset, Shown(scan.szFnam, run.rm).c_str());
    pEnd->bReachedEnd = true;
    return Next::kStop;
  }
  return Next::kLook;
}

// The offset behind the packet of `nhr` at `lOffset`. Where the file ends,
// the sum stops short of wrapping: no packet follows anyway.
int64_t EndOfPacket(int64_t lOffset, const net_header_rec& nhr) {
  return static_cast<uint64_t>(lOffset) + PacketSize(nhr) >
                 static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : lOffset + static_cast<int64_t>(PacketSize(nhr));
}

// Dispatches the pending mail `entry`, which `walk` read, and concludes it:
// the queue learns how it went, the tally counts it and the log has its
// line. `pdr` holds the dispatch as it ended.
void DispatchPending(const QuorpRun& run, const Scan& scan, packet::Walk& walk,
                     const packet::Entry& entry, DispatchRec* pdr) {
  net_header_rec nhr = entry.header;
  // Dispatch reads and writes LOCAL.NET at given offsets alone, so unlike
  // a caller of process_msg the scan need not place the file.
  const PacketAt pkt{scan.hFile, entry.offset, PacketSize(nhr), &nhr};
  (void)walk.ReadName(entry, pdr->szTo);  // unread: the empty name
  // Unread, the packet cannot be copied either: Dispatch says why.
  (void)IdentifyMessage(scan.pq, scan.hFile, entry, &pdr->szMessageId,
                        &pdr->iAttempt);
  (void)Dispatch(run, pkt, entry.missing_bytes, pdr);  // it reports
  Conclude(run, scan.pq, scan.hFile, entry, pdr);
  ++scan.pTally->aiOutcome[static_cast<int>(pdr->outcome)];
  scan.pTally->iGivenUp += pdr->bGivenUp ? 1 : 0;
  scan.log.Write(*pdr, entry.header, entry.offset, netnum);
}

// Hands the pending mail `entry`, which `walk` read, to the handlers side
// by side, which conclude it once its handler has run, or at once.
void HandOver(const Scan& scan, packet::Walk& walk, const packet::Entry& entry,
              SideBySide& jobs) {
  DispatchRec dr;
  (void)walk.ReadName(entry, dr.szTo);  // unread: the empty name
  // Unread, the packet cannot be copied either: the dispatch says why.
  (void)IdentifyMessage(scan.pq, scan.hFile, entry, &dr.szMessageId,
                        &dr.iAttempt);
  jobs.Take(entry, dr);
  // A handler that ended may have written to LOCAL.NET: read afresh from
  // the next header on.
  if (jobs.TakeChanged()) {
    walk.Drop();
  }
}

ScanEnd ScanPackets(const QuorpRun& run, const Scan& scan) {
  packet::Walk walk(scan.hFile);
  ProgressLine pl(run.rm);
  ScanEnd end;
  // With one place, each message is dispatched as the scan reaches it.
  std::optional<SideBySide> oJobs;
  if (run.iJobs > 1) {
    oJobs.emplace(run, scan.hFile, scan.pq, scan.log, scan.pTally);
  }
  bool bDone = false;
  packet::Entry entry;  // every field set anew by each step of the walk
  while (!bDone) {
    // A stop signal ends the run here, between packets, where nothing is
    // half done.
    end.iSignal = platform::StopSignals::Pending();
    if (end.iSignal != 0) {
      break;
    }
    const packet::Step step = walk.Next(&entry);
    const Next next = TakeStep(run, scan, step, entry, pl, &end);
    if (next == Next::kStop) {
      break;
    }
    if (next == Next::kPass) {
      continue;
    }
    const net_header_rec& nhr = entry.header;
    pl.Show(nhr);
    end.lScannedTo = EndOfPacket(entry.offset, nhr);
    if (run.lOnly >= 0) {
      end.bOnlyFound = nhr.main_type == kMainTypeNameMail;
      end.bOnlyOther = !end.bOnlyFound;
      bDone = true;
    }
    if (nhr.main_type == kMainTypeNameMail && TakeTurn(run, scan, entry)) {
      // SpawnHandler flushes stdout before the handler's output can come.
      pl.Drain();
      if (oJobs) {
        HandOver(scan, walk, entry, *oJobs);
        bDone = bDone || oJobs->EndScan();
        continue;
      }
      DispatchRec dr;
      DispatchPending(run, scan, walk, entry, &dr);
      bDone = bDone || dr.bEndScan;
      end.bProfileRefused = end.bProfileRefused || dr.bProfileRefused;
      // The dispatch moved the file position, and a handler may have
      // written to LOCAL.NET: read afresh from the next header on.
      walk.Drop();
    }
  }
  pl.Flush();
  if (oJobs) {
    oJobs->Finish();
    end.bProfileRefused = end.bProfileRefused || oJobs->ProfileRefused();
  }
  if (end.iSignal == 0) {
    end.iSignal = platform::StopSignals::Pending();
  }
  return end;
}

// Prints the line `szFormat` gives, which tells why the run ends, unless
// `bPrint` is false, and keeps it in `pszWhy` for the log, without the
// newlines around it and its full stop.
[[gnu::format(printf, 4, 5)]] void TellEnd(const ReportMode& rm,
                                           std::string* pszWhy, bool bPrint,
                                           const char* szFormat, ...) {
  va_list args;
  va_start(args, szFormat);
  char szLine[1024];
  (void)std::vsnprintf(szLine, sizeof szLine, szFormat, args);
  va_end(args);
  if (bPrint) {
    Report(rm, "%s", rm.bQuiet && szLine[0] == '\n' ? szLine + 1 : szLine);
    (void)std::fflush(stdout);
  }
  std::string_view svWhy = szLine;
  while (!svWhy.empty() && svWhy.front() == '\n') {
    svWhy.remove_prefix(1);
  }
  while (!svWhy.empty() && (svWhy.back() == '\n' || svWhy.back() == '.')) {
    svWhy.remove_suffix(1);
  }
  *pszWhy = svWhy;
}

// Opens LOCAL.NET at `szFnam` (printed as `szShown`) for the scan into
// `pLocal`. Prints why, keeping it in `pszWhy`, and returns false when it
// cannot be opened or is no file to use.
bool OpenLocalNet(const ReportMode& rm, const char* szFnam, const char* szShown,
                  platform::CheckedFile* pLocal, std::string* pszWhy) {
  *pLocal = platform::OpenChecked(szFnam, platform::Access::kReadWrite,
                                  platform::Missing::kFail);
  if (pLocal->check == platform::OpenCheck::kOk) {
    return true;
  }
  // A missing file needs no more words; any other failure, descriptors
  // running out among them, is told with the system's reason.
  if (pLocal->check == platform::OpenCheck::kFailed &&
      (errno == ENOENT || errno == ENOTDIR)) {
    TellEnd(rm, pszWhy, true, "Unable to open %s.\n", szShown);
  } else {
    TellEnd(rm, pszWhy, true, "Unable to open %s: %s.\n", szShown,
            platform::DescribeCheck(pLocal->check));
  }
  return false;
}

// Takes the network's lock for the run. Prints why (naming `szShown`;
// quiet, not for a busy network), keeping it in `pszWhy`, and returns the
// exit status when it cannot be had, else 0.
int LockRun(const ReportMode& rm, platform::DirectoryLock& lock,
            const char* szFnam, const char* szShown, std::string* pszWhy) {
  const platform::LockResult lr = packet::LockNetwork(lock, szFnam);
  if (lr == platform::LockResult::kLocked) {
    return 0;
  }
  if (lr == platform::LockResult::kBusy) {
    // Quiet, a busy network is no trouble: the run before is still at work,
    // and under cron a slow handler would mean a mail every few minutes.
    TellEnd(rm, pszWhy, !rm.bQuiet, "%s is being processed by another run.\n",
            szShown);
  } else {
    TellEnd(rm, pszWhy, true, "Unable to lock the directory of %s: %s.\n",
            szShown, std::strerror(errno));
  }
  return lr == platform::LockResult::kBusy ? kExitTempFail : 1;
}

// A LOCAL.NET put in place between its open and the lock is the one to
// scan: under the lock no other run can replace it again. Prints why,
// keeping it in `pszWhy`, and returns false when it cannot be opened, or
// keeps being replaced.
bool ReopenIfReplaced(const ReportMode& rm, const char* szFnam,
                      const char* szShown, platform::CheckedFile* pLocal,
                      std::string* pszWhy) {
  constexpr int kTries = 3;
  for (int iTry = 0; iTry < kTries; ++iTry) {
    if (platform::NamesOpenFile(szFnam, pLocal->file)) {
      return true;
    }
    if (!OpenLocalNet(rm, szFnam, szShown, pLocal, pszWhy)) {
      return false;
    }
  }
  if (platform::NamesOpenFile(szFnam, pLocal->file)) {
    return true;
  }
  TellEnd(rm, pszWhy, true, "Unable to open %s: %s.\n", szShown,
          platform::DescribeCheck(platform::OpenCheck::kReplaced));
  return false;
}

// The exit status of a run that ended as `end` says, and why in `pszWhy`;
// --only names its offset, and one where no pending mail starts fails the
// run.
int FinishRun(const QuorpRun& run, const ScanEnd& end, const char* szFnam,
              std::string* pszWhy) {
  if (end.iSignal != 0) {
    *pszWhy = "stopped by signal " + std::to_string(end.iSignal);
    return 128 + end.iSignal;
  }
  if (end.bProfileRefused) {
    *pszWhy = "Unable to use the profile " + wini.szFilename + ": " +
              wini.Trust().szWhy;
    return kExitConfig;
  }
  if (end.bReadFailed) {
    *pszWhy = std::string("can't read ") + szFnam;
    return 1;
  }
  if (run.lOnly >= 0 && !end.bOnlyFound) {
    TellEnd(run.rm, pszWhy, true,
            end.bOnlyOther ? "\nError: the packet at offset %" PRId64
                             " of %s is not pending mail.\n"
                           : "\nError: no packet starts at offset %" PRId64
                             " of %s.\n",
            run.lOnly, Shown(szFnam, run.rm).c_str());
    return 1;
  }
  return 0;
}

// Tells what start-up found of the profile's trust: a refused profile ends
// the run before any dispatch, as it names programs that others chose; one
// its group may write is used, with a warning.
bool ProfileMayBeUsed(const ReportMode& rm, std::string* pszWhy) {
  const ProfileVerdict& pv = wini.Trust();
  if (pv.trust == ProfileTrust::kRefused) {
    TellEnd(rm, pszWhy, true, "Unable to use the profile %s: %s.\n",
            Shown(wini.szFilename.c_str(), rm).c_str(), pv.szWhy.c_str());
    return false;
  }
  if (pv.trust == ProfileTrust::kGroupMayWrite) {
    std::printf("Warning: %s may be written by other users: %s.\n",
                Shown(wini.szFilename.c_str(), rm).c_str(), pv.szWhy.c_str());
  }
  return true;
}

void PrintBanner(const ReportMode& rm) {
  // 0xCD is the double line of the host's code page, written as it is into
  // a file or a pipe; a terminal that takes UTF-8 is shown that character.
  const std::string szBanner = std::string("\xCD\xCD") + longversion() +
                               " - name-addressed mail dispatcher\xCD\xCD";
  std::printf("%s\n", rm.bTerminal && platform::LocaleIsUtf8()
                          ? Cp437ToUtf8(szBanner).c_str()
                          : szBanner.c_str());
}

// The pending mail of the network as another run that holds it leaves it
// now, for the metrics of a run that found it busy: LOCAL.NET and the
// state read without the lock, changing nothing. Nothing when LOCAL.NET
// cannot be read.
void CountWithoutLock(const char* szFnam, packet::PendingCounts* pCounts) {
  platform::CheckedFile local = platform::OpenChecked(
      szFnam, platform::Access::kReadOnly, platform::Missing::kFail);
  if (local.check != platform::OpenCheck::kOk) {
    return;
  }
  packet::QueueState qs;
  (void)packet::LoadQueueState(packet::NetworkDirectoryOf(szFnam), &qs,
                               packet::Refused::kLeave);  // refused: none
  // As netpkt status sees it: entries follow their messages.
  (void)packet::RefindEntries(&qs, local.file);  // unread: as they stand
  // A file that fails part way is counted as far as it was read.
  (void)packet::CountPendingMail(local.file, &qs,
                                 platform::RealTimeNow().seconds, pCounts);
}

// Opens LOCAL.NET at `szFnam` into `pLocal` and takes the network's lock
// into `lock`, the file opened again should another have been put in its
// place meanwhile. Prints why, keeping it in `pszWhy`, and returns the exit
// status when the run cannot go on, else 0; for a busy network, with
// `pCounts`, the pending mail as the other run leaves it now.
int TakeNetwork(QuorpRun* pRun, const char* szFnam,
                platform::CheckedFile* pLocal, platform::DirectoryLock& lock,
                std::string* pszWhy, packet::PendingCounts* pCounts) {
  // The network's directory and name come from NETWORKS.DAT.
  const Shown shLocal(szFnam, pRun->rm);
  if (!OpenLocalNet(pRun->rm, szFnam, shLocal.c_str(), pLocal, pszWhy)) {
    return 1;
  }
  // One run at a time per network: the lock covers everything the run
  // writes in the network directory, whatever file stands at each name.
  if (const int iStatus =
          LockRun(pRun->rm, lock, szFnam, shLocal.c_str(), pszWhy);
      iStatus != 0) {
    if (pCounts != nullptr && iStatus == kExitTempFail) {
      FindNetDir(pRun);
      CountWithoutLock(szFnam, pCounts);
    }
    return iStatus;
  }
  if (!ReopenIfReplaced(pRun->rm, szFnam, shLocal.c_str(), pLocal, pszWhy)) {
    return 1;
  }
  return 0;
}

// What the dispatches need of the LOCAL.NET `hFile` that the run scans,
// into `pRun`: its identity, the network directory, the handler's paths
// and the mode of the files the run makes.
void PrepareDispatches(QuorpRun* pRun, const platform::File& hFile) {
  if (platform::FileIdentity idLocal; hFile.Identity(&idLocal)) {
    pRun->oidLocal = idLocal;
  }
  FindNetDir(pRun);
  SetHandlerPaths(pRun);
  pRun->iExtractMode = platform::ModeOfNewFileLike(hFile);
}

// The run's queue for the LOCAL.NET `hFile` at `szFnam`, into `pq`. Held
// messages are passed over by every run; only --retry writes the state,
// under the run's lock: what each dispatch teaches the queue goes into its
// journal at once, and the state file is written at the end.
void OpenQueue(const QuorpOptions& opts, const QuorpRun& run,
               const char* szFnam, platform::File& hFile, RunQueue* pq) {
  pq->retrying = opts.bRetry ? packet::Retrying::kYes : packet::Retrying::kNo;
  pq->rs = opts.rs;
  pq->iMode = run.iExtractMode;
  const Shown shDir(FieldText(Net.dir), run.rm);
  // The network directory as --check and netpkt find it.
  OpenRunQueue(pq, run.rm, std::string(packet::NetworkDirectoryOf(szFnam)),
               shDir.c_str(), hFile);
  NoteProfile(pq, wini.szFilename, platform::RealTimeNow().seconds);
}

// Under --retry, writes the queue `pq` back as a run that ended as `end`
// says, with the status `iStatus`, after it began at `lStartMillis`.
void SaveQueue(const QuorpOptions& opts, const QuorpRun& run,
               const ScanEnd& end, int iStatus, int64_t lStartMillis,
               RunQueue* pq) {
  if (!opts.bRetry) {
    return;
  }
  RunEnd re;
  re.bPrune = run.lOnly < 0;
  re.bScanEnded = end.bReachedEnd;
  re.lScannedTo = end.lScannedTo;
  re.iStatus = iStatus;
  re.lMillis = platform::MonotonicMillis() - lStartMillis;
  SaveRunQueue(pq, run.rm, re);
}

// The run on the network that `av` selects, once the profile may be used:
// its lock, its scan and its queue. Returns the exit status, and what the
// log sums up in `pTally` and `pszWhy`; with `pCounts`, the pending mail
// as the run leaves it.
int RunNetwork(const QuorpOptions& opts, const char* const* av, QuorpRun* pRun,
               int64_t lStartMillis, DeliveryLog& log, RunTally* pTally,
               std::string* pszWhy, packet::PendingCounts* pCounts) {
  QuorpRun& run = *pRun;
  netnum = GetDefNetNum(av);
  // No record: Net stays zero.
  (void)GetNetRecUsed(&Net, netnum, &run.netnumUsed);
  char szFnam[kNetPathSize];
  FormNetPath(szFnam, Net, "LOCAL.NET");
  platform::CheckedFile local;
  platform::DirectoryLock lock;
  if (const int iStatus =
          TakeNetwork(&run, szFnam, &local, lock, pszWhy, pCounts);
      iStatus != 0) {
    return iStatus;
  }
  platform::File& hFile = local.file;
  PrepareDispatches(&run, hFile);
  if (!opts.bQuiet) {
    std::printf("Processing file %s for %s...\n", Shown(szFnam, run.rm).c_str(),
                Shown(FieldText(Net.name), run.rm).c_str());
  }
  RunQueue queue;
  OpenQueue(opts, run, szFnam, hFile, &queue);
  RunWrites writes;
  run.pWrites = &writes;
  const ScanEnd end =
      ScanPackets(run, Scan{hFile, szFnam, &queue, log, pTally});
  // The notices reach the disk while the lock is still held.
  if (std::string szNotices; !writes.notices.Flush(&szNotices)) {
    ReportWriteFailure(run, szNotices.c_str());
  }
  const int iStatus = FinishRun(run, end, szFnam, pszWhy);
  SaveQueue(opts, run, end, iStatus, lStartMillis, &queue);
  // Under the lock still, the queue as this run leaves it. A file that
  // fails part way is counted as far as it was read.
  if (pCounts != nullptr) {
    (void)packet::CountPendingMail(hFile, &queue.qs,
                                   platform::RealTimeNow().seconds, pCounts);
  }
  return iStatus;
}

// How far LOCAL.NET of a run lies beyond the packet at `lBeginHdr`: what a
// caller of process_msg cannot tell it.
uint64_t MissingBytes(platform::File& hFile, int64_t lBeginHdr,
                      const net_header_rec& nhr) {
  const int64_t lLength = hFile.Length();
  const uint64_t lEnd = static_cast<uint64_t>(lBeginHdr) + PacketSize(nhr);
  if (lLength < 0) {
    return PacketSize(nhr);
  }
  return lEnd > static_cast<uint64_t>(lLength)
             ? lEnd - static_cast<uint64_t>(lLength)
             : 0;
}

}  // namespace

int RunDispatcher(const QuorpOptions& opts, const char* const* av) {
  // Handlers side by side share standard output with quorp: a line at a
  // time, each of quorp's lines goes out in a write of its own, whole.
  if (opts.iJobs > 1) {
    (void)std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  }
  // --log=- writes the log on standard output; quiet, the log is all it
  // carries, and what the run, the profile and the handlers print goes to
  // standard error, as a service manager keeps the two apart.
  const bool bLogOnStdout =
      opts.szLog != nullptr && std::strcmp(opts.szLog, "-") == 0;
  platform::File hStdoutLog;
  if (bLogOnStdout) {
    hStdoutLog = platform::TakeStandardOutput(
        opts.bQuiet ? platform::Divert::kToStderr : platform::Divert::kNo);
  }
  QuorpRun run;
  run.rm.bQuiet = opts.bQuiet;
  run.rm.bTerminal = platform::StdoutIsTerminal();
  run.iTimeout = opts.iTimeout;
  run.iJobs = opts.iJobs;
  run.bQueueView = opts.bRetry || opts.lOnly >= 0;
  run.bNoticesJournaled = opts.bRetry;
  run.lOnly = opts.lOnly;
  const int64_t lStartMillis = platform::MonotonicMillis();
  // From here on a stop signal ends the run at the next packet boundary.
  const platform::StopSignals stop({SIGHUP, SIGINT, SIGTERM});
  run.pStop = &stop;
  if (!opts.bQuiet) {
    PrintBanner(run.rm);
  }
  (void)wini.Open("quorp");  // TELVini reports what it creates or adds
  wini.Close();
  // Every run ends with its line in the log, the busy and failed ones too.
  DeliveryLog log(run.rm);
  if (bLogOnStdout) {
    log.OpenStandardOutput(std::move(hStdoutLog));
  } else {
    log.Open(opts.szLog);
  }
  RunTally tally;
  RunMetrics rmet;
  RunSummary& rsum = rmet.rsum;
  rsum.iExit =
      ProfileMayBeUsed(run.rm, &rsum.szWhy)
          ? RunNetwork(opts, av, &run, lStartMillis, log, &tally, &rsum.szWhy,
                       opts.szMetrics != nullptr ? &rmet.pc : nullptr)
          : kExitConfig;
  rsum.lMillis = platform::MonotonicMillis() - lStartMillis;
  log.WriteSummary(tally, netnum, rsum);
  if (opts.szMetrics != nullptr) {
    rmet.netnumRun = netnum;
    rmet.lEnded = platform::RealTimeNow().seconds;
    rmet.rt = tally;
    WriteMetrics(run.rm, opts.szMetrics, rmet);
  }
  (void)std::fflush(stdout);
  return rsum.iExit;
}

int process_msg(net_header_rec* pnhr, int64_t lBeginHdr,
                platform::File& hFile) {
  // Called on its own, outside a run, it finds the directory each time.
  QuorpRun run;
  FindNetDir(&run);
  SetHandlerPaths(&run);
  const PacketAt pkt{hFile, lBeginHdr, PacketSize(*pnhr), pnhr};
  DispatchRec dr;
  (void)packet::ReadRecipientName(hFile, lBeginHdr, *pnhr,
                                  dr.szTo);  // unread: the empty name
  // No queue: the message is known by its bytes and its place.
  dr.iAttempt = 1;
  if (uint64_t iDigest = 0;
      packet::DigestPacket(hFile, lBeginHdr, pkt.cbPacket, &iDigest)) {
    dr.szMessageId = packet::MessageIdOf(iDigest, lBeginHdr);
  }
  const int iResult =
      Dispatch(run, pkt, MissingBytes(hFile, lBeginHdr, *pnhr), &dr);
  if (dr.bNoticeDue) {
    (void)AppendNotice(run, dr.rc, dr.szProgname,
                       dr.szTo);  // not written: said, and the mail pending
  }
  return iResult;
}
