// QUORP: start-up, the scan of LOCAL.NET and the dispatch of name-addressed
// mail. All console output is the program's own text on stdout, byte for byte.
#include "dispatcher/QUORP.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "netdir/NETDIR.h"
#include "platform/console.h"

TELVini wini;
net_networks_rec Net;
int16_t netnum;

namespace {

constexpr size_t kHeaderSize = sizeof(net_header_rec);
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
  std::printf("\xCD\xCD %s - name-addressed mail dispatcher \xCD\xCD\n",
              longversion());
}

// Text fields of host records need not hold a NUL: bound them by the field.
template <size_t N>
int FieldLength(const char (&szField)[N]) {
  return static_cast<int>(strnlen(szField, N));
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
  return static_cast<uint64_t>(lBeginHdr) + kHeaderSize +
         2 * uint64_t{nhr.list_len} + uint64_t{nhr.length};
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
    if (hFile.Seek(lOffset, platform::Whence::kStart) != lOffset) {
      return Result::kEnd;
    }
    const int64_t cbRead = hFile.Read(abBuf, cbWant);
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
  const size_t cbMax = std::min<size_t>(cbText, 60);
  for (size_t i = 0; i < cbMax; ++i) {
    if (pText[i] <= 13) {
      return i;
    }
  }
  return cbMax;
}

int process_msg(net_header_rec* pnhr, int64_t lBeginHdr,
                platform::File& hFile) {
  // Until the dispatch is built, name-addressed mail is listed like any
  // other packet and stays pending.
  (void)pnhr;
  (void)lBeginHdr;
  (void)hFile;
  return 0;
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
