// The scan's baseline: walks the packet headers of a LOCAL.NET as cheaply as
// we know how and prints the same progress line per packet as quorp. Two
// walks: a read-only mapping, of which only the header bytes are touched
// (cheapest for small packets), or one 24-byte read per header (cheapest
// when packets are far apart, as no page of the text is touched).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "include/host_records.h"

namespace {

// Header fields are shown as signed 16-bit numbers, as quorp shows them.
int Signed(uint16_t field) { return static_cast<int16_t>(field); }

void PrintProgress(const net_header_rec& header) {
  std::printf("\r%5d@%d -> %5d@%5d type %5d/%d \r", Signed(header.fromuser),
              Signed(header.fromsys), Signed(header.touser),
              Signed(header.tosys), Signed(header.main_type),
              Signed(header.minor_type));
}

// Shows each whole header of the `size` bytes at `bytes`.
void WalkMapping(const char* bytes, uint64_t size) {
  uint64_t offset = 0;
  while (offset < size && size - offset >= sizeof(net_header_rec)) {
    net_header_rec header;
    std::memcpy(&header, bytes + offset, sizeof header);
    PrintProgress(header);
    offset += sizeof header + 2 * uint64_t{header.list_len} + header.length;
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

void WalkByReads(int fd) {
  uint64_t offset = 0;
  net_header_rec header;
  while (pread(fd, &header, sizeof header, static_cast<off_t>(offset)) ==
         static_cast<ssize_t>(sizeof header)) {
    PrintProgress(header);
    offset += sizeof header + 2 * uint64_t{header.list_len} + header.length;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool by_reads = argc == 3 && std::strcmp(argv[1], "--pread") == 0;
  if (argc != 2 && !by_reads) {
    (void)std::fprintf(stderr,
                       "usage: bench_scan_baseline [--pread] LOCAL.NET\n");
    return 2;
  }
  const char* path = argv[argc - 1];
  const int fd = open(path, O_RDONLY);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  static char out[1 << 20];
  (void)std::setvbuf(stdout, out, _IOFBF, sizeof out);
  if (by_reads) {
    WalkByReads(fd);
  } else if (!WalkByMapping(fd, path)) {
    return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
