// QUORP: start-up, the scan of LOCAL.NET and the dispatch of name-addressed
// mail. All console output is the program's own text on stdout, byte for
// byte; the state of a run lives in one record, made at start-up.
#include "dispatcher/QUORP.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatcher/QUORP_metrics.h"
#include "dispatcher/QUORP_queue.h"
#include "dispatcher/QUORP_report.h"
#include "include/cp437.h"
#include "include/exit_status.h"
#include "include/text.h"
#include "netdir/NETDIR.h"
#include "packet/append.h"
#include "packet/mark.h"
#include "packet/name.h"
#include "packet/network_lock.h"
#include "packet/queue_match.h"
#include "packet/queue_summary.h"
#include "packet/walk.h"
#include "packet/writer.h"
#include "platform/checked_open.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/cwd.h"
#include "platform/dos_path.h"
#include "platform/file_stamp.h"
#include "platform/file_util.h"
#include "platform/lock.h"
#include "platform/ownership.h"
#include "platform/spawn.h"
#include "platform/stop_signals.h"

TELVini wini;
net_networks_rec Net;
int16_t netnum;

namespace {

constexpr size_t kNoticeMax = 77;  // characters of a notice text

// The notice files a run appended to, each kept open (without its lock),
// so that the notices reach the disk in one flush at the end of the run,
// before its lock goes, instead of one flush each. Nothing is lost by the
// wait: a message whose handler failed is never marked, so a notice that a
// crash takes away is written again when the message is dispatched again;
// and the flush keeps every notice of a run that ended on the disk.
class NoticeFlush {
 public:
  // Keeps the file `hAppended` of identity `id` (at `szHost`, for
  // messages), whose notice just appended ends at `lEnd`, for the flush,
  // unless it is kept already. False when it cannot be kept: then the
  // caller flushes it at once.
  bool Keep(const platform::File& hAppended, const platform::FileIdentity& id,
            const char* szHost, int64_t lEnd) {
    for (Kept& k : vKept) {
      if (k.id == id) {
        k.lEnd = lEnd;
        return true;
      }
    }
    platform::File hKept =
        platform::Reopen(hAppended, platform::Access::kWriteOnly);
    if (!hKept.is_open()) {
      return false;
    }
    vKept.push_back({id, std::move(hKept), szHost, lEnd});
    return true;
  }

  // True when the kept file of identity `id` has the length `lLength` at
  // which the run's last notice in it ended: nothing was appended since, so
  // it still ends whole and need not be walked again.
  bool EndsAsLeft(const platform::FileIdentity& id, int64_t lLength) const {
    for (const Kept& k : vKept) {
      if (k.id == id) {
        return k.lEnd == lLength;
      }
    }
    return false;
  }

  // Flushes every file kept to the disk and lets it go. False, with the
  // host path of one that could not be flushed in `pszFailed`, when not
  // all of them reached it.
  bool Flush(std::string* pszFailed) {
    bool bAll = true;
    for (Kept& k : vKept) {
      if (!k.hFile.SyncData() && bAll) {
        bAll = false;
        *pszFailed = k.szHost;
      }
    }
    vKept.clear();
    return bAll;
  }

 private:
  struct Kept {
    platform::FileIdentity id;
    platform::File hFile;
    std::string szHost;
    int64_t lEnd;  // where the run's last notice in it ended
  };
  std::vector<Kept> vKept;
};

// What the dispatches of a run leave in the run's state.
struct RunWrites {
  // The extract's name was cleared the careful way once in this run.
  bool bExtractNameCleared = false;
  NoticeFlush notices;
  // The notice file as it was found to end torn, after the looks that
  // wait for a packet on its way: while its length at the lock stays the
  // same, nothing came behind, and the run's later notices need not wait.
  struct TornNotices {
    platform::FileIdentity id;
    int64_t lLength = 0;
    packet::Tail tail;
  };
  std::optional<TornNotices> oTorn;
};

// The state of one run beyond the globals: set once at start-up from the
// options and the network found, then only read.
struct QuorpRun {
  ReportMode rm;
  int iTimeout = 0;  // seconds a handler may run; 0: no limit
  // --retry or --only: the attempt and the next due time in the log, and
  // the run's summary line.
  bool bQueueView = false;
  int64_t lOnly = -1;  // --only: the one message's offset, or -1
  // The network directory in the form the platform opens: its host path's
  // directory part translated once (the case-blind walk of the host's
  // names costs directory reads), and the text behind its last separator,
  // which names no directory of its own.
  std::string szNetDirOpen;
  std::string szNetTail;
  // Where the handler finds its packet, native and absolute, so they hold
  // wherever the handler goes: the extract and the network directory.
  std::string szExtractPath;
  std::string szNetDirPath;
  // The extract's name exactly as the run forms it, its directory found
  // once: the name the extract is made at, without a case-blind search.
  platform::NativeName nnExtract;
  int16_t netnumUsed = 0;        // the record of NETWORKS.DAT actually read
  unsigned iExtractMode = 0600;  // of the files made: from LOCAL.NET's
  const platform::StopSignals* pStop = nullptr;
  RunWrites* pWrites = nullptr;  // none for process_msg on its own
  // The identity of the LOCAL.NET scanned, which an open file keeps; none
  // for process_msg on its own.
  std::optional<platform::FileIdentity> oidLocal;
};

void FindNetDir(QuorpRun* pRun) {
  const std::string_view svDir = FieldText(Net.dir);
  const std::string_view svParent = platform::DirectoryPart(svDir);
  pRun->szNetDirOpen =
      svParent.empty() ? std::string() : platform::NativePath(svParent);
  if (!pRun->szNetDirOpen.empty() && pRun->szNetDirOpen.back() != '/') {
    pRun->szNetDirOpen += '/';
  }
  pRun->szNetTail = std::string(svDir.substr(svParent.size()));
}

// A file of the network directory: its path as the host writes it, for
// messages, and the path every file operation uses.
struct NetFile {
  char szHost[kNetPathSize];
  std::string szOpen;
};

NetFile FormNetFile(const QuorpRun& run, const char* szFile) {
  NetFile nf;
  FormNetPath(nf.szHost, Net, szFile);
  nf.szOpen = run.szNetDirOpen + run.szNetTail + szFile;
  return nf;
}

// The extract's path and the network directory as a handler is told them,
// and the extract's exact name.
void SetHandlerPaths(QuorpRun* pRun) {
  pRun->szExtractPath = FormNetFile(*pRun, "QUORP.NET").szOpen;
  pRun->nnExtract.path = platform::ToPosixPath(pRun->szExtractPath);
  if (pRun->szExtractPath.empty() || pRun->szExtractPath[0] != '/') {
    pRun->szExtractPath =
        platform::CurrentDirectory().value_or(".") + "/" + pRun->szExtractPath;
  }
  // The path is absolute: its last '/' ends the directory, and one at the
  // start is the root itself. Cut in one assign: gcc 12 at -O3 takes "/"
  // assigned after a cut for an overlapping copy (-Wrestrict).
  const size_t iSlash = pRun->szExtractPath.rfind('/');
  pRun->szNetDirPath.assign(pRun->szExtractPath, 0,
                            std::max<size_t>(iSlash, 1));
}

// `szWhy`: the words of a refusal that says more than `check` does
// (another user's file: CheckedFile::why).
void ReportWriteFailure(
    const QuorpRun& run, const char* szFnam,
    platform::OpenCheck check = platform::OpenCheck::kFailed,
    const std::string& szWhy = std::string()) {
  const Shown shFnam(szFnam, run.rm);
  if (check == platform::OpenCheck::kFailed) {
    Report(run.rm, "ERROR: Can't write to %s.\n", shFnam.c_str());
  } else {
    Report(run.rm, "ERROR: Can't write to %s: %s.\n", shFnam.c_str(),
           szWhy.empty() ? platform::DescribeCheck(check) : szWhy.c_str());
  }
}

// Takes the extract away however the dispatch ends, once it was made. Where
// the directory refuses the removal, the file is emptied instead, so no
// message stays readable in it after its handler.
class RemoveOnReturn {
 public:
  explicit RemoveOnReturn(const std::string& szFile) : szPath(szFile) {}
  RemoveOnReturn(const RemoveOnReturn&) = delete;
  RemoveOnReturn& operator=(const RemoveOnReturn&) = delete;
  ~RemoveOnReturn() {
    if (platform::RemoveFile(szPath) == platform::Removed::kFailed) {
      (void)platform::OpenNoFollowAndEmpty(szPath, platform::Owners::kTrusted);
    }
  }

