// QUORP: start-up, the scan of LOCAL.NET and the dispatch of name-addressed
// mail. All console output is the program's own text on stdout, byte for byte.
#include "dispatcher/QUORP.h"

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatcher/QUORP_check.h"
#include "include/text.h"
#include "netdir/NETDIR.h"
#include "platform/checked_open.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/cwd.h"
#include "platform/dos_path.h"
#include "platform/lock.h"
#include "platform/spawn.h"
#include "platform/stop_signals.h"

TELVini wini;
net_networks_rec Net;
int16_t netnum;

namespace {

// How often the progress line reaches a terminal during the scan.
constexpr int64_t kFlushMillis = 100;

// Set once at start-up: whether stdout is a terminal, where names that come
// from the mail and the profile are shown with their control bytes escaped.
bool g_bTerminal = false;

// The choices of the command line, made once before the scan.
struct QuorpOptions {
  bool bQuiet = false;          // only trouble is printed, one line each
  bool bCheck = false;          // show what a run would do, write nothing
  int iTimeout = 0;             // seconds a handler may run; 0: no limit
  const char* szLog = nullptr;  // the delivery log, or none
};
QuorpOptions g_opts;

// The mode the extract is made with: that of LOCAL.NET.
unsigned g_iExtractMode = 0600;

// Prints a message of the run. Quiet, a message stands on a line of its
// own with nothing before it, so the newline that sets it below the
// progress line goes.
[[gnu::format(printf, 1, 2)]] void Report(const char* szFormat, ...) {
  if (g_opts.bQuiet && szFormat[0] == '\n') {
    ++szFormat;
  }
  va_list args;
  va_start(args, szFormat);
  (void)std::vprintf(szFormat, args);
  va_end(args);
}

// `szName` as it may be printed: on a terminal, a control byte (below 0x20,
// or 0x7F) that a remote sender or the profile put there shows as \xNN, so
// no name can drive the terminal; into a file or a pipe it stays as it is.
class Shown {
 public:
  explicit Shown(const char* szName) {
    if (!g_bTerminal) {
      pszText = szName;
      return;
    }
    size_t i = 0;
    for (const char* p = szName; *p != '\0' && i + 5 <= sizeof szBuf; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c == 0x7F) {
        (void)std::snprintf(szBuf + i, 5, "\\x%02X", c);
        i += 4;
      } else {
        szBuf[i++] = *p;
      }
    }
    szBuf[i] = '\0';
    pszText = szBuf;
  }
  const char* c_str() const { return pszText; }

 private:
  // Every text shown is at most a profile line long; four bytes each.
  char szBuf[4 * sizeof wini.szReturnbuf + 1];
  const char* pszText = szBuf;
};

// Text fields of host records need not hold a NUL: bound them by the field.
template <size_t N>
int FieldLength(const char (&szField)[N]) {
  return static_cast<int>(FieldText(szField).size());
}

// The network directory as found at start-up, in the form the platform
// opens: its host path's directory part translated once (the case-blind
// walk of the host's names costs directory reads), and the text behind its
// last separator, which names no directory of its own.
std::string g_szNetDirOpen;
std::string g_szNetTail;

void FindNetDir() {
  const std::string_view svDir = FieldText(Net.dir);
  const size_t iSep = svDir.find_last_of("\\/");
  const std::string_view svParent = iSep == std::string_view::npos
                                        ? std::string_view()
                                        : svDir.substr(0, iSep + 1);
  g_szNetDirOpen =
      svParent.empty() ? std::string() : platform::NativePath(svParent);
  if (!g_szNetDirOpen.empty() && g_szNetDirOpen.back() != '/') {
    g_szNetDirOpen += '/';
  }
  g_szNetTail = std::string(svDir.substr(svParent.size()));
}

// A file of the network directory: its path as the host writes it, for
// messages, and the path every file operation uses.
struct NetFile {
  char szHost[kPathSize];
  std::string szOpen;
};

NetFile FormNetFile(const char* szFile) {
  NetFile nf;
  FormNetPath(nf.szHost, szFile);
  nf.szOpen = g_szNetDirOpen + g_szNetTail + szFile;
  return nf;
}

// The progress line: one per packet, overwriting the last. A terminal gets
// it at most every kFlushMillis, anything else when the buffer fills.
class ProgressLine {
 public:
  explicit ProgressLine(bool bShown) : bShow(bShown), bTerminal(g_bTerminal) {}

  void Show(const net_header_rec& nhr) {
    if (!bShow) {
      return;
    }
    // The fields show as signed 16-bit numbers: the processed mark is -1.
    std::printf(
        "\r%5d@%d -> %5d@%5d type %5d/%d \r",
        static_cast<int16_t>(nhr.fromuser), static_cast<int16_t>(nhr.fromsys),
        static_cast<int16_t>(nhr.touser), static_cast<int16_t>(nhr.tosys),
        static_cast<int16_t>(nhr.main_type),
        static_cast<int16_t>(nhr.minor_type));
    if (bTerminal && platform::MonotonicMillis() - lLastFlush >= kFlushMillis) {
      Flush();
    }
  }

