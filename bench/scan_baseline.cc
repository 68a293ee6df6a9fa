// The scan's baseline: walks the packet headers of a LOCAL.NET as cheaply as
// we know how (one read-only mapping, touching only the header bytes) and
// prints the same progress line per packet as quorp.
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_scan_baseline LOCAL.NET\n");
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size == 0) {
    return 0;
  }
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    std::perror(argv[1]);
    return 1;
  }
  static char out[1 << 20];
  std::setvbuf(stdout, out, _IOFBF, sizeof out);

  const char* bytes = static_cast<const char*>(map);
  uint64_t offset = 0;
  while (size - offset >= sizeof(net_header_rec)) {
    net_header_rec header;
    std::memcpy(&header, bytes + offset, sizeof header);
    PrintProgress(header);
    offset += sizeof header + 2 * uint64_t{header.list_len} + header.length;
    if (offset >= size) {
      break;
    }
  }
  std::fflush(stdout);
  return 0;
}