 private:
  const std::string& szPath;
};

enum class Lookup { kFound, kNone, kTooLong, kRefused };

// The handler that section quorp names for `szTo`. The profile counts as
// it stands at this packet, so an edit counts from the next one on. An
// entry line too long to be read whole names no program: running the part
// of it that was read could start the wrong one. kRefused: the profile is
// one that others may change now, and names nothing.
template <size_t N>
Lookup LookUpHandler(const char* szTo, char (&szProgname)[N]) {
  szProgname[0] = '\0';
  Lookup lookup = Lookup::kNone;
  // Without the section there is no handler: a lookup would search the
  // lines ahead of the profile's first section instead.
  if (wini.Lookup("quorp", szTo) == 1) {
    (void)CopyText(szProgname, wini.szReturnbuf);
    if (wini.ValueWasCut()) {
      szProgname[0] = '\0';
      lookup = Lookup::kTooLong;
    } else if (szProgname[0] != '\0') {
      lookup = Lookup::kFound;
    }
  }
  if (wini.Trust().trust == ProfileTrust::kRefused) {
    szProgname[0] = '\0';
    lookup = Lookup::kRefused;
  }
  wini.Close();
  return lookup;
}

enum class CopyResult { kCopied, kCutShort, kWriteFailed };

// The packet being dispatched: where it lies in LOCAL.NET and its header.
struct PacketAt {
  platform::File& hFile;  // LOCAL.NET
  int64_t lBeginHdr;      // offset of its header
  uint64_t cbPacket;      // its whole size
  net_header_rec* pnhr;   // the caller's header, as last read
};

// Copies the packet from LOCAL.NET into `hOutfile`, the kernel moving the
// bytes where it can, so memory does not grow with the packet. The packet
// goes over as one byte range, header included: every write of a buffered
// copy then starts on a buffer boundary of the extract, which the kernel
// handles at about half the cost of a shifted one. `pkt.pnhr` is the header
// as the check of the mark found it a moment before; should the copy take
// another, the mark finds it changed and is not written.
CopyResult CopyPacket(const PacketAt& pkt, platform::File& hOutfile) {
  const platform::CopyOutcome copy =
      platform::CopyRange(pkt.hFile, pkt.lBeginHdr, hOutfile, pkt.cbPacket);
  switch (copy.end) {
    case platform::CopyEnd::kCopied:
      return CopyResult::kCopied;
    case platform::CopyEnd::kSourceEnded:
    case platform::CopyEnd::kReadFailed:
      return CopyResult::kCutShort;
    case platform::CopyEnd::kWriteFailed:
      return CopyResult::kWriteFailed;
  }
  return CopyResult::kWriteFailed;
}

// Appends to PQRPTMP.NET an SSM packet that tells user 1 of this system
// that the handler `szProgname` for `szTo` ended with status `rc`. The
// packet goes out in one write at the end of the file, whoever else appends
// there, and reaches the disk with the run's other notices at its end
// (NoticeFlush), or at once outside a run. False, after its message, when
// it could not be written.
[[nodiscard]] bool AppendNoticeText(const QuorpRun& run, const char* szTemp);

[[nodiscard]] bool AppendNotice(const QuorpRun& run, int rc,
                                const char* szProgname, const char* szTo) {
  // The whole line fits here; the notice keeps its first 77 characters.
  char szTemp[256];
  (void)std::snprintf(szTemp, sizeof szTemp, "%s: %d error execing %s for %s",
                      longversion(), rc, szProgname, szTo);
  szTemp[kNoticeMax] = '\0';
  return AppendNoticeText(run, szTemp);
}

// The last notice of a message given up: how many attempts were made since
// when. The name is cut, not the count or the time, to keep to 77
// characters.
[[nodiscard]] bool AppendGiveUpNotice(const QuorpRun& run,
                                      const packet::queue_entry_rec& qer,
                                      const char* szTo) {
  std::string szSince = platform::LocalIsoTimeAt(qer.first_attempt);
  szSince = szSince.substr(0, 10) + " " + szSince.substr(11, 5);
  const std::string szTail =
      " after " + std::to_string(qer.attempts) + " attempts since " + szSince;
  const std::string szHead = std::string(longversion()) + ": gave up on ";
  const size_t cbRoom = kNoticeMax > szHead.size() + szTail.size()
                            ? kNoticeMax - szHead.size() - szTail.size()
                            : 0;
  const std::string szText =
      szHead + std::string(szTo).substr(0, cbRoom) + szTail;
  return AppendNoticeText(run, szText.substr(0, kNoticeMax).c_str());
}

// The locked notice file `app` (at `szHost`) ends whole, so that a notice
// appended lands where the host finds it. The host appends to it too, so a
// torn tail is never cut: it may be another writer's packet on its way.
bool NoticeFileEndsWhole(const QuorpRun& run, packet::Appender& app,
                         const char* szHost) {
  if (run.pWrites != nullptr &&
      run.pWrites->notices.EndsAsLeft(app.identity(), app.start())) {
    return true;
  }
  std::optional<RunWrites::TornNotices>* poTorn =
      run.pWrites != nullptr ? &run.pWrites->oTorn : nullptr;
  packet::Tail tail;
  if (poTorn != nullptr && *poTorn && (*poTorn)->id == app.identity() &&
      (*poTorn)->lLength == app.start()) {
    tail = (*poTorn)->tail;
  } else {
    tail = app.CheckTail();
  }
  switch (tail.state) {
    case packet::TailState::kWhole:
      return true;
    case packet::TailState::kReadFailed:
      ReportWriteFailure(run, szHost);
      return false;
    default:
      break;
  }
  if (poTorn != nullptr) {
    *poTorn = RunWrites::TornNotices{app.identity(), app.start(), tail};
  }
  Report(run.rm,
         "ERROR: Can't write to %s: it ends inside a cut-short packet at "
         "offset %" PRId64 ", and a notice behind it would never be found.\n",
         Shown(szHost, run.rm).c_str(), tail.at);
  return false;
}

// Appends the SSM packet that carries `szTemp` (at most 77 characters).
bool AppendNoticeText(const QuorpRun& run, const char* szTemp) {
  // The text goes with its terminating NUL, as the host's readers expect.
  std::string szText(szTemp, std::min(std::strlen(szTemp), kNoticeMax));
  szText += '\0';
  net_header_rec ssmhead{};
  ssmhead.tosys = Net.sysnum;
  ssmhead.touser = 1;
  ssmhead.fromsys = Net.sysnum;
  ssmhead.main_type = kMainTypeSsm;
  std::vector<char> abPacket;
  // 78 bytes of text: always within what a header can tell.
  (void)packet::EncodePacket(ssmhead, {}, szText, &abPacket);

  const NetFile nf = FormNetFile(run, "PQRPTMP.NET");
  // netpkt add writes a large packet in several writes under this lock and
  // may take back one it could not finish: the notice waits for it, so it
  // neither lands inside that packet nor is cut away with it. Where the file
  // system has no locks, the single append is the best there is.
  // Another user's notice file, or one that others may change, is not
  // written: its owner could read the notices, or empty it.
  packet::Appender app;
  switch (app.Open(nf.szOpen, packet::Locking::kIfAvailable,
                   packet::Reading::kYes, run.iExtractMode,
                   platform::Owners::kTrusted)) {
    case packet::AppendOpen::kOpen:
      break;
    case packet::AppendOpen::kRefused:
      ReportWriteFailure(run, nf.szHost, app.check(), app.why());
      return false;
    case packet::AppendOpen::kLockFailed:
      if (errno == EINTR) {
        Report(run.rm,
               "ERROR: Can't write to %s: stopped while waiting for its "
               "lock.\n",
               Shown(nf.szHost, run.rm).c_str());
      } else {
        ReportWriteFailure(run, nf.szHost);
      }
      return false;
    case packet::AppendOpen::kKeptChanging:
      ReportWriteFailure(run, nf.szHost, platform::OpenCheck::kReplaced);
      return false;
  }
  if (!NoticeFileEndsWhole(run, app, nf.szHost)) {
    return false;
  }
  if (!app.Append(abPacket.data(), abPacket.size())) {
    ReportWriteFailure(run, nf.szHost);
    return false;
  }
  const bool bKept = run.pWrites != nullptr &&
                     run.pWrites->notices.Keep(
                         app.file(), app.identity(), nf.szHost,
                         app.start() + static_cast<int64_t>(abPacket.size()));
  if (!app.Finish(bKept ? packet::Sync::kNo : packet::Sync::kYes)) {
    ReportWriteFailure(run, nf.szHost);
    return false;
  }
  return true;
}

// The processed mark, onto the very header that was handed out: the
// handler may have rewritten LOCAL.NET meanwhile.
Outcome MarkProcessed(const QuorpRun& run, const PacketAt& pkt,
                      const char* szTo) {
  char szFnam[kNetPathSize];
  FormNetPath(szFnam, Net, "LOCAL.NET");
  switch (packet::MarkProcessed(pkt.hFile, pkt.lBeginHdr, *pkt.pnhr)) {
    case packet::MarkResult::kWritten:
    case packet::MarkResult::kAlreadySet:  // the handler set it itself
      pkt.pnhr->main_type = kMainTypeProcessed;
      return Outcome::kHandled;
    case packet::MarkResult::kChanged:
    case packet::MarkResult::kReadFailed:
      break;
    case packet::MarkResult::kWriteFailed:
      ReportWriteFailure(run, szFnam);
      return Outcome::kCannotWrite;
  }
  Report(run.rm,
         "\nError: %s changed while the handler ran: message for \"%s\" "
         "not marked.\n",
         Shown(szFnam, run.rm).c_str(), Shown(szTo, run.rm).c_str());
  return Outcome::kNotMarked;
}

// Makes the extract anew, exclusively, no more readable than LOCAL.NET: a
// new regular file with one name, reached through no link, so no stale
// tail follows the packet and nothing is written through a link. Once a
// run has cleared the name, that takes one open(2) on the exact name. To
// clear it (at a run's first dispatch, and whenever something stands at
// the name: a run that was killed left it, or another put it there),
// whatever stands there in any case of the name is removed first, so the
// host never sees two extracts. Where the directory refuses the removal (a
// sysop's own QUORP.NET in a directory that quorp may not change), that
// file is reused: opened without following a link, checked, and emptied.
platform::CheckedFile MakeExtract(const QuorpRun& run,
                                  const std::string& szFnam) {
  if (run.pWrites != nullptr && run.pWrites->bExtractNameCleared) {
    platform::CheckedFile made =
        platform::CreateExclusive(run.nnExtract, run.iExtractMode);
    if (made.check != platform::OpenCheck::kFailed || errno != EEXIST) {
      return made;
    }
  }
  if (run.pWrites != nullptr) {
    run.pWrites->bExtractNameCleared = true;
  }
  // The name is looked up once for both steps (a case-blind lookup of a
  // file that does not exist reads the directory). After a removal it is
  // looked up again, as another case of the name may still stand there.
  const platform::NativeName nnExtract = platform::TranslatePath(szFnam);
  switch (platform::RemoveFile(nnExtract)) {
    case platform::Removed::kFailed:
      return platform::OpenNoFollowAndEmpty(szFnam, platform::Owners::kTrusted);
    case platform::Removed::kAbsent:
      return platform::CreateExclusive(nnExtract, run.iExtractMode);
    case platform::Removed::kRemoved:
      break;
  }
  return platform::CreateExclusive(szFnam, run.iExtractMode);
}

// Fills the extract file `hOutfile` (at `szFnam`) with the packet, opens
// it again for reading into `pReader`, the handler's standard input, and
// closes it. The reader comes from the very file written, not from its
// name, which others may change once the file is closed. Prints and
// returns the outcome when the extract is not whole or cannot be handed
// over, so no handler ever runs on half a message or on another file.
bool FinishExtract(const QuorpRun& run, const PacketAt& pkt,
                   platform::File& hOutfile, const char* szFnam,
                   DispatchRec* pdr, platform::File* pReader) {
  switch (CopyPacket(pkt, hOutfile)) {
    case CopyResult::kCopied:
      break;
    case CopyResult::kCutShort:
      // LOCAL.NET shrank or failed under us since the packet was measured.
      Report(run.rm, "\nError: message for \"%s\" is incomplete.\n",
             Shown(pdr->szTo, run.rm).c_str());
      pdr->outcome = Outcome::kIncomplete;
      return false;
    case CopyResult::kWriteFailed:
      ReportWriteFailure(run, szFnam);
      pdr->outcome = Outcome::kCannotWrite;
      return false;
  }
  *pReader = platform::Reopen(hOutfile, platform::Access::kReadOnly);
  if (!pReader->is_open() || !hOutfile.Close()) {
    ReportWriteFailure(run, szFnam);
    pdr->outcome = Outcome::kCannotWrite;
    return false;
  }
  return true;
}

// The handler's context: what it would otherwise have to work out from the
// host's files and the packet itself, as NAME=value entries.
class HandlerContext {
 public:
  HandlerContext(const QuorpRun& run, const PacketAt& pkt,
                 const DispatchRec& dr) {
    const net_header_rec& nhr = *pkt.pnhr;
    Set(0, "QUORP_EXTRACT=" + run.szExtractPath);
    Set(1, "QUORP_NETDIR=" + run.szNetDirPath);
    Set(2, "QUORP_NETWORK=" + std::to_string(run.netnumUsed));
    Set(3, std::string("QUORP_RECIPIENT=") + dr.szTo);
    Set(4, "QUORP_FROM=" + std::to_string(nhr.fromuser) + "@" +
               std::to_string(nhr.fromsys));
    Set(5, "QUORP_TO=" + std::to_string(nhr.touser) + "@" +
               std::to_string(nhr.tosys));
    Set(6, "QUORP_OFFSET=" + std::to_string(pkt.lBeginHdr));
    Set(7, "QUORP_MESSAGE_ID=" + dr.szMessageId);
    Set(8, "QUORP_ATTEMPT=" + std::to_string(dr.iAttempt));
  }
  std::span<const char* const> Entries() const { return apszEntry; }