  void Flush() {
    (void)std::fflush(stdout);
    lLastFlush = platform::MonotonicMillis();
  }

 private:
  bool bShow;
  bool bTerminal;
  int64_t lLastFlush = 0;
};

// Offset of the header behind the packet whose header is `nhr` at
// `lBeginHdr`. The sizes come from the file: added in 64 bits, so nothing
// wraps and the result always lies beyond lBeginHdr.
uint64_t NextHeaderOffset(int64_t lBeginHdr, const net_header_rec& nhr) {
  return static_cast<uint64_t>(lBeginHdr) + PacketSize(nhr);
}

}  // namespace

const char* longversion() { return "QUORP 1.0"; }

HeaderReader::Result HeaderReader::Read(int64_t lOffset, net_header_rec* pnhr) {
  const bool bInBuffer =
      cbBuf > 0 && lOffset >= lBufStart &&
      static_cast<uint64_t>(lOffset - lBufStart) + kHeaderSize <= cbBuf;
  if (!bInBuffer) {
    const bool bAfterLarge =
        lLastHeader >= 0 && lOffset > lLastHeader &&
        static_cast<uint64_t>(lOffset - lLastHeader) > kLargePacket;
    const size_t cbWant = bAfterLarge    ? kHeaderSize
                          : iServed == 1 ? kSmallRead
                                         : sizeof abBuf;
    cbBuf = 0;
    iServed = 0;
    const int64_t cbRead = hFile.ReadAt(abBuf, cbWant, lOffset);
    if (cbRead <= 0) {
      return Result::kEnd;
    }
    lBufStart = lOffset;
    cbBuf = static_cast<size_t>(cbRead);
    if (cbBuf < kHeaderSize) {
      // File::Read comes back short only at the end of the file.
      return Result::kIncomplete;
    }
  }
  std::memcpy(pnhr, abBuf + (lOffset - lBufStart), kHeaderSize);
  lLastHeader = lOffset;
  ++iServed;
  return Result::kHeader;
}

size_t CutRecipientName(const unsigned char* pText, size_t cbText) {
  const size_t cbMax = std::min(cbText, kNameMax);
  for (size_t i = 0; i < cbMax; ++i) {
    if (pText[i] <= 13) {
      return i;
    }
  }
  return cbMax;
}

