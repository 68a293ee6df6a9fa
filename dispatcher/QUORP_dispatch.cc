// The dispatch of one name-addressed packet: the extract made and filled,
// the handler found and started on it, then the processed mark or, for a
// failed handler, the notice in PQRPTMP.NET.
#include "dispatcher/QUORP_dispatch.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dispatcher/QUORP_globals.h"
#include "include/text.h"
#include "include/version.h"
#include "netdir/NETDIR.h"
#include "packet/mark.h"
#include "packet/name.h"
#include "packet/queue_state.h"
#include "packet/writer.h"
#include "platform/clock.h"
#include "platform/cwd.h"
#include "platform/file_util.h"
#include "platform/ownership.h"
#include "platform/spawn.h"

namespace {

constexpr size_t kNoticeMax = 77;  // characters of a notice text

// Takes the extract away however the dispatch ends, once it was made. Where
// the directory refuses the removal, the file is emptied instead, so no
// message stays readable in it after its handler.
class RemoveOnReturn {
 public:
  explicit RemoveOnReturn(const std::string& szFile) : szPath(szFile) {}
  RemoveOnReturn(const RemoveOnReturn&) = delete;
  RemoveOnReturn& operator=(const RemoveOnReturn&) = delete;
  ~RemoveOnReturn() { RemoveExtract(szPath); }

