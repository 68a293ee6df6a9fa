// QUORP --check: every file is opened read-only, and the profile is read
// through its read-only view, as TELVini::Open would create TELV.INI or
// append its section. Lines are "what: facts", without carriage returns.
#include "dispatcher/QUORP_check.h"

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dispatcher/QUORP_jobs.h"
#include "include/exit_status.h"
#include "include/host_records.h"
#include "include/text.h"
#include "include/version.h"
#include "netdir/NETDIR.h"
#include "packet/jobs.h"
#include "packet/name.h"
#include "packet/network_lock.h"
#include "packet/queue_file.h"
#include "packet/queue_journal.h"
#include "packet/queue_match.h"
#include "packet/queue_state.h"
#include "packet/walk.h"
#include "platform/checked_open.h"
#include "platform/clock.h"
#include "platform/cwd.h"
#include "platform/dos_path.h"
#include "platform/file.h"
#include "platform/file_stamp.h"
#include "platform/lock.h"
#include "platform/ownership.h"
#include "platform/program_lookup.h"
#include "profile/TELVINI.h"

namespace {

// "`szWhat`: HOST (NATIVE)`szNote`": a path as the host writes it and as
// the platform opens it here.
void ShowPath(const char* szWhat, std::string_view svHost,
              const char* szNote = "") {
  std::printf("%s: %s (%s)%s\n", szWhat, EscapeControlBytes(svHost).c_str(),
              EscapeControlBytes(platform::NativePath(svHost)).c_str(), szNote);
}

// " cannot be opened: WHY" when the host file `svHost` cannot be opened as
// a run opens it (regular files only, never waiting), else "".
std::string OpenNote(std::string_view svHost) {
  const platform::CheckedFile cf =
      platform::OpenRegular(svHost, platform::Access::kReadOnly);
  return cf.check == platform::OpenCheck::kOk
             ? std::string()
             : std::string(" cannot be opened: ") +
                   platform::DescribeCheck(cf.check);
}

// CONFIG.DAT, the data directory it names and the network list in it, as
// NETDIR finds them.
void ShowHostFiles() {
  const HostPaths hp = GetHostPaths();
  if (hp.bConfigOpened) {
    ShowPath("config", "CONFIG.DAT");
    ShowPath("data", hp.szDataDir);
  } else {
    const std::string szNote =
        " cannot be opened" +
        (hp.szConfigWhy.empty() ? std::string() : ": " + hp.szConfigWhy);
    ShowPath("config", "CONFIG.DAT", szNote.c_str());
    ShowPath("data", hp.szDataDir, " assumed");
  }
  ShowPath("networks", hp.szNetsFile, OpenNote(hp.szNetsFile).c_str());
}

enum class Profile {
  kNone,       // no TELV.INI: a run creates one
  kNoSection,  // TELV.INI without [quorp]: a run appends it
  kSection,    // the view reads section quorp, as a run would
  kRefused,    // a run stops: others may change the profile
};

// Finds TELV.INI as a run does, judges it as a run does, and finds section
// quorp in it, into `psv`. Where a run would create the file or add the
// section, this only says so.
Profile ShowProfile(SectionView* psv) {
  const bool bSection = OpenSectionView("quorp", psv) == 1;
  if (psv->szFilename.empty() && psv->pvTrust.trust == ProfileTrust::kRefused) {
    std::printf(
        "profile: TELV.INI none, and none is made: %s; a run stops "
        "with status %d\n",
        EscapeControlBytes(psv->pvTrust.szWhy).c_str(), kExitConfig);
    return Profile::kRefused;
  }
  if (psv->szFilename.empty()) {
    const std::optional<std::string> oszDir = platform::CurrentDirectory();
    std::printf("profile: TELV.INI none; a run creates %s/TELV.INI\n",
                oszDir ? EscapeControlBytes(*oszDir).c_str() : "?");
    return Profile::kNone;
  }
  if (psv->pvTrust.trust == ProfileTrust::kRefused) {
    std::printf(
        "profile: TELV.INI (%s) not used: %s; a run stops with status %d\n",
        EscapeControlBytes(platform::NativePath(psv->szFilename)).c_str(),
        EscapeControlBytes(psv->pvTrust.szWhy).c_str(), kExitConfig);
    return Profile::kRefused;
  }
  std::printf(
      "profile: TELV.INI (%s)\n",
      EscapeControlBytes(platform::NativePath(psv->szFilename)).c_str());
  if (!bSection) {
    std::printf("section: [quorp] none; a run adds it to %s\n",
                EscapeControlBytes(psv->szFilename).c_str());
    return Profile::kNoSection;
  }
  std::printf("section: [quorp] at byte %d\n", psv->lSectPos);
  return Profile::kSection;
}

// The record `*pnnr` of network `netnumCheck` as GetNetRec reads it; its
// messages, if any, come first.
void ShowNetwork(int16_t netnumCheck, net_networks_rec* pnnr) {
  int16_t netnumUsed = 0;
  (void)GetNetRecUsed(pnnr, netnumCheck, &netnumUsed);  // none: all zero
  const std::string_view svDir = FieldText(pnnr->dir);
  std::printf("network: %d %s dir %s (%s) system %u", netnumCheck,
              EscapeControlBytes(FieldText(pnnr->name)).c_str(),
              EscapeControlBytes(svDir).c_str(),
              EscapeControlBytes(platform::NativePath(svDir)).c_str(),
              unsigned{pnnr->sysnum});
  if (netnumUsed != netnumCheck) {
    std::printf("; no record %d, record %d read", netnumCheck, netnumUsed);
  }
  std::printf("\n");
}

// Warns when users other than quorp's own, root and the host directory's
// owner may change what `svHost` names: they would choose which programs
// quorp runs, or what they are handed. `szTail` follows the mode where
// another user or every user may write it, which refuses a network file.
void WarnIfOthersMayWrite(const char* szWhat, std::string_view svHost,
                          const char* szTail = "") {
  const std::optional<platform::Ownership> oown =
      platform::OwnershipOfPath(svHost.empty() ? "." : svHost);
  if (!oown) {
    return;
  }
  const platform::WriteVerdict wv = platform::WhoElseMayWrite(*oown);
  if (wv.others == platform::OthersMayWrite::kNo) {
    return;
  }
  std::printf(
      "warning: %s %s (%s) may be written by other users: %s "
      "(mode %04o)%s\n",
      szWhat, EscapeControlBytes(svHost).c_str(),
      EscapeControlBytes(platform::NativePath(svHost.empty() ? "." : svHost))
          .c_str(),
      wv.why.c_str(), oown->mode,
      wv.others == platform::OthersMayWrite::kYes ? szTail : "");
}

// What starting `szProgname` would find: its text, and whether it can run.
struct Resolution {
  bool bRuns = false;
  std::string szText;
  // What makes two handlers one program, and the program's path, once
  // found; the name where none is.
  std::string szKey;
  std::string szProgram;
};

Resolution ResolveHandler(const char* szProgname) {
  const platform::ProgramLookup pl = platform::LookUpProgram(szProgname);
  Resolution res;
  res.szText = EscapeControlBytes(szProgname) + ": ";
  res.szProgram = pl.path.empty() ? szProgname : pl.path;
  res.szKey = platform::ProgramKey(pl, szProgname);
  switch (pl.status) {
    case platform::ProgramStatus::kFound:
      res.bRuns = true;
      res.szText += "found ";
      res.szText += EscapeControlBytes(pl.path);
      break;
    case platform::ProgramStatus::kMissing:
      res.szText += "missing";
      if (!pl.path.empty()) {
        res.szText += ' ';
        res.szText += EscapeControlBytes(pl.path);
      }
      break;
    case platform::ProgramStatus::kNotExecutable:
      res.szText += "not executable ";
      res.szText += EscapeControlBytes(pl.path);
      break;
  }
  return res;
}

// "entry: LINE -> RESULT" for each entry line of the section `sv`.
void ShowEntries(const SectionView& sv) {
  const bool bRead = ForEachEntryLine(sv, [](const ViewLine& vl) {
    if (vl.szText.empty()) {
      return;
    }
    std::string szResult;
    if (vl.bCut) {
      szResult = "none: entry too long";
    } else {
      const std::string szHandler = EntryLineValue(vl);
      szResult = szHandler.empty() ? "none: empty"
                                   : ResolveHandler(szHandler.c_str()).szText;
    }
    std::printf("entry: %s -> %s\n", EscapeControlBytes(vl.szText).c_str(),
                szResult.c_str());
  });
  if (!bRead) {
    std::printf("entry: none; %s cannot be read\n",
                EscapeControlBytes(sv.szFilename).c_str());
  }
}

// The handler a run would give the message `szTo`, in the order a run
// looks: the whole packet first, then the entry, then the program.
Resolution ResolveMessage(const SectionView& sv, bool bWhole, Profile profile,
                          const char* szTo) {
  if (!bWhole) {
    return {false, "none: incomplete packet", "", ""};
  }
  if (profile == Profile::kRefused) {
    return {false, "none: profile not used", "", ""};
  }
  if (profile != Profile::kSection) {
    return {false, "none: no entry", "", ""};
  }
  bool bCut = false;
  bool bFound = false;
  char szProgname[sizeof(TELVini::szReturnbuf)];
  (void)CopyText(szProgname, GetFromView(sv, szTo, &bCut, &bFound));
  if (bCut) {
    return {false, "none: entry too long", "", ""};
  }
  if (szProgname[0] == '\0') {
    return {false, bFound ? "none: empty" : "none: no entry", "", ""};
  }
  return ResolveHandler(szProgname);
}

struct PendingCount {
  int iPending = 0;
  int iRunnable = 0;
  bool bReadFailed = false;  // the walk met a read error
};

// What the queue knows of the message `entry`, as "; ..." behind its
// line, or "" when it knows nothing of it.
std::string QueueText(const packet::QueueState* pqs, platform::File& hFile,
                      const packet::Entry& entry) {
  const packet::queue_entry_rec* pqer =
      pqs != nullptr ? packet::CountingEntry(*pqs, hFile, entry) : nullptr;
  if (pqer == nullptr) {
    return "";
  }
  std::string sz = "; " + std::to_string(pqer->attempts) +
                   (pqer->attempts == 1 ? " attempt" : " attempts");
  if ((pqer->flags & packet::kEntryHeld) != 0) {
    return sz + ((pqer->flags & packet::kEntryGivenUp) != 0 ? ", held: given up"
                                                            : ", held");
  }
  return sz + ", due " +
         (pqer->next_due <= platform::RealTimeNow().seconds
              ? std::string("now")
              : "at " + platform::LocalIsoTimeAt(pqer->next_due));
}

// With handlers side by side, the messages as a run starts them: the board
// as no handler has ended yet, and the program of each message on it.
struct StartView {
  explicit StartView(int iJobs) : board(static_cast<size_t>(iJobs)) {}
  packet::JobBoard board;
  std::map<uint64_t, std::string> mPrograms;  // by ticket
};

// "; waits for ..." when the message of `res` for `szTo` would wait, at the
// start of a run, for the program another message runs, its recipient's
// earlier mail or a place; else "".
std::string StartText(StartView* psv, const Resolution& res, const char* szTo) {
  if (psv == nullptr || !res.bRuns) {
    return "";
  }
  const uint64_t iTicket = psv->board.Add(szTo, res.szKey);
  psv->mPrograms[iTicket] = res.szProgram;
  while (const std::optional<uint64_t> oNext = psv->board.NextToStart()) {
    (void)psv->board.Start(*oNext);  // it may: nothing ends in a check
  }
  switch (psv->board.HoldOf(iTicket)) {
    case packet::Hold::kNone:
      return "";
    case packet::Hold::kNoPlace:
      return "; waits for a free place";
    case packet::Hold::kRecipientBusy:
      return "; waits for the earlier mail of \"" +
             EscapeControlBytes(szTo, Escape::kQuotesToo) + "\"";
    case packet::Hold::kProgramBusy:
      break;
  }
  const std::optional<uint64_t> oHolder = psv->board.HolderOf(iTicket);
  return "; waits for " +
         EscapeControlBytes(oHolder ? psv->mPrograms[*oHolder] : res.szProgram);
}

// "pending: OFFSET from USER@SYSTEM to USER@SYSTEM "NAME" -> RESULT" for
// the name-addressed packet `entry`, and what the queue `pqs` knows of it,
// and, side by side (`psv`), what it would wait for. True when its handler
// can run.
bool ShowMessage(const SectionView& sv, platform::File& hFile,
                 const packet::Entry& entry, Profile profile,
                 const packet::QueueState* pqs, StartView* psv) {
  char szTo[packet::kNameMax + 1];
  (void)packet::ReadRecipientName(hFile, entry.offset, entry.header, szTo);
  const net_header_rec& nhr = entry.header;
  const Resolution res =
      ResolveMessage(sv, entry.missing_bytes == 0, profile, szTo);
  std::printf("pending: %" PRId64 " from %u@%u to %u@%u \"%s\" -> %s%s%s\n",
              entry.offset, unsigned{nhr.fromuser}, unsigned{nhr.fromsys},
              unsigned{nhr.touser}, unsigned{nhr.tosys},
              EscapeControlBytes(szTo, Escape::kQuotesToo).c_str(),
              res.szText.c_str(), QueueText(pqs, hFile, entry).c_str(),
              StartText(psv, res, szTo).c_str());
  return res.bRuns;
}

// Walks LOCAL.NET at `szLocal` packet by packet as a run's scan does,
// passing over every packet that is not pending name-addressed mail.
PendingCount ShowPending(const SectionView& sv, platform::File& hFile,
                         const char* szLocal, Profile profile,
                         const packet::QueueState* pqs, StartView* psv) {
  packet::Walk walk(hFile);
  PendingCount count;
  packet::Entry entry;
  for (;;) {
    const packet::Step step = walk.Next(&entry);
    if (step == packet::Step::kError) {
      const int iError = errno;
      std::printf("error: %s cannot be read at offset %" PRId64 ": %s\n",
                  EscapeControlBytes(szLocal).c_str(), entry.offset,
                  std::strerror(iError));
      count.bReadFailed = true;
      break;
    }
    if (step == packet::Step::kEnd) {
      break;
    }
    if (entry.tail_bytes > 0) {
      std::printf("incomplete: header at offset %" PRId64 "\n", entry.offset);
      break;
    }
    if (entry.header.main_type == kMainTypeNameMail) {
      ++count.iPending;
      count.iRunnable +=
          ShowMessage(sv, hFile, entry, profile, pqs, psv) ? 1 : 0;
    }
  }
  return count;
}

// Tries the lock of a run on the network and lets it go at once: a check
// never keeps a run waiting.
platform::LockResult ShowLock(const char* szLocal) {
  platform::DirectoryLock lock;
  const platform::LockResult lr = packet::LockNetwork(lock, szLocal);
  switch (lr) {
    case platform::LockResult::kLocked:
      std::printf("lock: free\n");
      break;
    case platform::LockResult::kBusy:
      std::printf("lock: busy; another run is processing this network\n");
      break;
    case platform::LockResult::kError:
      std::printf("lock: cannot be taken: %s\n", std::strerror(errno));
      break;
  }
  return lr;
}

// "queue: PATH (PATH): N entries" for the state file beside LOCAL.NET at
// `szLocal`, when there is one, read without the lock and changing
// nothing; a refused one says what a run does with it. The state, or null.
std::optional<packet::QueueState> ShowQueue(const char* szLocal) {
  const std::string szDir(packet::NetworkDirectoryOf(szLocal));
  packet::QueueState qs;
  const packet::StateLoad load =
      packet::LoadQueueState(szDir, &qs, packet::Refused::kLeave);
  const std::string szPath = szDir + packet::kQueueStateFile;
  switch (load.result) {
    case packet::StateLoad::Result::kAbsent:
      return std::nullopt;
    case packet::StateLoad::Result::kLoaded: {
      const std::string szCount =
          ": " + std::to_string(qs.entries.size()) +
          (qs.entries.size() == 1 ? " entry" : " entries");
      ShowPath("queue", szPath.c_str(), szCount.c_str());
      return qs;
    }
    default: {
      // As a run would: a file it may not rename stays where it is, unused.
      const bool bMovable = platform::MayRenameWithin(szDir, szPath);
      const std::string szWhy =
          " is " + load.why +
          (bMovable ? "; a run sets it aside" : "; a run cannot set it aside") +
          " and goes on without it";
      ShowPath("queue", szPath.c_str(), szWhy.c_str());
      return std::nullopt;
    }
  }
}

// The packet file `szLocal` on its line, opened read-only; one that a run
// could not open for its marks counts as one that cannot be opened.
platform::CheckedFile ShowPacketFile(const char* szLocal) {
  platform::CheckedFile local = platform::OpenChecked(
      szLocal, platform::Access::kReadOnly, platform::Missing::kFail);
  if (local.check == platform::OpenCheck::kOk) {
    local.check = platform::CheckWritable(szLocal, local.file);
  }
  if (local.check == platform::OpenCheck::kOk) {
    ShowPath("packets", szLocal);
  } else {
    const std::string szWhy = std::string(" cannot be opened: ") +
                              platform::DescribeCheck(local.check);
    ShowPath("packets", szLocal, szWhy.c_str());
  }
  return local;
}

// A line for each extract that a run with `iJobs` places could not make in
// the network directory of `szLocal`: where the user may not change that
// directory, only one that stands there already serves, to be emptied and
// used again. Returns false when one of them cannot be had.
bool ShowExtracts(const char* szLocal, int iJobs) {
  const std::string szNetDir(packet::NetworkDirectoryOf(szLocal));
  if (platform::MayChangeDirectory(szNetDir)) {
    return true;
  }
  const std::string szWhy =
      std::string(" cannot be made: ") + std::strerror(errno);
  bool bAll = true;
  for (int i = 0; i < iJobs; ++i) {
    const std::string szPath =
        szNetDir +
        (iJobs == 1 ? "QUORP.NET" : ExtractNameOfPlace(static_cast<size_t>(i)));
    const platform::CheckedFile cf =
        platform::OpenNoFollowForReading(szPath, platform::Owners::kTrusted);
    if (cf.check != platform::OpenCheck::kOk ||
        platform::CheckWritable(szPath, cf.file) != platform::OpenCheck::kOk) {
      ShowPath("extract", szPath, szWhy.c_str());
      bAll = false;
    }
  }
  return bAll;
}

// A warning for each file or directory of the run's that others may
// change: those of the network of `szLocal`, the profile of `sv` when
// there is one to use, and a directory above the current one.
void WarnOfSharedFiles(const char* szLocal, const SectionView& sv,
                       Profile profile) {
  WarnIfOthersMayWrite("network directory",
                       packet::NetworkDirectoryOf(szLocal));
  WarnIfOthersMayWrite("packet file", szLocal);
  // The files a run writes mail or notices into are not used at all when
  // others may change them.
  const std::string szNetDir(packet::NetworkDirectoryOf(szLocal));
  for (const auto& [szWhat, szFile] :
       {std::pair{"extract", "QUORP.NET"},
        std::pair{"notice file", "PQRPTMP.NET"},
        std::pair{"dead-letter file", "QRPDEAD.NET"},
        std::pair{"new queue state", packet::kQueueStateNewFile},
        std::pair{"queue journal", packet::kQueueJournalFile}}) {
    WarnIfOthersMayWrite(szWhat, szNetDir + szFile, "; a run does not use it");
  }
  if (profile == Profile::kSection || profile == Profile::kNoSection) {
    WarnIfOthersMayWrite("profile", sv.szFilename);
  }
  // A directory above that others may change refuses the profile, as
  // shown; one that its group may write only earns it a warning.
  if (const std::optional<std::string> oszDir = platform::CurrentDirectory()) {
    const std::optional<platform::DirectoryVerdict> odv =
        platform::UntrustedAncestor(*oszDir);
    if (odv && odv->verdict.others == platform::OthersMayWrite::kGroup) {
      WarnIfOthersMayWrite("directory", odv->path);
    }
  }
}

// The queue and the pending mail of the packet file `hLocal` at `szLocal`,
// and their summary. Returns the status of the check: 0 when the network
// could be locked (`lr`) and every message has a handler that can run, 75
// when another run holds it, else 1.
// With `iJobs` above 1, how many handlers would run side by side, and
// what each message would wait for as the run starts.
int ShowMail(const SectionView& sv, platform::File& hLocal, const char* szLocal,
             Profile profile, platform::LockResult lr, int iJobs) {
  std::optional<packet::QueueState> queue = ShowQueue(szLocal);
  if (queue) {
    // As a run finds them: each where its message stands now.
    (void)packet::RefindEntries(&*queue,
                                hLocal);  // unread: the walk says
  }
  std::optional<StartView> oStart;
  if (iJobs > 1) {
    std::printf("jobs: up to %d handlers side by side\n", iJobs);
    oStart.emplace(iJobs);
  }
  const PendingCount count =
      ShowPending(sv, hLocal, szLocal, profile, queue ? &*queue : nullptr,
                  oStart ? &*oStart : nullptr);
  std::printf("summary: %d pending, %d with a handler that can run\n",
              count.iPending, count.iRunnable);
  if (count.bReadFailed) {
    return 1;
  }
  if (lr == platform::LockResult::kBusy) {
    return kExitTempFail;
  }
  if (lr == platform::LockResult::kLocked &&
      count.iRunnable == count.iPending) {
    return 0;
  }
  return 1;
}

}  // namespace