namespace {

constexpr size_t kNoticeMax = 77;  // characters of a notice text

// How one dispatch ended, for the log and for the scan.
enum class Outcome {
  kHandled,      // the handler took it: marked processed
  kFailed,       // the handler failed or could not be started: a notice
  kNoHandler,    // no entry, an empty one, or one too long to be whole
  kIncomplete,   // the packet reaches past the end of LOCAL.NET
  kNotMarked,    // handled, but LOCAL.NET changed under the handler
  kTimedOut,     // the handler ran past the time limit and was stopped
  kCannotWrite,  // the extract or the mark could not be written
};

// One dispatch as it went, filled in step by step.
struct DispatchRec {
  Outcome outcome = Outcome::kNoHandler;
  int rc = 0;             // the handler's status, once it ran
  int64_t lMillis = 0;    // how long the handler ran
  bool bEndScan = false;  // LOCAL.NET no longer names the file scanned
  char szTo[kNameMax + 1] = "";
  char szProgname[sizeof wini.szReturnbuf] = "";
};

void ReportWriteFailure(const char* szFnam, platform::OpenCheck check =
                                                platform::OpenCheck::kFailed) {
  if (check == platform::OpenCheck::kFailed) {
    Report("ERROR: Can't write to %s.\n", szFnam);
  } else {
    Report("ERROR: Can't write to %s: %s.\n", szFnam,
           platform::DescribeCheck(check));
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
    if (platform::RemoveFile(szPath) == -1) {
      (void)platform::OpenNoFollowAndEmpty(szPath);
    }
  }

 private:
  const std::string& szPath;
};

// The recipient name from the start of the packet's text at `lText`: at
// most kNameMax bytes, and never beyond the text's `cbText` bytes, so no
// byte of the next packet becomes part of it.
void ReadRecipientName(platform::File& hFile, uint64_t lText, uint32_t cbText,
                       char (&szTo)[kNameMax + 1]) {
  unsigned char abText[kNameMax];
  size_t cbRead = 0;
  if (lText <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    const int64_t cb = hFile.ReadAt(abText, std::min<size_t>(cbText, kNameMax),
                                    static_cast<int64_t>(lText));
    cbRead = cb > 0 ? static_cast<size_t>(cb) : 0;
  }
  const size_t cbName = CutRecipientName(abText, cbRead);
  std::memcpy(szTo, abText, cbName);
  szTo[cbName] = '\0';
}

enum class Lookup { kFound, kNone, kTooLong };

// The handler that section quorp names for `szTo`. The profile counts as
// it stands at this packet, so an edit counts from the next one on. An
// entry line too long to be read whole names no program: running the part
// of it that was read could start the wrong one.
template <size_t N>
Lookup LookUpHandler(const char* szTo, char (&szProgname)[N]) {
  szProgname[0] = '\0';
  Lookup lookup = Lookup::kNone;
  // Without the section there is no handler: a lookup would search the
  // lines ahead of the profile's first section instead.
  if (wini.Open("quorp") == 1) {
    (void)CopyText(szProgname, wini.Get(szTo));
    if (wini.ValueWasCut()) {
      szProgname[0] = '\0';
      lookup = Lookup::kTooLong;
    } else if (szProgname[0] != '\0') {
      lookup = Lookup::kFound;
    }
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
  net_header_rec* pnhr;   // the caller's header, refreshed while copying
};

// Copies the packet from LOCAL.NET into `hOutfile`, the kernel moving the
// bytes where it can, so memory does not grow with the packet. The header
// is read first and lands in `pkt.pnhr`. The packet goes over as one byte
// range, header included: every write of a buffered copy then starts on a
// buffer boundary of the extract, which the kernel handles at about half
// the cost of a shifted one.
CopyResult CopyPacket(const PacketAt& pkt, platform::File& hOutfile) {
  static_assert(kHeaderSize == sizeof *pkt.pnhr);
  if (pkt.hFile.ReadAt(pkt.pnhr, kHeaderSize, pkt.lBeginHdr) !=
      static_cast<int64_t>(kHeaderSize)) {
    return CopyResult::kCutShort;
  }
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
// there, and reaches the disk before the run goes on: it is the only record
// of the failure.
void AppendNotice(int rc, const char* szProgname, const char* szTo) {
  // The whole line fits here; the notice keeps its first 77 characters.
  char szTemp[256];
  (void)std::snprintf(szTemp, sizeof szTemp, "%s: %d error execing %s for %s",
                      longversion(), rc, szProgname, szTo);
  szTemp[kNoticeMax] = '\0';
  const size_t cbText = std::strlen(szTemp) + 1;
  net_header_rec ssmhead;
  std::memset(&ssmhead, 0, sizeof ssmhead);
  ssmhead.tosys = Net.sysnum;
  ssmhead.touser = 1;
  ssmhead.fromsys = Net.sysnum;
  ssmhead.main_type = kMainTypeSsm;
  ssmhead.length = static_cast<uint32_t>(cbText);
  unsigned char abPacket[kHeaderSize + kNoticeMax + 1];
  std::memcpy(abPacket, &ssmhead, kHeaderSize);
  std::memcpy(abPacket + kHeaderSize, szTemp, cbText);
  const int64_t cbPacket = static_cast<int64_t>(kHeaderSize + cbText);

  const NetFile nf = FormNetFile("PQRPTMP.NET");
  const char* szFnam = nf.szHost;
  platform::CheckedFile out = platform::OpenChecked(
      nf.szOpen, platform::Access::kAppend, platform::Missing::kCreate);
  if (out.check != platform::OpenCheck::kOk) {
    ReportWriteFailure(szFnam, out.check);
    return;
  }
  // netpkt add writes a large packet in several writes under this lock and
  // may take back one it could not finish: the notice waits for it, so it
  // neither lands inside that packet nor is cut away with it. Where the file
  // system has no locks, the single append is the best there is.
  (void)out.file.LockExclusive();
  const int64_t cbWritten =
      out.file.Write(abPacket, static_cast<size_t>(cbPacket));
  if (cbWritten != cbPacket) {
    // Half a packet at the end would throw every later notice out of step
    // for the host: take back what went out, unless another writer has
    // appended behind it since.
    const int64_t lEnd = out.file.Tell();
    if (cbWritten > 0 && lEnd >= cbWritten && out.file.Length() == lEnd) {
      (void)out.file.Truncate(lEnd - cbWritten);
    }
    ReportWriteFailure(szFnam);
    return;
  }
  if (!out.file.SyncData() || !out.file.Close()) {
    ReportWriteFailure(szFnam);
  }
}

// The processed mark: the header written back at `lBeginHdr` with
// main_type 65535, the other 22 bytes as they were. The handler may have
// rewritten LOCAL.NET meanwhile; the mark goes only onto the very header
// that was handed out, never into bytes that now belong to something else.
Outcome MarkProcessed(const PacketAt& pkt, const char* szTo) {
  char szFnam[kPathSize];
  FormNetPath(szFnam, "LOCAL.NET");
  net_header_rec nhrMarked = *pkt.pnhr;
  nhrMarked.main_type = kMainTypeProcessed;
  net_header_rec nhrNow;
  const bool bRead = pkt.hFile.ReadAt(&nhrNow, kHeaderSize, pkt.lBeginHdr) ==
                     static_cast<int64_t>(kHeaderSize);
  if (bRead && std::memcmp(&nhrNow, &nhrMarked, kHeaderSize) == 0) {
    *pkt.pnhr = nhrMarked;  // the handler set the mark itself
    return Outcome::kHandled;
  }
  if (!bRead || std::memcmp(&nhrNow, pkt.pnhr, kHeaderSize) != 0) {
    Report(
        "\nError: %s changed while the handler ran: message for \"%s\" "
        "not marked.\n",
        szFnam, Shown(szTo).c_str());
    return Outcome::kNotMarked;
  }
  *pkt.pnhr = nhrMarked;
  if (pkt.hFile.WriteAt(pkt.pnhr, kHeaderSize, pkt.lBeginHdr) !=
      static_cast<int64_t>(kHeaderSize)) {
    ReportWriteFailure(szFnam);
    return Outcome::kCannotWrite;
  }
  return Outcome::kHandled;
}

// Makes the extract anew: whatever stood at its name is removed, so no
// stale tail follows the packet and no link is written through, and the
// new file is made exclusively, no more readable than LOCAL.NET. Where the
// directory refuses the removal (a sysop's own QUORP.NET in a directory
// that quorp may not change), that file is reused: opened without
// following a link, checked, and emptied.
platform::CheckedFile MakeExtract(const std::string& szFnam) {
  // The name is looked up once for both steps (a case-blind lookup of a
  // file that does not exist reads the directory). After a removal it is
  // looked up again, as another case of the name may still stand there.
  const platform::NativeName nnExtract = platform::TranslatePath(szFnam);
  switch (platform::RemoveFile(nnExtract)) {
    case -1:
      return platform::OpenNoFollowAndEmpty(szFnam);
    case 1:
      return platform::CreateExclusive(nnExtract, g_iExtractMode);
    default:
      return platform::CreateExclusive(szFnam, g_iExtractMode);
  }
}

// Fills the extract file `hOutfile` (at `szFnam`) with the packet and
// closes it. Prints and returns the outcome when the extract is not whole,
// so no handler ever runs on half a message.
bool FinishExtract(const PacketAt& pkt, platform::File& hOutfile,
                   const char* szFnam, DispatchRec* pdr) {
  switch (CopyPacket(pkt, hOutfile)) {
    case CopyResult::kCopied:
      break;
    case CopyResult::kCutShort:
      // LOCAL.NET shrank or failed under us since the packet was measured.
      Report("\nError: message for \"%s\" is incomplete.\n",
             Shown(pdr->szTo).c_str());
      pdr->outcome = Outcome::kIncomplete;
      return false;
    case CopyResult::kWriteFailed:
      ReportWriteFailure(szFnam);
      pdr->outcome = Outcome::kCannotWrite;
      return false;
  }
  if (!hOutfile.Close()) {
    ReportWriteFailure(szFnam);
    pdr->outcome = Outcome::kCannotWrite;
    return false;
  }
  return true;
}

// Where the handler finds its packet, in native absolute form, made once
// at start-up: the extract and the network directory.
std::string g_szExtractPath;
std::string g_szNetDirPath;
int16_t g_netnumUsed = 0;  // the record of NETWORKS.DAT actually read
const platform::StopSignals* g_pStop = nullptr;

// The extract's path and the network directory as a handler is told them:
// native and absolute, so they hold wherever the handler goes.
void SetHandlerPaths() {
  g_szExtractPath = FormNetFile("QUORP.NET").szOpen;
  if (g_szExtractPath.empty() || g_szExtractPath[0] != '/') {
    g_szExtractPath =
        platform::CurrentDirectory().value_or(".") + "/" + g_szExtractPath;
  }
  g_szNetDirPath = g_szExtractPath.substr(0, g_szExtractPath.rfind('/'));
  if (g_szNetDirPath.empty()) {
    g_szNetDirPath = "/";
  }
}

// The handler's context: what it would otherwise have to work out from the
// host's files and the packet itself, as NAME=value entries.
class HandlerContext {
 public:
  HandlerContext(const PacketAt& pkt, const DispatchRec& dr) {
    const net_header_rec& nhr = *pkt.pnhr;
    Set(0, "QUORP_EXTRACT=" + g_szExtractPath);
    Set(1, "QUORP_NETDIR=" + g_szNetDirPath);
    Set(2, "QUORP_NETWORK=" + std::to_string(g_netnumUsed));
    Set(3, std::string("QUORP_RECIPIENT=") + dr.szTo);
    Set(4, "QUORP_FROM=" + std::to_string(nhr.fromuser) + "@" +
               std::to_string(nhr.fromsys));
    Set(5, "QUORP_TO=" + std::to_string(nhr.touser) + "@" +
               std::to_string(nhr.tosys));
    Set(6, "QUORP_OFFSET=" + std::to_string(pkt.lBeginHdr));
  }
  std::span<const char* const> Entries() const { return apszEntry; }

 private:
  static constexpr size_t kCount = 7;
  void Set(size_t i, std::string szEntry) {
    aszEntry[i] = std::move(szEntry);
    apszEntry[i] = aszEntry[i].c_str();
  }
  std::string aszEntry[kCount];
  const char* apszEntry[kCount] = {};
};

// Runs the handler on the extract and waits for it, within the time limit
// when there is one, filling in its status and its time. The extract is
// its standard input, and its arguments are the ones handlers have always
// had.
void RunHandler(const PacketAt& pkt, DispatchRec* pdr) {
  char szTemp[16];
  (void)std::snprintf(szTemp, sizeof szTemp, ".%d", netnum);
  const char* const apszArgs[] = {pdr->szProgname, "QUORP.NET", szTemp};
  const HandlerContext context(pkt, *pdr);
  platform::SpawnOptions opts;
  opts.extra_env = context.Entries();
  opts.stdin_path = g_szExtractPath.c_str();
  opts.timeout_seconds = g_opts.iTimeout;
  opts.stop_signals = g_pStop;
  const platform::SpawnResult sr =
      platform::SpawnHandler(pdr->szProgname, apszArgs, opts);
  pdr->rc = sr.status;
  pdr->lMillis = sr.wall_millis;
  pdr->outcome = pdr->rc == 0 ? Outcome::kHandled : Outcome::kFailed;
  if (sr.timed_out) {
    Report(
        "\nError: %s for \"%s\" ran past the time limit of %d seconds and "
        "was stopped.\n",
        Shown(pdr->szProgname).c_str(), Shown(pdr->szTo).c_str(),
        g_opts.iTimeout);
    pdr->outcome = Outcome::kTimedOut;
  } else if (pdr->rc == -1) {
    Report("Can't invoke %s\n", Shown(pdr->szProgname).c_str());
  }
}

// True when `szFnam` names the file open as `hFile`.
bool NamesOpenFile(std::string_view szFnam, const platform::File& hFile) {
  platform::FileIdentity idOpen;
  platform::FileIdentity idNamed;
  return hFile.Identity(&idOpen) &&
         platform::IdentityOfPath(szFnam, &idNamed) && idOpen == idNamed;
}

// True while the path of LOCAL.NET still names the file being scanned. A
// handler may have renamed a new file into its place or removed it: marks
// written into the old file would be lost with it.
bool StillScanning(const PacketAt& pkt) {
  return NamesOpenFile(FormNetFile("LOCAL.NET").szOpen, pkt.hFile);
}

// The dispatch of one name-addressed packet, as process_msg describes it.
// Returns 1 once the handler has run or its start was attempted.
int Dispatch(const PacketAt& pkt, DispatchRec* pdr) {
  const uint64_t lText =
      static_cast<uint64_t>(pkt.lBeginHdr) + PacketTextOffset(*pkt.pnhr);
  ReadRecipientName(pkt.hFile, lText, pkt.pnhr->length, pdr->szTo);
  // The host may still be writing a packet that reaches past the end: a
  // handler given half of it could mark it processed and lose the rest.
  const int64_t lLength = pkt.hFile.Length();
  if (lLength < 0 || static_cast<uint64_t>(lLength) <
                         static_cast<uint64_t>(pkt.lBeginHdr) + pkt.cbPacket) {
    Report("\nError: message for \"%s\" is incomplete.\n",
           Shown(pdr->szTo).c_str());
    pdr->outcome = Outcome::kIncomplete;
    return 0;
  }
  switch (LookUpHandler(pdr->szTo, pdr->szProgname)) {
    case Lookup::kFound:
      break;
    case Lookup::kNone:
      Report("\nError: program for \"%s\" not found.\n",
             Shown(pdr->szTo).c_str());
      pdr->outcome = Outcome::kNoHandler;
      return 0;
    case Lookup::kTooLong:
      Report("\nError: profile entry for \"%s\" is too long.\n",
             Shown(pdr->szTo).c_str());
      pdr->outcome = Outcome::kNoHandler;
      return 0;
  }
  if (!g_opts.bQuiet) {
    std::printf("\nProcessing message for \"%s\": Invoking %s\n",
                Shown(pdr->szTo).c_str(), Shown(pdr->szProgname).c_str());
  }

  const NetFile nf = FormNetFile("QUORP.NET");
  platform::CheckedFile extract = MakeExtract(nf.szOpen);
  if (extract.check != platform::OpenCheck::kOk) {
    ReportWriteFailure(nf.szHost, extract.check);
    pdr->outcome = Outcome::kCannotWrite;
    return 0;
  }
  const RemoveOnReturn remove(nf.szOpen);
  if (!FinishExtract(pkt, extract.file, nf.szHost, pdr)) {
    return 0;
  }
  RunHandler(pkt, pdr);
  if (!StillScanning(pkt)) {
    char szLocal[kPathSize];
    FormNetPath(szLocal, "LOCAL.NET");
    Report(
        "\nError: %s was replaced or removed while the handler for \"%s\" "
        "ran: message not marked, the scan ends.\n",
        szLocal, Shown(pdr->szTo).c_str());
    pdr->bEndScan = true;
    if (pdr->rc == 0) {
      pdr->outcome = Outcome::kNotMarked;
      return 1;
    }
  }
  if (pdr->rc == 0) {
    pdr->outcome = MarkProcessed(pkt, pdr->szTo);
  } else {
    if (g_opts.bQuiet && pdr->rc != -1 && pdr->outcome != Outcome::kTimedOut) {
      Report("Error: %s for \"%s\" ended with status %d.\n",
             Shown(pdr->szProgname).c_str(), Shown(pdr->szTo).c_str(), pdr->rc);
    }
    AppendNotice(pdr->rc, pdr->szProgname, pdr->szTo);
  }
  return 1;
}

}  // namespace

int process_msg(net_header_rec* pnhr, int64_t lBeginHdr,
                platform::File& hFile) {
  // Called on its own, outside a run, it finds the directory each time.
  FindNetDir();
  SetHandlerPaths();
  const PacketAt pkt{hFile, lBeginHdr, PacketSize(*pnhr), pnhr};
  DispatchRec dr;
  return Dispatch(pkt, &dr);
}

namespace {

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
  }
  return "unknown";
}

// `szText` as a JSON string into `szOut`: quote and backslash escaped,
// control bytes and every byte above 0x7E as \u00XX of the byte's value,
// so any name from the mail gives valid, plain-ASCII JSON.
template <size_t N>
void JsonString(const char* szText, char (&szOut)[N]) {
  static_assert(N >= 3);
  size_t i = 0;
  szOut[i++] = '"';
  for (const char* p = szText; *p != '\0' && i + 7 < N; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      szOut[i++] = '\\';
      szOut[i++] = static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7E) {
      (void)std::snprintf(szOut + i, 7, "\\u%04X", c);
      i += 6;
    } else {
      szOut[i++] = static_cast<char>(c);
    }
  }
  szOut[i++] = '"';
  szOut[i] = '\0';
}

