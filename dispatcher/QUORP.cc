// QUORP: start-up, the scan of LOCAL.NET and the dispatch of name-addressed
// mail. All console output is the program's own text on stdout, byte for byte.
#include "dispatcher/QUORP.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "include/text.h"
#include "netdir/NETDIR.h"
#include "platform/console.h"
#include "platform/spawn.h"

TELVini wini;
net_networks_rec Net;
int16_t netnum;

namespace {

// A path in the network directory: the whole dir field, the longest file
// name appended to it (PQRPTMP.NET) and a NUL.
constexpr size_t kPathSize = sizeof(Net.dir) + 11 + 1;
// How often the progress line reaches a terminal during the scan.
constexpr int64_t kFlushMillis = 100;

const char kUsage[] =
    "Usage: quorp [.N]\n"
    "Scans LOCAL.NET of network N and hands each name-addressed message to\n"
    "the handler program that section [quorp] of TELV.INI names for its\n"
    "recipient. Run it in the directory that holds the host's CONFIG.DAT.\n"
    "\n"
    "  .N         work for network N (default: $TELV_NET, else 0); the last\n"
    "             such argument wins\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and exit\n";

// Answers --help and --version, given as the only argument, without
// touching any file. Returns false when the run is a normal one.
bool AnswerInfoArgument(const char* const* av) {
  if (av == nullptr || av[0] == nullptr || av[1] == nullptr ||
      av[2] != nullptr) {
    return false;
  }
  if (std::strcmp(av[1], "--help") == 0) {
    (void)std::fputs(kUsage, stdout);
  } else if (std::strcmp(av[1], "--version") == 0) {
    std::printf("%s\n", longversion());
  } else {
    return false;
  }
  (void)std::fflush(stdout);
  return true;
}

void PrintBanner() {
  // 0xCD is the double line of the host's code page, written as it is.
  std::printf("\xCD\xCD%s - name-addressed mail dispatcher\xCD\xCD\n",
              longversion());
}

// Text fields of host records need not hold a NUL: bound them by the field.
template <size_t N>
int FieldLength(const char (&szField)[N]) {
  return static_cast<int>(FieldText(szField).size());
}

// `szFile` appended directly to the network directory, as the host does.
void FormNetPath(char (&szPath)[kPathSize], const char* szFile) {
  (void)std::snprintf(szPath, sizeof szPath, "%.*s%s", FieldLength(Net.dir),
                      Net.dir, szFile);
}

// The progress line: one per packet, overwriting the last. A terminal gets
// it at most every kFlushMillis, anything else when the buffer fills.
class ProgressLine {
 public:
  ProgressLine() : bTerminal(platform::StdoutIsTerminal()) {}