 private:
  static constexpr size_t kCount = 9;
  void Set(size_t i, std::string szEntry) {
    aszEntry[i] = std::move(szEntry);
    apszEntry[i] = aszEntry[i].c_str();
  }
  std::string aszEntry[kCount];
  const char* apszEntry[kCount] = {};
};

// Runs the handler on the extract and waits for it, within the time limit
// when there is one, filling in its status and its time. The extract,
// open as `hExtract`, is its standard input, and its arguments are the
// ones handlers have always had.
void RunHandler(const QuorpRun& run, const PacketAt& pkt,
                const platform::File& hExtract, DispatchRec* pdr) {
  char szTemp[16];
  (void)std::snprintf(szTemp, sizeof szTemp, ".%d", netnum);
  const char* const apszArgs[] = {pdr->szProgname, "QUORP.NET", szTemp};
  const HandlerContext context(run, pkt, *pdr);
  platform::SpawnOptions opts;
  opts.extra_env = context.Entries();
  opts.stdin_file = &hExtract;
  opts.timeout_seconds = run.iTimeout;
  opts.stop_signals = run.pStop;
  // Quiet, what the handler prints goes to the log, and under the quiet
  // line where one is printed: a handler that succeeds costs no mail.
  if (run.rm.bQuiet) {
    opts.capture = &pdr->output;
  }
  pdr->bStarted = true;
  const platform::SpawnResult sr =
      platform::SpawnHandler(pdr->szProgname, apszArgs, opts);
  pdr->iSpawnError = sr.status == -1 ? errno : 0;
  pdr->bCaptured = pdr->output.captured;
  pdr->rc = sr.status;
  pdr->lMillis = sr.wall_millis;
  pdr->outcome = pdr->rc == 0 ? Outcome::kHandled : Outcome::kFailed;
  if (sr.timed_out) {
    pdr->outcome = Outcome::kTimedOut;
    if (run.rm.bQuiet) {
      return;  // the quiet line tells it, once the attempt is counted
    }
    Report(run.rm,
           "\nError: %s for \"%s\" ran past the time limit of %d seconds and "
           "was stopped.\n",
           Shown(pdr->szProgname, run.rm).c_str(),
           Shown(pdr->szTo, run.rm).c_str(), run.iTimeout);
  } else if (pdr->rc == -1 && !run.rm.bQuiet) {
    Report(run.rm, "Can't invoke %s\n", Shown(pdr->szProgname, run.rm).c_str());
  }
}

// True while the path of LOCAL.NET still names the file being scanned. A
// handler may have renamed a new file into its place or removed it: marks
// written into the old file would be lost with it.
bool StillScanning(const QuorpRun& run, const PacketAt& pkt) {
  const std::string szFnam = FormNetFile(run, "LOCAL.NET").szOpen;
  if (!run.oidLocal) {
    return platform::NamesOpenFile(szFnam, pkt.hFile);
  }
  platform::FileIdentity idNamed;
  return platform::IdentityOfPath(szFnam, &idNamed) && idNamed == *run.oidLocal;
}

// The handler of `pdr->szTo`, as found in the profile, into `pdr`; prints
// and returns false when there is none to run.
bool FindHandler(const QuorpRun& run, DispatchRec* pdr) {
  // Quiet, the line that stands alone comes once the attempt is counted.
  const bool bLater = run.rm.bQuiet;
  switch (LookUpHandler(pdr->szTo, pdr->szProgname)) {
    case Lookup::kFound:
      return true;
    case Lookup::kNone:
      if (!bLater) {
        Report(run.rm, "\nError: program for \"%s\" not found.\n",
               Shown(pdr->szTo, run.rm).c_str());
      }
      break;
    case Lookup::kTooLong:
      pdr->bTooLong = true;
      if (!bLater) {
        Report(run.rm, "\nError: profile entry for \"%s\" is too long.\n",
               Shown(pdr->szTo, run.rm).c_str());
      }
      break;
    case Lookup::kRefused:
      // It was trusted at start-up: someone changed it since.
      Report(run.rm, "\nUnable to use the profile %s: %s; the scan ends.\n",
             Shown(wini.szFilename.c_str(), run.rm).c_str(),
             wini.Trust().szWhy.c_str());
      pdr->bEndScan = true;
      pdr->bProfileRefused = true;
      break;
  }
  pdr->outcome = Outcome::kNoHandler;
  return false;
}

// Makes sure ahead of the handler that its success can be recorded: the
// header goes back unchanged where the mark would go. A file-size limit
// below it, say, would refuse the mark after the handler took the message,
// and the same mail would be handed out at every run for ever. Prints and
// returns false when the mark cannot be written, or the header is no
// longer there.
bool MarkCanBeWritten(const QuorpRun& run, const PacketAt& pkt,
                      DispatchRec* pdr) {
  char szFnam[kNetPathSize];
  FormNetPath(szFnam, Net, "LOCAL.NET");
  switch (packet::RewriteHeader(pkt.hFile, pkt.lBeginHdr, *pkt.pnhr)) {
    case packet::MarkResult::kWritten:
    case packet::MarkResult::kAlreadySet:
      return true;
    case packet::MarkResult::kWriteFailed: {
      const int iError = errno;
      Report(run.rm, "ERROR: Can't write to %s: %s.\n",
             Shown(szFnam, run.rm).c_str(), std::strerror(iError));
      pdr->outcome = Outcome::kCannotWrite;
      return false;
    }
    case packet::MarkResult::kChanged:
    case packet::MarkResult::kReadFailed:
      break;
  }
  // Another program rewrote LOCAL.NET since the header was read.
  Report(run.rm,
         "\nError: %s changed under the scan: message for \"%s\" not handed "
         "out.\n",
         Shown(szFnam, run.rm).c_str(), Shown(pdr->szTo, run.rm).c_str());
  pdr->outcome = Outcome::kCannotWrite;
  return false;
}

// What follows the handler's run: the mark or the notice, unless LOCAL.NET
// is no longer the file scanned.
void RecordOutcome(const QuorpRun& run, const PacketAt& pkt, DispatchRec* pdr) {
  if (!StillScanning(run, pkt)) {
    char szLocal[kNetPathSize];
    FormNetPath(szLocal, Net, "LOCAL.NET");
    Report(run.rm,
           "\nError: %s was replaced or removed while the handler for \"%s\" "
           "ran: message not marked, the scan ends.\n",
           Shown(szLocal, run.rm).c_str(), Shown(pdr->szTo, run.rm).c_str());
    pdr->bEndScan = true;
    if (pdr->rc == 0) {
      pdr->outcome = Outcome::kNotMarked;
      return;
    }
  }
  if (pdr->rc == 0) {
    pdr->outcome = MarkProcessed(run, pkt, pdr->szTo);
    return;
  }
  pdr->bNoticeDue = true;  // the caller appends it, or the queue says not
}

// The dispatch of one name-addressed packet, as process_msg describes it;
// `cbMissing` of its bytes lie beyond the end of LOCAL.NET, and `pdr->szTo`
// holds its recipient's name as read (empty when it could not be). Returns
// 1 once the handler has run or its start was attempted.
int Dispatch(const QuorpRun& run, const PacketAt& pkt, uint64_t cbMissing,
             DispatchRec* pdr) {
  // The host may still be writing a packet that reaches past the end: a
  // handler given half of it could mark it processed and lose the rest.
  if (cbMissing > 0) {
    Report(run.rm, "\nError: message for \"%s\" is incomplete.\n",
           Shown(pdr->szTo, run.rm).c_str());
    pdr->outcome = Outcome::kIncomplete;
    return 0;
  }
  if (!FindHandler(run, pdr)) {
    return 0;
  }
  if (!run.rm.bQuiet) {
    std::printf("\nProcessing message for \"%s\": Invoking %s\n",
                Shown(pdr->szTo, run.rm).c_str(),
                Shown(pdr->szProgname, run.rm).c_str());
  }
  if (!MarkCanBeWritten(run, pkt, pdr)) {
    return 0;
  }
  const NetFile nf = FormNetFile(run, "QUORP.NET");
  platform::CheckedFile extract = MakeExtract(run, nf.szOpen);
  if (extract.check != platform::OpenCheck::kOk) {
    ReportWriteFailure(run, nf.szHost, extract.check, extract.why);
    pdr->outcome = Outcome::kCannotWrite;
    return 0;
  }
  const RemoveOnReturn remove(nf.szOpen);
  platform::File hReader;
  if (!FinishExtract(run, pkt, extract.file, nf.szHost, pdr, &hReader)) {
    return 0;
  }
  RunHandler(run, pkt, hReader, pdr);
  RecordOutcome(run, pkt, pdr);
  return 1;
}

// " (attempt N, next try after TIME)" for a message that waits, else "".
std::string WaitingText(const DispatchRec& dr) {
  if (dr.lNextDue < 0) {
    return "";
  }
  return " (attempt " + std::to_string(dr.iAttempt) + ", next try after " +
         platform::LocalIsoTimeAt(dr.lNextDue) + ")";
}

// Quiet, what the handler wrote stands under its line, each line of it
// behind "> ", the last of it only when it wrote much.
void ReportOutput(const QuorpRun& run, const DispatchRec& dr) {
  if (!dr.bCaptured || dr.output.total_bytes == 0) {
    return;
  }
  const std::string& szTail = dr.output.tail;
  if (dr.output.total_bytes > szTail.size()) {
    Report(run.rm, "> [%" PRIu64 " bytes of output before these]\n",
           dr.output.total_bytes - szTail.size());
  }
  std::string_view svLeft = szTail;
  while (!svLeft.empty()) {
    const size_t iEnd = std::min(svLeft.find('\n'), svLeft.size());
    Report(run.rm, "> %s\n", Shown(svLeft.substr(0, iEnd), run.rm).c_str());
    svLeft.remove_prefix(std::min(iEnd + 1, svLeft.size()));
  }
}

// Quiet, the one line of a dispatch that did not end handled, for a mail
// from cron: it names the recipient, what went wrong with the system's
// reason, while the message waits the attempt and the next try, and what
// to mend. Lines printed as it happened (an incomplete packet, a file not
// written) stand alone already.
void ReportQuietFailure(const QuorpRun& run, const DispatchRec& dr) {
  if (!run.rm.bQuiet || dr.bProfileRefused) {
    return;
  }
  const std::string szWaiting = WaitingText(dr);
  const Shown shTo(dr.szTo, run.rm);
  const Shown shProg(dr.szProgname, run.rm);
  if (dr.outcome == Outcome::kNoHandler) {
    Report(run.rm,
           dr.bTooLong
               ? "Error: the entry for \"%s\" in [quorp] of TELV.INI is too "
                 "long to be read whole%s; shorten it.\n"
               : "Error: [quorp] in TELV.INI has no entry for \"%s\"%s; add "
                 "one that names its handler.\n",
           shTo.c_str(), szWaiting.c_str());
  } else if (dr.outcome == Outcome::kTimedOut) {
    Report(run.rm,
           "Error: %s for \"%s\" ran past the time limit of %d seconds and "
           "was stopped%s; mend the handler or give it more time (-t).\n",
           shProg.c_str(), shTo.c_str(), run.iTimeout, szWaiting.c_str());
  } else if (dr.rc == -1) {
    Report(run.rm,
           "Error: can't start %s for \"%s\": %s%s; mend its entry in "
           "[quorp] of TELV.INI.\n",
           shProg.c_str(), shTo.c_str(), std::strerror(dr.iSpawnError),
           szWaiting.c_str());
  } else if (dr.outcome == Outcome::kDeferred) {
    Report(run.rm,
           "Error: %s for \"%s\" asked for a later try (status %d)%s.\n",
           shProg.c_str(), shTo.c_str(), dr.rc, szWaiting.c_str());
  } else if (dr.outcome == Outcome::kFailed) {
    Report(run.rm,
           "Error: %s for \"%s\" ended with status %d%s; mend the handler "
           "or its entry in [quorp] of TELV.INI.\n",
           shProg.c_str(), shTo.c_str(), dr.rc, szWaiting.c_str());
  }
  ReportOutput(run, dr);
}

// How the queue counts a dispatch that did not end handled, or false for
// one it does not count: the packet was not whole, or LOCAL.NET changed.
bool FailureKindOf(const DispatchRec& dr, packet::FailureKind* pKind) {
  switch (dr.outcome) {
    case Outcome::kFailed:
    case Outcome::kTimedOut:
      *pKind =
          dr.rc == packet::kHandlerTempFail && dr.outcome == Outcome::kFailed
              ? packet::FailureKind::kDeferred
              : packet::FailureKind::kFailed;
      return !dr.bEndScan;
    case Outcome::kNoHandler:
    case Outcome::kCannotWrite:
      *pKind = packet::FailureKind::kNoRun;
      // A profile that may not be used says nothing about the message.
      return !dr.bProfileRefused;
    default:
      return false;
  }
}

// After a dispatch: the queue learns how it went, and the notices it calls
// for are appended. Without retrying, every failed run of a handler gets
// its notice, as the host's other programs expect.
void Conclude(const QuorpRun& run, RunQueue* pq, platform::File& hFile,
              const packet::Entry& entry, DispatchRec* pdr) {
  const packet::queue_entry_rec* pBefore = EntryOf(*pq, entry.offset);
  pdr->bQueued = run.bQueueView;
  pdr->iAttempt = (pBefore != nullptr ? pBefore->attempts : 0) + 1;
  const uint32_t iFlagsBefore = pBefore != nullptr ? pBefore->flags : 0;
  if (pdr->outcome == Outcome::kHandled) {
    ForgetMessage(pq, run.rm, entry.offset);
    return;
  }
  packet::FailureKind kind = packet::FailureKind::kFailed;
  packet::FailureNotices notices;
  packet::queue_entry_rec qer{};
  if (pq->retrying == packet::Retrying::kNo || !FailureKindOf(*pdr, &kind) ||
      !RecordAttempt(pq, hFile, entry, kind, pdr->rc,
                     platform::RealTimeNow().seconds, &notices, &qer)) {
    ReportQuietFailure(run, *pdr);
    if (pdr->bNoticeDue) {
      // Not written, it goes out with the message's next failure: a
      // failed message is never marked.
      (void)AppendNotice(run, pdr->rc, pdr->szProgname, pdr->szTo);
    }
    return;
  }
  pdr->iAttempt = qer.attempts;
  if (kind == packet::FailureKind::kDeferred) {
    pdr->outcome = Outcome::kDeferred;
  }
  // Each notice goes out first, then the record that it went out: a run
  // killed in between repeats this one notice, and never loses it. Only a
  // try that the journal keeps is promised.
  if (notices.give_up) {
    // Given up, the message waits for the sysop, who learns of it by this
    // notice: without it the message is not held, and the next run tries
    // it, and the notice, again.
    if (!AppendGiveUpNotice(run, qer, pdr->szTo)) {
      TakeBackNotices(pq, entry.offset, iFlagsBefore, notices);
      if (KeepAttempt(pq, run.rm, entry.offset)) {
        pdr->lNextDue = qer.next_due;
      }
      ReportQuietFailure(run, *pdr);
      return;
    }
    (void)KeepAttempt(pq, run.rm, entry.offset);  // it tells why it could not
    pdr->bGivenUp = true;
    // A message that only ever asked for a later try is held as quietly as
    // it waited: its notice and the log tell of it, cron mails nothing.
    const bool bOnlyDeferred = kind == packet::FailureKind::kDeferred &&
                               (iFlagsBefore & packet::kEntryNoticed) == 0;
    if (run.rm.bQuiet && bOnlyDeferred) {
      return;
    }
    char szLocal[kNetPathSize];
    FormNetPath(szLocal, Net, "LOCAL.NET");
    Report(run.rm,
           "\nError: gave up on the message for \"%s\" at offset %" PRId64
           " of %s after %u attempts since %s; it is held until "
           "'netpkt release'.\n",
           Shown(pdr->szTo, run.rm).c_str(), entry.offset,
           Shown(szLocal, run.rm).c_str(), qer.attempts,
           platform::LocalIsoTimeAt(qer.first_attempt).c_str());
    ReportOutput(run, *pdr);
    return;
  }
  if (notices.first &&
      !AppendNotice(run, pdr->rc, pdr->szProgname, pdr->szTo)) {
    // The queue must not count a notice that nobody can read: the next
    // failure calls for it again.
    TakeBackNotices(pq, entry.offset, iFlagsBefore, notices);
  }
  if (KeepAttempt(pq, run.rm, entry.offset)) {
    pdr->lNextDue = qer.next_due;
  }
  // Quiet, a message tells its trouble once: at its first failure (a
  // deferral is none) and when it is given up. The log has every attempt.
  const bool bFirstNoRun =
      kind == packet::FailureKind::kNoRun && qer.attempts == 1;
  if (notices.first || bFirstNoRun) {
    ReportQuietFailure(run, *pdr);
  }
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

// The scan's view of one pending message, --only and the queue: true when
// it is to be dispatched now; a message passed over is counted.
bool TakeTurn(const QuorpRun& run, RunQueue* pq, platform::File& hFile,
              const packet::Entry& entry, RunTally* pTally) {
  const packet::Turn turn =
      TurnOfMessage(pq, hFile, entry, platform::RealTimeNow().seconds);
  if (run.lOnly >= 0) {
    return true;  // due or not, held or not
  }
  if (turn == packet::Turn::kNotDue) {
    ++pTally->iWaiting;
    return false;
  }
  if (turn == packet::Turn::kHeld) {
    ++pTally->iHeld;
    return false;
  }
  return true;
}

ScanEnd ScanPackets(const QuorpRun& run, platform::File& hFile,
                    const char* szFnam, DeliveryLog& log, RunQueue* pq,
                    RunTally* pTally) {
  packet::Walk walk(hFile);
  ProgressLine pl(run.rm);
  ScanEnd end;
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
    if (step == packet::Step::kError) {
      const int iError = errno;
      pl.Drain();
      Report(run.rm, "\nError: can't read %s at offset %" PRId64 ": %s.\n",
             Shown(szFnam, run.rm).c_str(), entry.offset,
             std::strerror(iError));
      end.bReadFailed = true;
      break;
    }
    if (step == packet::Step::kEnd) {
      end.bReachedEnd = true;
      break;
    }
    if (run.lOnly >= 0 && entry.offset != run.lOnly) {
      if (entry.offset > run.lOnly) {
        break;  // no packet starts at the offset
      }
      end.lScannedTo = entry.offset + static_cast<int64_t>(entry.tail_bytes) +
                       static_cast<int64_t>(PacketSize(entry.header));
      continue;
    }
    if (entry.tail_bytes > 0) {
      pl.Drain();
      Report(run.rm,
             "\nIncomplete packet header at offset %" PRId64 " of %s.\n",
             entry.offset, Shown(szFnam, run.rm).c_str());
      end.bReachedEnd = true;
      break;
    }
    net_header_rec nhr = entry.header;
    pl.Show(nhr);
    // Where the file ends, the sum stops short of wrapping: no packet
    // follows anyway.
    end.lScannedTo =
        static_cast<uint64_t>(entry.offset) + PacketSize(nhr) >
                static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
            ? std::numeric_limits<int64_t>::max()
            : entry.offset + static_cast<int64_t>(PacketSize(nhr));
    if (run.lOnly >= 0) {
      end.bOnlyFound = nhr.main_type == kMainTypeNameMail;
      end.bOnlyOther = !end.bOnlyFound;
      bDone = true;
    }
    if (nhr.main_type == kMainTypeNameMail &&
        TakeTurn(run, pq, hFile, entry, pTally)) {
      // SpawnHandler flushes stdout before the handler's output can come.
      pl.Drain();
      // Dispatch reads and writes LOCAL.NET at given offsets alone, so
      // unlike a caller of process_msg the scan need not place the file.
      const PacketAt pkt{hFile, entry.offset, PacketSize(nhr), &nhr};
      DispatchRec dr;
      (void)walk.ReadName(entry, dr.szTo);  // unread: the empty name
      // Unread, the packet cannot be copied either: Dispatch says why.
      (void)IdentifyMessage(pq, hFile, entry, &dr.szMessageId, &dr.iAttempt);
      (void)Dispatch(run, pkt, entry.missing_bytes, &dr);  // it reports
      Conclude(run, pq, hFile, entry, &dr);
      ++pTally->aiOutcome[static_cast<int>(dr.outcome)];
      pTally->iGivenUp += dr.bGivenUp ? 1 : 0;
      log.Write(dr, entry.header, entry.offset, netnum);
      bDone = bDone || dr.bEndScan;
      end.bProfileRefused = end.bProfileRefused || dr.bProfileRefused;
      // The dispatch moved the file position, and a handler may have
      // written to LOCAL.NET: read afresh from the next header on.
      walk.Drop();
    }
  }
  pl.Flush();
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
  // The network's directory and name come from NETWORKS.DAT.
  const Shown shLocal(szFnam, run.rm);
  platform::CheckedFile local;
  if (!OpenLocalNet(run.rm, szFnam, shLocal.c_str(), &local, pszWhy)) {
    return 1;
  }
  // One run at a time per network: the lock covers everything the run
  // writes in the network directory, whatever file stands at each name.
  platform::DirectoryLock lock;
  if (const int iStatus =
          LockRun(run.rm, lock, szFnam, shLocal.c_str(), pszWhy);
      iStatus != 0) {
    if (pCounts != nullptr && iStatus == kExitTempFail) {
      FindNetDir(&run);
      CountWithoutLock(szFnam, pCounts);
    }
    return iStatus;
  }
  if (!ReopenIfReplaced(run.rm, szFnam, shLocal.c_str(), &local, pszWhy)) {
    return 1;
  }
  platform::File& hFile = local.file;
  if (platform::FileIdentity idLocal; hFile.Identity(&idLocal)) {
    run.oidLocal = idLocal;
  }
  FindNetDir(&run);
  SetHandlerPaths(&run);
  run.iExtractMode = platform::ModeOfNewFileLike(hFile);
  if (!opts.bQuiet) {
    std::printf("Processing file %s for %s...\n", shLocal.c_str(),
                Shown(FieldText(Net.name), run.rm).c_str());
  }
  // Held messages are passed over by every run; only --retry writes the
  // state, under the run's lock: what each dispatch teaches the queue goes
  // into its journal at once, and the state file is written at the end.
  RunQueue queue;
  queue.retrying = opts.bRetry ? packet::Retrying::kYes : packet::Retrying::kNo;
  queue.rs = opts.rs;
  queue.iMode = run.iExtractMode;
  const Shown shDir(FieldText(Net.dir), run.rm);
  // The network directory as --check and netpkt find it.
  OpenRunQueue(&queue, run.rm, std::string(packet::NetworkDirectoryOf(szFnam)),
               shDir.c_str(), hFile);
  NoteProfile(&queue, wini.szFilename, platform::RealTimeNow().seconds);
  RunWrites writes;
  run.pWrites = &writes;
  const ScanEnd end = ScanPackets(run, hFile, szFnam, log, &queue, pTally);
  // The notices reach the disk while the lock is still held.
  if (std::string szNotices; !writes.notices.Flush(&szNotices)) {
    ReportWriteFailure(run, szNotices.c_str());
  }
  const int iStatus = FinishRun(run, end, szFnam, pszWhy);
  if (opts.bRetry) {
    RunEnd re;
    re.bPrune = run.lOnly < 0;
    re.bScanEnded = end.bReachedEnd;
    re.lScannedTo = end.lScannedTo;
    re.iStatus = iStatus;
    re.lMillis = platform::MonotonicMillis() - lStartMillis;
    SaveRunQueue(&queue, run.rm, re);
  }
  // Under the lock still, the queue as this run leaves it. A file that
  // fails part way is counted as far as it was read.
  if (pCounts != nullptr) {
    (void)packet::CountPendingMail(hFile, &queue.qs,
                                   platform::RealTimeNow().seconds, pCounts);
  }
  return iStatus;
}

}  // namespace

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

int RunDispatcher(const QuorpOptions& opts, const char* const* av) {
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
  run.bQueueView = opts.bRetry || opts.lOnly >= 0;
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