// The delivery log: one JSON object per dispatch, each line appended in
// one write, so several runs can share one log. It never changes what the
// run does: a log that cannot be written is reported once and left alone.
class DeliveryLog {
 public:
  void Open(const char* szPath) {
    if (szPath == nullptr) {
      return;
    }
    szFile = szPath;
    platform::CheckedFile log = platform::OpenChecked(
        szPath, platform::Access::kAppend, platform::Missing::kCreate);
    if (log.check != platform::OpenCheck::kOk) {
      Fail(platform::DescribeCheck(log.check));
      return;
    }
    hLog = std::move(log.file);
  }

  void Write(const DispatchRec& dr, const net_header_rec& nhr,
             int64_t lBeginHdr) {
    if (!hLog.is_open()) {
      return;
    }
    char szTo[6 * sizeof dr.szTo + 3];
    char szProg[6 * sizeof dr.szProgname + 3];
    JsonString(dr.szTo, szTo);
    JsonString(dr.szProgname, szProg);
    char szLine[sizeof szTo + sizeof szProg + 320];
    const int cb = std::snprintf(
        szLine, sizeof szLine,
        "{\"time\":\"%s\",\"network\":%d,\"offset\":%" PRId64
        ",\"from\":\"%u@%u\",\"to\":\"%u@%u\",\"recipient\":%s,"
        "\"handler\":%s,\"status\":%d,\"outcome\":\"%s\",\"millis\":%" PRId64
        "}\n",
        platform::LocalIsoTime().c_str(), netnum, lBeginHdr,
        unsigned{nhr.fromuser}, unsigned{nhr.fromsys}, unsigned{nhr.touser},
        unsigned{nhr.tosys}, szTo, szProg, dr.rc, OutcomeName(dr.outcome),
        dr.lMillis);
    if (cb <= 0 || static_cast<size_t>(cb) >= sizeof szLine ||
        hLog.Write(szLine, static_cast<size_t>(cb)) != cb) {
      Fail(std::strerror(errno));
    }
  }