 private:
  const std::string& szPath;
};

enum class Lookup { kFound, kNone, kEmpty, kTooLong, kRefused };

// The handler that section quorp names for `szTo`. The profile counts as
// it stands at this packet, so an edit counts from the next one on. An
// entry line too long to be read whole names no program: running the part
// of it that was read could start the wrong one. kRefused: the profile is
// one that others may change now, and names nothing. kEmpty: the first
// entry line for the name holds no handler.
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
    } else if (wini.EntryWasFound()) {
      lookup = Lookup::kEmpty;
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

// Opens the notice file `nf` into `app` for an append under its lock.
// Prints why and returns false when it may not or cannot be written.
bool OpenNoticeFile(const QuorpRun& run, const NetFile& nf,
                    packet::Appender& app) {
  // netpkt add writes a large packet in several writes under this lock and
  // may take back one it could not finish: the notice waits for it, so it
  // neither lands inside that packet nor is cut away with it. Where the file
  // system has no locks, the single append is the best there is.
  // Another user's notice file, or one that others may change, is not
  // written: its owner could read the notices, or empty it.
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
  return true;
}

// Appends the SSM packet that carries `szTemp` (at most 77 characters).
[[nodiscard]] bool AppendNoticeText(const QuorpRun& run, const char* szTemp) {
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
  packet::Appender app;
  if (!OpenNoticeFile(run, nf, app)) {
    return false;
  }
  if (!NoticeFileEndsWhole(run, app, nf.szHost)) {
    return false;
  }
  if (!app.Append(abPacket.data(), abPacket.size())) {
    ReportWriteFailure(run, nf.szHost);
    return false;
  }
  const bool bKept = !run.bNoticesJournaled && run.pWrites != nullptr &&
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
platform::CheckedFile MakeExtract(const QuorpRun& run, const ExtractAt& ex) {
  const std::string& szFnam = ex.nf.szOpen;
  if (ex.pbCleared != nullptr && *ex.pbCleared) {
    platform::CheckedFile made =
        platform::CreateExclusive(ex.nn, run.iExtractMode);
    if (made.check != platform::OpenCheck::kFailed || errno != EEXIST) {
      return made;
    }
  }
  if (ex.pbCleared != nullptr) {
    *ex.pbCleared = true;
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

}  // namespace

// The handler's context: what it would otherwise have to work out from the
// host's files and the packet itself, as NAME=value entries.
class HandlerContext {
 public:
  HandlerContext(const QuorpRun& run, const PacketAt& pkt, const ExtractAt& ex,
                 const DispatchRec& dr) {
    const net_header_rec& nhr = *pkt.pnhr;
    Set(0, "QUORP_EXTRACT=" + ex.szPath);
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

HandlerStart::HandlerStart(const QuorpRun& run, const PacketAt& pkt,
                           const ExtractAt& ex, const platform::File& hExtract,
                           DispatchRec* pdr)
    : pContext(std::make_unique<HandlerContext>(run, pkt, ex, *pdr)) {
  (void)std::snprintf(szNet, sizeof szNet, ".%d", netnum);
  apszArgs[0] = pdr->szProgname;
  apszArgs[1] = ex.szName;
  apszArgs[2] = szNet;
  opts.extra_env = pContext->Entries();
  opts.stdin_file = &hExtract;
  opts.timeout_seconds = run.iTimeout;
  opts.stop_signals = run.pStop;
  // Quiet, what the handler prints goes to the log, and under the quiet
  // line where one is printed: a handler that succeeds costs no mail.
  if (run.rm.bQuiet) {
    opts.capture = &pdr->output;
  }
  pdr->bStarted = true;
}

HandlerStart::~HandlerStart() = default;

void TakeHandlerResult(const QuorpRun& run, const platform::SpawnResult& sr,
                       int iError, DispatchRec* pdr) {
  pdr->iSpawnError = sr.status == -1 ? iError : 0;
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

namespace {

// Runs the handler on the extract and waits for it, within the time limit
// when there is one, filling in its status and its time. The extract,
// open as `hExtract`, is its standard input, and its arguments are the
// ones handlers have always had.
void RunHandler(const QuorpRun& run, const PacketAt& pkt, const ExtractAt& ex,
                const platform::File& hExtract, DispatchRec* pdr) {
  const HandlerStart start(run, pkt, ex, hExtract, pdr);
  const platform::SpawnResult sr =
      platform::SpawnHandler(pdr->szProgname, start.apszArgs, start.opts);
  TakeHandlerResult(run, sr, errno, pdr);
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
    case Lookup::kEmpty:
      pdr->bEmptyEntry = true;
      [[fallthrough]];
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

}  // namespace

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

namespace {}  // namespace

bool NoticeFlush::Keep(const platform::File& hAppended,
                       const platform::FileIdentity& id, const char* szHost,
                       int64_t lEnd) {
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

bool NoticeFlush::EndsAsLeft(const platform::FileIdentity& id,
                             int64_t lLength) const {
  for (const Kept& k : vKept) {
    if (k.id == id) {
      return k.lEnd == lLength;
    }
  }
  return false;
}

bool NoticeFlush::Flush(std::string* pszFailed) {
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

NetFile FormNetFile(const QuorpRun& run, const char* szFile) {
  NetFile nf;
  FormNetPath(nf.szHost, Net, szFile);
  nf.szOpen = run.szNetDirOpen + run.szNetTail + szFile;
  return nf;
}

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

void ReportWriteFailure(const QuorpRun& run, const char* szFnam,
                        platform::OpenCheck check, const std::string& szWhy) {
  const int iError = errno;
  const Shown shFnam(szFnam, run.rm);
  if (check == platform::OpenCheck::kFailed && run.rm.bQuiet) {
    // Quiet, the line is all that cron mails: it carries the reason.
    Report(run.rm, "ERROR: Can't write to %s: %s.\n", shFnam.c_str(),
           std::strerror(iError));
  } else if (check == platform::OpenCheck::kFailed) {
    Report(run.rm, "ERROR: Can't write to %s.\n", shFnam.c_str());
  } else {
    Report(run.rm, "ERROR: Can't write to %s: %s.\n", shFnam.c_str(),
           szWhy.empty() ? platform::DescribeCheck(check) : szWhy.c_str());
  }
}

bool AppendNotice(const QuorpRun& run, int rc, const char* szProgname,
                  const char* szTo) {
  // The whole line fits here; the notice keeps its first 77 characters.
  char szTemp[256];
  (void)std::snprintf(szTemp, sizeof szTemp, "%s: %d error execing %s for %s",
                      longversion(), rc, szProgname, szTo);
  szTemp[kNoticeMax] = '\0';
  return AppendNoticeText(run, szTemp);
}

bool AppendGiveUpNotice(const QuorpRun& run, const packet::queue_entry_rec& qer,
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

bool FindDispatchHandler(const QuorpRun& run, uint64_t cbMissing,
                         DispatchRec* pdr) {
  // The host may still be writing a packet that reaches past the end: a
  // handler given half of it could mark it processed and lose the rest.
  if (cbMissing > 0) {
    Report(run.rm, "\nError: message for \"%s\" is incomplete.\n",
           Shown(pdr->szTo, run.rm).c_str());
    pdr->outcome = Outcome::kIncomplete;
    return false;
  }
  return FindHandler(run, pdr);
}

bool PrepareHandler(const QuorpRun& run, const PacketAt& pkt,
                    const ExtractAt& ex, DispatchRec* pdr,
                    platform::File* phReader) {
  if (!run.rm.bQuiet) {
    std::printf("\nProcessing message for \"%s\": Invoking %s\n",
                Shown(pdr->szTo, run.rm).c_str(),
                Shown(pdr->szProgname, run.rm).c_str());
  }
  if (!MarkCanBeWritten(run, pkt, pdr)) {
    return false;
  }
  platform::CheckedFile extract = MakeExtract(run, ex);
  if (extract.check != platform::OpenCheck::kOk) {
    ReportWriteFailure(run, ex.nf.szHost, extract.check, extract.why);
    pdr->outcome = Outcome::kCannotWrite;
    return false;
  }
  if (!FinishExtract(run, pkt, extract.file, ex.nf.szHost, pdr, phReader)) {
    RemoveExtract(ex.nf.szOpen);
    return false;
  }
  return true;
}

void RemoveExtract(const std::string& szOpen) {
  if (platform::RemoveFile(szOpen) == platform::Removed::kFailed) {
    (void)platform::OpenNoFollowAndEmpty(szOpen, platform::Owners::kTrusted);
  }
}

ExtractAt RunExtract(const QuorpRun& run) {
  ExtractAt ex;
  ex.szName = "QUORP.NET";
  ex.nf = FormNetFile(run, "QUORP.NET");
  ex.nn = run.nnExtract;
  ex.szPath = run.szExtractPath;
  ex.pbCleared =
      run.pWrites != nullptr ? &run.pWrites->bExtractNameCleared : nullptr;
  return ex;
}

int Dispatch(const QuorpRun& run, const PacketAt& pkt, uint64_t cbMissing,
             DispatchRec* pdr) {
  if (!FindDispatchHandler(run, cbMissing, pdr)) {
    return 0;
  }
  const ExtractAt ex = RunExtract(run);
  platform::File hReader;
  if (!PrepareHandler(run, pkt, ex, pdr, &hReader)) {
    return 0;
  }
  const RemoveOnReturn remove(ex.nf.szOpen);
  RunHandler(run, pkt, ex, hReader, pdr);
  RecordOutcome(run, pkt, pdr);
  return 1;
}