int RunCheck(const char* const* av, int iJobs) {
  std::printf("check: %s; nothing is run or written\n", longversion());
  const int16_t netnumCheck = GetDefNetNum(av);
  ShowHostFiles();
  SectionView sv;
  const Profile profile = ShowProfile(&sv);
  net_networks_rec nnr{};
  ShowNetwork(netnumCheck, &nnr);
  char szLocal[kNetPathSize];
  FormNetPath(szLocal, nnr, "LOCAL.NET");
  platform::CheckedFile local = ShowPacketFile(szLocal);
  const bool bOpen = local.check == platform::OpenCheck::kOk;
  const platform::LockResult lr =
      bOpen ? ShowLock(szLocal) : platform::LockResult::kError;
  const bool bExtracts = !bOpen || ShowExtracts(szLocal, iJobs);
  WarnOfSharedFiles(szLocal, sv, profile);
  if (profile == Profile::kSection) {
    ShowEntries(sv);
  }
  int iStatus =
      bOpen ? ShowMail(sv, local.file, szLocal, profile, lr, iJobs) : 1;
  if (!bExtracts && iStatus == 0) {
    iStatus = 1;  // no handler could be given its message
  }
  (void)std::fflush(stdout);
  // A run would stop at the profile, before anything else.
  return profile == Profile::kRefused ? kExitConfig : iStatus;
}