 private:
  void Fail(const char* szWhy) {
    Report("\nWarning: can't write the log %s: %s; going on without it.\n",
           szFile, szWhy);
    (void)hLog.Close();
  }

  const char* szFile = "";
  platform::File hLog;
};

// Why the scan ended early, if it did: the stop signal's number, or 0.
struct ScanEnd {
  int iSignal = 0;
};

ScanEnd ScanPackets(platform::File& hFile, const char* szFnam,
                    DeliveryLog& log) {
  HeaderReader hr(hFile);
  ProgressLine pl(!g_opts.bQuiet);
  net_header_rec nhr;
  int64_t lBeginHdr = 0;
  ScanEnd end;
  bool bDone = false;
  while (!bDone) {
    // A stop signal ends the run here, between packets, where nothing is
    // half done.
    end.iSignal = platform::StopSignals::Pending();
    if (end.iSignal != 0) {
      break;
    }
    const HeaderReader::Result res = hr.Read(lBeginHdr, &nhr);
    if (res == HeaderReader::Result::kIncomplete) {
      Report("\nIncomplete packet header at offset %" PRId64 " of %s.\n",
             lBeginHdr, szFnam);
    }
    if (res != HeaderReader::Result::kHeader) {
      break;
    }
    pl.Show(nhr);
    const uint64_t lNext = NextHeaderOffset(lBeginHdr, nhr);
    if (nhr.main_type == kMainTypeNameMail) {
      pl.Flush();
      // Dispatch reads and writes LOCAL.NET at given offsets alone, so
      // unlike a caller of process_msg the scan need not place the file.
      const net_header_rec nhrFound = nhr;
      const PacketAt pkt{hFile, lBeginHdr, PacketSize(nhr), &nhr};
      DispatchRec dr;
      (void)Dispatch(pkt, &dr);  // it reports for itself
      log.Write(dr, nhrFound, lBeginHdr);
      bDone = dr.bEndScan;
      // The dispatch moved the file position, and a handler may have
      // written to LOCAL.NET: read afresh from the next header on.
      hr.Drop();
    }
    // No file reaches this far; past it the scan would have to stop anyway.
    bDone = bDone ||
            lNext > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    lBeginHdr = static_cast<int64_t>(lNext);
  }
  pl.Flush();
  if (end.iSignal == 0) {
    end.iSignal = platform::StopSignals::Pending();
  }
  return end;
}

