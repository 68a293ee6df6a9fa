// The scan's baseline: walks the packet headers of a LOCAL.NET as cheaply as
// we know how and prints the same progress line per packet as quorp, each
// formatted by hand into a large buffer (printf alone would cost nearly
// twice the walk). Three walks: reads through a 256 KiB buffer, one page
// only behind a large packet (the default: cheapest here for small and
// large packets alike); one 24-byte read per header (--pread); a read-only
// mapping, of which only the header bytes are touched (--mmap).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "include/host_records.h"

namespace {

constexpr size_t kOutSize = size_t{1} << 20;
char g_out[kOutSize];
size_t g_out_used = 0;

constexpr char kDigitPairs[] =
    "0001020304050607080910111213141516171819"
    "2021222324252627282930313233343536373839"
    "4041424344454647484950515253545556575859"
    "6061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// `field` as a signed 16-bit number, right-aligned in `width` columns at
// least, as printf's %*d gives it, at `out`. Returns its length.
size_t PutField(char* out, uint16_t field, size_t width) {
  const int value = static_cast<int16_t>(field);
  unsigned left = static_cast<unsigned>(value < 0 ? -value : value);
  char digits[8];
  char* start = digits + sizeof digits;
  while (left >= 100) {
    start -= 2;
    std::memcpy(start, kDigitPairs + 2 * (left % 100), 2);
    left /= 100;
  }
  if (left >= 10) {
    start -= 2;
    std::memcpy(start, kDigitPairs + 2 * left, 2);
  } else {
    *--start = static_cast<char>('0' + left);
  }
  if (value < 0) {
    *--start = '-';
  }
  const auto length = static_cast<size_t>(digits + sizeof digits - start);
  const size_t pad = width > length ? width - length : 0;
  std::memset(out, ' ', pad);
  std::memcpy(out + pad, start, length);
  return pad + length;
}

bool FlushOut() {
  const bool written = std::fwrite(g_out, 1, g_out_used, stdout) == g_out_used;
  g_out_used = 0;
  return written;
}

// "\r%5d@%d -> %5d@%5d type %5d/%d \r": at most 52 bytes.
void PrintProgress(const net_header_rec& header) {
  if (kOutSize - g_out_used < 64) {
    (void)FlushOut();
  }
  char* const line = g_out + g_out_used;
  size_t n = 0;
  line[n++] = '\r';
  n += PutField(line + n, header.fromuser, 5);
  line[n++] = '@';
  n += PutField(line + n, header.fromsys, 0);
  std::memcpy(line + n, " -> ", 4);
  n += 4;
  n += PutField(line + n, header.touser, 5);
  line[n++] = '@';
  n += PutField(line + n, header.tosys, 5);
  std::memcpy(line + n, " type ", 6);
  n += 6;
  n += PutField(line + n, header.main_type, 5);
  line[n++] = '/';
  n += PutField(line + n, header.minor_type, 0);
  line[n++] = ' ';
  line[n++] = '\r';
  g_out_used += n;
}

uint64_t PacketBytes(const net_header_rec& header) {
  return sizeof header + 2 * uint64_t{header.list_len} + header.length;
}

// Shows each whole header of the `size` bytes at `bytes`.
void WalkMapping(const char* bytes, uint64_t size) {
  uint64_t offset = 0;
  while (offset < size && size - offset >= sizeof(net_header_rec)) {
    net_header_rec header;
    std::memcpy(&header, bytes + offset, sizeof header);
    PrintProgress(header);
    offset += PacketBytes(header);
  }
}

bool WalkByMapping(int fd, const char* path) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    std::perror(path);
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size == 0) {
    return true;
  }
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    std::perror(path);
    return false;
  }
  WalkMapping(static_cast<const char*>(map), size);
  return true;
}

void WalkByHeaderReads(int fd) {
  uint64_t offset = 0;
  net_header_rec header;
  while (pread(fd, &header, sizeof header, static_cast<off_t>(offset)) ==
         static_cast<ssize_t>(sizeof header)) {
    PrintProgress(header);
    offset += PacketBytes(header);
  }
}

// A header beyond the buffer is read afresh at its own offset, so the text
// of a large packet is never read; behind one, the read is one page.
bool WalkByBuffer(int fd, const char* path) {
  constexpr size_t kBuffer = size_t{256} << 10;
  static unsigned char buffer[kBuffer];
  uint64_t start = 0;
  size_t filled = 0;
  uint64_t offset = 0;
  size_t wanted = kBuffer;
  for (;;) {
    if (offset < start || offset - start + sizeof(net_header_rec) > filled) {
      start = offset;
      ssize_t got;
      do {
        got = pread(fd, buffer, wanted, static_cast<off_t>(offset));
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        std::perror(path);
        return false;
      }
      filled = static_cast<size_t>(got);
      if (filled < sizeof(net_header_rec)) {
        return true;  // the end, or a header cut short
      }
    }
    net_header_rec header;
    std::memcpy(&header, buffer + (offset - start), sizeof header);
    PrintProgress(header);
    const uint64_t bytes = PacketBytes(header);
    offset += bytes;
    wanted = bytes > kBuffer ? 4096 : kBuffer;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* walk = argc == 3 ? argv[1] : "";
  const bool by_headers = std::strcmp(walk, "--pread") == 0;
  const bool by_mapping = std::strcmp(walk, "--mmap") == 0;
  if (argc < 2 || argc > 3 || (argc == 3 && !by_headers && !by_mapping)) {
    (void)std::fprintf(stderr,
                       "usage: bench_scan_baseline [--pread|--mmap] "
                       "LOCAL.NET\n");
    return 2;
  }
  const char* path = argv[argc - 1];
  const int fd = open(path, O_RDONLY);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  static char stdio_buffer[1 << 16];
  (void)std::setvbuf(stdout, stdio_buffer, _IOFBF, sizeof stdio_buffer);
  bool walked = true;
  if (by_headers) {
    WalkByHeaderReads(fd);
  } else if (by_mapping) {
    walked = WalkByMapping(fd, path);
  } else {
    walked = WalkByBuffer(fd, path);
  }
  return walked && FlushOut() && std::fflush(stdout) == 0 ? 0 : 1;
}