  void Show(const net_header_rec& nhr) {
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
  bool bTerminal;
  int64_t lLastFlush = 0;
};

// Offset of the header behind the packet whose header is `nhr` at
// `lBeginHdr`. The sizes come from the file: added in 64 bits, so nothing
// wraps and the result always lies beyond lBeginHdr.
uint64_t NextHeaderOffset(int64_t lBeginHdr, const net_header_rec& nhr) {
  return static_cast<uint64_t>(lBeginHdr) + PacketSize(nhr);
}

void ScanPackets(platform::File& hFile, const char* szFnam) {
  HeaderReader hr(hFile);
  ProgressLine pl;
  net_header_rec nhr;
  int64_t lBeginHdr = 0;
  bool bDone = false;
  while (!bDone) {
    const HeaderReader::Result res = hr.Read(lBeginHdr, &nhr);
    if (res == HeaderReader::Result::kIncomplete) {
      std::printf("\nIncomplete packet header at offset %" PRId64 " of %s.\n",
                  lBeginHdr, szFnam);
    }
    if (res != HeaderReader::Result::kHeader) {
      break;
    }
    pl.Show(nhr);
    const uint64_t lNext = NextHeaderOffset(lBeginHdr, nhr);
    if (nhr.main_type == kMainTypeNameMail) {
      pl.Flush();
      hFile.Seek(lBeginHdr + static_cast<int64_t>(kHeaderSize),
                 platform::Whence::kStart);
      (void)process_msg(&nhr, lBeginHdr, hFile);  // it reports for itself
      // The dispatch moved the file position, and a handler may have
      // written to LOCAL.NET: read afresh from the next header on.
      hr.Drop();
    }
    // No file reaches this far; past it the scan would have to stop anyway.
    bDone = lNext > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    lBeginHdr = static_cast<int64_t>(lNext);
  }
  pl.Flush();
}

}  // namespace

const char* longversion() { return "QUORP 1.0"; }

HeaderReader::Result HeaderReader::Read(int64_t lOffset, net_header_rec* pnhr) {
  const bool bInBuffer =
      cbBuf > 0 && lOffset >= lBufStart &&
      static_cast<uint64_t>(lOffset - lBufStart) + kHeaderSize <= cbBuf;
  if (!bInBuffer) {
    const size_t cbWant = iServed == 1 ? kSmallRead : sizeof abBuf;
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

constexpr size_t kCopyBufSize = 65536;
constexpr size_t kNoticeMax = 77;  // characters of a notice text

void ReportWriteFailure(const char* szFnam) {
  std::printf("ERROR: Can't write to %s.\n", szFnam);
}

// Removes the extract file however the dispatch ends, once it was made.
class RemoveOnReturn {
 public:
  explicit RemoveOnReturn(const char* szFile) : szPath(szFile) {}
  RemoveOnReturn(const RemoveOnReturn&) = delete;
  RemoveOnReturn& operator=(const RemoveOnReturn&) = delete;
  // A failed removal goes unreported: the next dispatch empties the file.
  ~RemoveOnReturn() { (void)platform::RemoveFile(szPath); }

 private:
  const char* szPath;
};

// The recipient name from the start of the packet's text at `lText`: at
// most kNameMax bytes, and never beyond the text's `cbText` bytes, so no
// byte of the next packet becomes part of it.
void ReadRecipientName(platform::File& hFile, uint64_t lText, uint32_t cbText,
                       char (&szTo)[kNameMax + 1]) {
  unsigned char abText[kNameMax];
  size_t cbRead = 0;
  const int64_t lPos = static_cast<int64_t>(lText);
  if (hFile.Seek(lPos, platform::Whence::kStart) == lPos) {
    const int64_t cb = hFile.Read(abText, std::min<size_t>(cbText, kNameMax));
    cbRead = cb > 0 ? static_cast<size_t>(cb) : 0;
  }
  const size_t cbName = CutRecipientName(abText, cbRead);
  std::memcpy(szTo, abText, cbName);
  szTo[cbName] = '\0';
}

// The handler that section quorp names for `szTo`, or the empty text. The
// profile is read anew for every packet, so an edit counts from the next.
template <size_t N>
void LookUpHandler(const char* szTo, char (&szProgname)[N]) {
  szProgname[0] = '\0';
  // Without the section there is no handler: a lookup would search the
  // lines ahead of the profile's first section instead.
  if (wini.Open("quorp") == 1) {
    (void)CopyText(szProgname, wini.Get(szTo));
  }
  wini.Close();
}

enum class CopyResult { kCopied, kCutShort, kWriteFailed };

// Copies the packet at `lBeginHdr`, `cbPacket` bytes, from LOCAL.NET into
// `hOutfile` through a fixed buffer, so memory does not grow with the
// packet. The header read on the way lands in `pnhr`.
CopyResult CopyPacket(platform::File& hFile, int64_t lBeginHdr,
                      uint64_t cbPacket, net_header_rec* pnhr,
                      platform::File& hOutfile) {
  if (hFile.Seek(lBeginHdr, platform::Whence::kStart) != lBeginHdr) {
    return CopyResult::kCutShort;
  }
  // The packet goes over as one byte range, header included, in whole
  // buffers: every write then starts on a buffer boundary of the extract,
  // which the kernel handles at about half the cost of a shifted one.
  unsigned char abBuf[kCopyBufSize];
  static_assert(sizeof abBuf >= kHeaderSize);
  bool bFirst = true;
  for (uint64_t cbLeft = cbPacket; cbLeft > 0;) {
    const size_t cbChunk =
        static_cast<size_t>(std::min<uint64_t>(cbLeft, sizeof abBuf));
    if (hFile.Read(abBuf, cbChunk) != static_cast<int64_t>(cbChunk)) {
      return CopyResult::kCutShort;
    }
    if (bFirst) {
      std::memcpy(pnhr, abBuf, kHeaderSize);  // cbPacket >= kHeaderSize
      bFirst = false;
    }
    if (hOutfile.Write(abBuf, cbChunk) != static_cast<int64_t>(cbChunk)) {
      return CopyResult::kWriteFailed;
    }
    cbLeft -= cbChunk;
  }
  return CopyResult::kCopied;
}

// Appends to PQRPTMP.NET an SSM packet that tells user 1 of this system
// that the handler `szProgname` for `szTo` ended with status `rc`.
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
  const size_t cbPacket = kHeaderSize + cbText;

  char szFnam[kPathSize];
  FormNetPath(szFnam, "PQRPTMP.NET");
  platform::File hOutfile = platform::OpenFile(
      szFnam, platform::Access::kReadWrite, platform::Create::kYes);
  const int64_t lOldEnd =
      hOutfile.is_open() ? hOutfile.Seek(0, platform::Whence::kEnd) : -1;
  if (lOldEnd < 0) {
    ReportWriteFailure(szFnam);
    return;
  }
  if (hOutfile.Write(abPacket, cbPacket) != static_cast<int64_t>(cbPacket)) {
    // Half a packet at the end would throw every later notice out of step
    // for the host: take it back.
    (void)hOutfile.Truncate(lOldEnd);
    ReportWriteFailure(szFnam);
    return;
  }
  if (!hOutfile.Close()) {
    ReportWriteFailure(szFnam);
  }
}

// The processed mark: the header written back at `lBeginHdr` with
// main_type 65535, the other 22 bytes as they were. The handler may have
// rewritten LOCAL.NET meanwhile; the mark goes only onto the very header
// that was handed out, never into bytes that now belong to something else.
void MarkProcessed(net_header_rec* pnhr, int64_t lBeginHdr,
                   platform::File& hFile, const char* szTo) {
  char szFnam[kPathSize];
  FormNetPath(szFnam, "LOCAL.NET");
  net_header_rec nhrMarked = *pnhr;
  nhrMarked.main_type = kMainTypeProcessed;
  net_header_rec nhrNow;
  const bool bRead =
      hFile.Seek(lBeginHdr, platform::Whence::kStart) == lBeginHdr &&
      hFile.Read(&nhrNow, kHeaderSize) == static_cast<int64_t>(kHeaderSize);
  if (bRead && std::memcmp(&nhrNow, &nhrMarked, kHeaderSize) == 0) {
    *pnhr = nhrMarked;  // the handler set the mark itself
    return;
  }
  if (!bRead || std::memcmp(&nhrNow, pnhr, kHeaderSize) != 0) {
    std::printf(
        "\nError: %s changed while the handler ran: message for \"%s\" "
        "not marked.\n",
        szFnam, szTo);
    return;
  }
  *pnhr = nhrMarked;
  if (hFile.Seek(lBeginHdr, platform::Whence::kStart) != lBeginHdr ||
      hFile.Write(pnhr, kHeaderSize) != static_cast<int64_t>(kHeaderSize)) {
    ReportWriteFailure(szFnam);
  }
}

// Fills the extract file `hOutfile` (at `szFnam`) with the packet and
// closes it. Prints and returns false when the extract is not whole, so no
// handler ever runs on half a message.
bool FinishExtract(platform::File& hFile, int64_t lBeginHdr, uint64_t cbPacket,
                   net_header_rec* pnhr, platform::File& hOutfile,
                   const char* szFnam, const char* szTo) {
  switch (CopyPacket(hFile, lBeginHdr, cbPacket, pnhr, hOutfile)) {
    case CopyResult::kCopied:
      break;
    case CopyResult::kCutShort:
      // LOCAL.NET shrank or failed under us since the packet was measured.
      std::printf("\nError: message for \"%s\" is incomplete.\n", szTo);
      return false;
    case CopyResult::kWriteFailed:
      ReportWriteFailure(szFnam);
      return false;
  }
  if (!hOutfile.Close()) {
    ReportWriteFailure(szFnam);
    return false;
  }
  return true;
}

// Runs the handler `szProgname` on the extract and waits for it. Returns
// its status: 0 handled, -1 not started, anything else not handled.
int RunHandler(const char* szProgname) {
  char szTemp[16];
  (void)std::snprintf(szTemp, sizeof szTemp, ".%d", netnum);
  const char* const apszArgs[] = {szProgname, "QUORP.NET", szTemp};
  const int rc = platform::SpawnAndWait(szProgname, apszArgs);
  if (rc == -1) {
    std::printf("Can't invoke %s\n", szProgname);
  }
  return rc;
}

}  // namespace

int process_msg(net_header_rec* pnhr, int64_t lBeginHdr,
                platform::File& hFile) {
  // Sizes from the file, at full width: the packet ends at most about
  // 4 GiB behind its header.
  const uint64_t lText =
      static_cast<uint64_t>(lBeginHdr) + PacketTextOffset(*pnhr);
  const uint64_t lEnd = static_cast<uint64_t>(lBeginHdr) + PacketSize(*pnhr);
  char szTo[kNameMax + 1];
  ReadRecipientName(hFile, lText, pnhr->length, szTo);
  // The host may still be writing a packet that reaches past the end: a
  // handler given half of it could mark it processed and lose the rest.
  const int64_t lLength = hFile.Length();
  if (lLength < 0 || static_cast<uint64_t>(lLength) < lEnd) {
    std::printf("\nError: message for \"%s\" is incomplete.\n", szTo);
    return 0;
  }
  char szProgname[sizeof wini.szReturnbuf];
  LookUpHandler(szTo, szProgname);
  if (szProgname[0] == '\0') {
    std::printf("\nError: program for \"%s\" not found.\n", szTo);
    return 0;
  }
  std::printf("\nProcessing message for \"%s\": Invoking %s\n", szTo,
              szProgname);

  char szFnam[kPathSize];
  FormNetPath(szFnam, "QUORP.NET");
  // The extract is made anew, so no stale tail follows the packet, and
  // whatever stands at its name (a link into another file, say) is taken
  // away rather than written through.
  (void)platform::RemoveFile(szFnam);
  platform::File hOutfile = platform::OpenFile(
      szFnam, platform::Access::kWriteOnly, platform::Create::kNew);
  if (!hOutfile.is_open()) {
    ReportWriteFailure(szFnam);
    return 0;
  }
  const RemoveOnReturn extract(szFnam);
  if (!FinishExtract(hFile, lBeginHdr, lEnd - static_cast<uint64_t>(lBeginHdr),
                     pnhr, hOutfile, szFnam, szTo)) {
    return 0;
  }
  const int rc = RunHandler(szProgname);
  if (rc == 0) {
    MarkProcessed(pnhr, lBeginHdr, hFile, szTo);
  } else {
    AppendNotice(rc, szProgname, szTo);
  }
  return 1;
}

int RunQuorp(const char* const* av) {
  if (AnswerInfoArgument(av)) {
    return 0;
  }
  PrintBanner();
  (void)wini.Open("quorp");  // TELVini reports what it creates or adds
  wini.Close();
  netnum = GetDefNetNum(av);
  (void)GetNetRec(&Net, netnum);  // no record: Net stays zero
  char szFnam[kPathSize];
  FormNetPath(szFnam, "LOCAL.NET");
  platform::File hFile = platform::OpenFile(
      szFnam, platform::Access::kReadWrite, platform::Create::kNo);
  if (!hFile.is_open()) {
    std::printf("Unable to open %s.\n", szFnam);
    (void)std::fflush(stdout);
    return 1;
  }
  std::printf("Processing file %s for %.*s...\n", szFnam, FieldLength(Net.name),
              Net.name);
  ScanPackets(hFile, szFnam);
  return 0;
}