const char kUsage[] =
    "Usage: quorp [OPTION]... [.N]\n"
    "Scans LOCAL.NET of network N and hands each name-addressed message to\n"
    "the handler program that section [quorp] of TELV.INI names for its\n"
    "recipient. Run it in the directory that holds the host's CONFIG.DAT.\n"
    "\n"
    "  .N                 work for network N (default: $TELV_NET, else 0);\n"
    "                     the last such argument wins\n"
    "      --check        show what a run would do, and write nothing\n"
    "  -q, --quiet        print only what went wrong, one line each\n"
    "      --log=FILE     append one JSON line per dispatch to FILE\n"
    "  -t, --timeout=SECONDS\n"
    "                     stop a handler that runs longer than SECONDS\n"
    "  -h, --help         show this text and exit\n"
    "  -V, --version      show the version and exit\n"
    "\n"
    "Exit status: 0 done, 1 LOCAL.NET cannot be used, 2 bad command line,\n"
    "75 another run holds the network, 128+N stopped by signal N.\n";

// Opens LOCAL.NET at `szFnam` for the scan into `pLocal`. Prints why and
// returns false when it cannot be opened or is no file to use.
bool OpenLocalNet(const char* szFnam, platform::CheckedFile* pLocal) {
  *pLocal = platform::OpenChecked(szFnam, platform::Access::kReadWrite,
                                  platform::Missing::kFail);
  if (pLocal->check == platform::OpenCheck::kOk) {
    return true;
  }
  if (pLocal->check == platform::OpenCheck::kFailed) {
    std::printf("Unable to open %s.\n", szFnam);
  } else {
    std::printf("Unable to open %s: %s.\n", szFnam,
                platform::DescribeCheck(pLocal->check));
  }
  (void)std::fflush(stdout);
  return false;
}

