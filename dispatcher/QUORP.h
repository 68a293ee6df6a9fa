// QUORP: the packet dispatcher. Scans a network's LOCAL.NET, hands each
// packet of name-addressed mail to the handler program that TELV.INI names
// for its recipient, and records the outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "include/host_records.h"
#include "include/text.h"
#include "platform/file.h"
#include "profile/TELVINI.h"

// The program's globals: zero at start, written once during start-up.
extern TELVini wini;          // the one profile object
extern net_networks_rec Net;  // the selected network's record
extern int16_t netnum;        // the selected network number

// A path in the network directory: the whole dir field, the longest file
// name appended to it (PQRPTMP.NET) and a NUL.
inline constexpr size_t kPathSize = sizeof(Net.dir) + 11 + 1;

// Another run holds the network: try again later, as mail programs say.
inline constexpr int kExitTempFail = 75;

// `szFile` appended directly to the network directory, as the host does.
inline void FormNetPath(char (&szPath)[kPathSize], const char* szFile) {
  const std::string_view svDir = FieldText(Net.dir);
  (void)std::snprintf(szPath, sizeof szPath, "%.*s%s",
                      static_cast<int>(svDir.size()), svDir.data(), szFile);
}

// The directory whose lock stands for one run of the network, from the
// path `svLocal` of its LOCAL.NET: the directory text need not end in a
// separator, and then the files lie beside it. Empty: the current one.
inline std::string_view NetLockDirectory(std::string_view svLocal) {
  const size_t iSlash = svLocal.find_last_of("\\/");
  return iSlash == std::string_view::npos ? std::string_view()
                                          : svLocal.substr(0, iSlash + 1);
}

// "QUORP 1.0". Static; not to be freed.
const char* longversion();

// The whole run of the program for the argument vector `av` (av[0] the
// program's name, ended by a null entry): banner, profile section, network
// selection, scan of LOCAL.NET with dispatch of name-addressed mail.
// Returns the exit status: 1 when LOCAL.NET cannot be opened, else 0.
int RunQuorp(const char* const* av);

// Bytes of text a recipient name may take.
inline constexpr size_t kNameMax = 60;

// Length of the recipient name at the start of `pText`, a name-addressed
// packet's text of which `cbText` bytes are at hand: it ends at the first
// byte of value 0 to 13, and takes at most 60 bytes.
size_t CutRecipientName(const unsigned char* pText, size_t cbText);

// Reads the packet headers of LOCAL.NET through a buffer of its own, so a
// file of many small packets costs a few system calls per buffer rather than
// two per packet. A header that does not lie whole in the buffer is read
// afresh from its own offset; the bytes in between are never read.
class HeaderReader {
 public:
  enum class Result {
    kHeader,      // a whole header was read
    kEnd,         // no byte at that offset, or the read failed
    kIncomplete,  // only 1 to 23 bytes remain there
  };
  static constexpr size_t kBufferSize = 65536;
  // Behind a packet larger than this the next packet is likely large too:
  // only its header is read, as a whole buffer would mostly hold text that
  // the scan passes over. Below it a buffer serves eight headers or more,
  // which pays for copying it.
  static constexpr uint64_t kLargePacket = 8192;
  // Read size after a buffer that served only one header (it was dropped
  // for a dispatch, or held one header behind a large packet): enough for
  // a few small packets, far less than a buffer of mail to be copied.
  static constexpr size_t kSmallRead = 4096;

  explicit HeaderReader(platform::File& hPacketFile) : hFile(hPacketFile) {}
  HeaderReader(const HeaderReader&) = delete;
  HeaderReader& operator=(const HeaderReader&) = delete;

  // Reads the 24-byte header at `lOffset` into `pnhr` (left alone unless
  // the result is kHeader). Leaves the file position alone.
  Result Read(int64_t lOffset, net_header_rec* pnhr);
  // Forgets the buffered bytes, for when the file or its position may have
  // changed behind the reader's back (after a dispatch).
  void Drop() { cbBuf = 0; }

 private:
  platform::File& hFile;
  int64_t lBufStart = 0;     // file offset of abBuf[0]
  size_t cbBuf = 0;          // bytes of abBuf that hold the file
  int64_t lLastHeader = -1;  // offset of the header read last, or -1
  int iServed = 0;           // headers taken from the current buffer
  unsigned char abBuf[kBufferSize];
};

// Dispatches the name-addressed packet whose header `pnhr` was read at
// `lBeginHdr` of `hFile` (LOCAL.NET, positioned just behind the header):
// runs its handler, then marks the packet processed or appends a notice to
// PQRPTMP.NET. Prints its own messages. Returns 1 once the handler has run
// or its start was attempted, 0 when the dispatch ended before. Leaves the
// position of `hFile` anywhere, and list_len and length as they were.
int process_msg(net_header_rec* pnhr, int64_t lBeginHdr, platform::File& hFile);