enum class Parse { kRun, kDone, kBad };

// A day: far beyond any handler's honest need, and far within an int.
constexpr int kMaxTimeout = 86400;

// `szValue` as whole seconds from 1 to kMaxTimeout, digits only.
bool ParseSeconds(const char* szValue, int* piSeconds) {
  if (szValue == nullptr || *szValue == '\0') {
    return false;
  }
  int iValue = 0;
  for (const char* p = szValue; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') {
      return false;
    }
    iValue = iValue * 10 + (*p - '0');
    if (iValue > kMaxTimeout) {
      return false;
    }
  }
  if (iValue == 0) {
    return false;
  }
  *piSeconds = iValue;
  return true;
}

// Reads the options of `av` into `pOpts`, and the arguments that are no
// options (the .N ones among them) into `apszRest`, av[0] first and a null
// at the end. Answers --help and --version itself, without touching any
// file.
Parse ParseOptions(const char* const* av, QuorpOptions* pOpts,
                   std::vector<const char*>* papszRest) {
  papszRest->clear();
  papszRest->push_back(av != nullptr && av[0] != nullptr ? av[0] : "quorp");
  if (av == nullptr || av[0] == nullptr) {
    papszRest->push_back(nullptr);
    return Parse::kRun;
  }
  bool bOptionsEnd = false;
  for (const char* const* ppsz = av + 1; *ppsz != nullptr; ++ppsz) {
    const std::string_view sv = *ppsz;
    if (bOptionsEnd || sv.empty() || sv[0] != '-') {
      papszRest->push_back(*ppsz);
    } else if (sv == "--") {
      bOptionsEnd = true;
    } else if (sv == "-h" || sv == "--help") {
      (void)std::fputs(kUsage, stdout);
      return Parse::kDone;
    } else if (sv == "-V" || sv == "--version") {
      std::printf("%s\n", longversion());
      return Parse::kDone;
    } else if (sv == "-q" || sv == "--quiet") {
      pOpts->bQuiet = true;
    } else if (sv == "--check") {
      pOpts->bCheck = true;
    } else if (sv.starts_with("--log=") && sv.size() > 6) {
      pOpts->szLog = *ppsz + 6;
    } else if (sv == "-t" || sv == "--timeout" ||
               sv.starts_with("--timeout=") || sv.starts_with("-t")) {
      const char* szValue = nullptr;
      if (sv == "-t" || sv == "--timeout") {
        szValue = ppsz[1];
        if (szValue != nullptr) {
          ++ppsz;
        }
      } else {
        szValue = *ppsz + (sv[1] == 't' ? 2 : 10);
      }
      if (!ParseSeconds(szValue, &pOpts->iTimeout)) {
        (void)std::fprintf(stderr,
                           "quorp: the time limit must be a whole number of "
                           "seconds from 1 to %d, not '%s'\n"
                           "Try 'quorp --help' for more information.\n",
                           kMaxTimeout, szValue == nullptr ? "" : szValue);
        return Parse::kBad;
      }
    } else {
      (void)std::fprintf(stderr,
                         "quorp: unknown option '%s'\n"
                         "Try 'quorp --help' for more information.\n",
                         *ppsz);
      return Parse::kBad;
    }
  }
  papszRest->push_back(nullptr);
  return Parse::kRun;
}

void PrintBanner() {
  // 0xCD is the double line of the host's code page, written as it is.
  std::printf("\xCD\xCD%s - name-addressed mail dispatcher\xCD\xCD\n",
              longversion());
}

}  // namespace

int RunQuorp(const char* const* av) {
  g_opts = QuorpOptions();
  std::vector<const char*> apszArgs;
  switch (ParseOptions(av, &g_opts, &apszArgs)) {
    case Parse::kRun:
      break;
    case Parse::kDone:
      (void)std::fflush(stdout);
      return 0;
    case Parse::kBad:
      return 2;
  }
  if (g_opts.bCheck) {
    return RunCheck(apszArgs.data());
  }
  g_bTerminal = platform::StdoutIsTerminal();
  // From here on a stop signal ends the run at the next packet boundary.
  const platform::StopSignals stop({SIGHUP, SIGINT, SIGTERM});
  if (!g_opts.bQuiet) {
    PrintBanner();
  }
  (void)wini.Open("quorp");  // TELVini reports what it creates or adds
  wini.Close();
  netnum = GetDefNetNum(apszArgs.data());
  // No record: Net stays zero.
  (void)GetNetRecUsed(&Net, netnum, &g_netnumUsed);
  char szFnam[kPathSize];
  FormNetPath(szFnam, "LOCAL.NET");
  platform::CheckedFile local;
  if (!OpenLocalNet(szFnam, &local)) {
    return 1;
  }
  platform::File& hFile = local.file;
  // One run at a time per network: the lock covers everything the run
  // writes in the network directory, whatever file stands at each name.
  platform::DirectoryLock lock;
  const platform::LockResult lr = lock.TryLock(NetLockDirectory(szFnam));
  if (lr != platform::LockResult::kLocked) {
    if (lr == platform::LockResult::kBusy) {
      std::printf("%s is being processed by another run.\n", szFnam);
    } else {
      std::printf("Unable to lock the directory of %s: %s.\n", szFnam,
                  std::strerror(errno));
    }
    (void)std::fflush(stdout);
    return lr == platform::LockResult::kBusy ? kExitTempFail : 1;
  }
  // A LOCAL.NET put in place between its open and the lock is the one to
  // scan: under the lock no other run can replace it again.
  for (int iTry = 0; iTry < 3 && !NamesOpenFile(szFnam, hFile); ++iTry) {
    if (!OpenLocalNet(szFnam, &local)) {
      return 1;
    }
  }
  FindNetDir();
  SetHandlerPaths();
  g_pStop = &stop;
  const int iMode = hFile.PermissionBits();
  g_iExtractMode = iMode < 0 ? 0600u : static_cast<unsigned>(iMode) & 0666u;
  if (!g_opts.bQuiet) {
    std::printf("Processing file %s for %.*s...\n", szFnam,
                FieldLength(Net.name), Net.name);
  }
  DeliveryLog log;
  log.Open(g_opts.szLog);
  const ScanEnd end = ScanPackets(hFile, szFnam, log);
  g_pStop = nullptr;
  (void)std::fflush(stdout);
  return end.iSignal != 0 ? 128 + end.iSignal : 0;
}
