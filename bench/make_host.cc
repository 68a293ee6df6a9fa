// Writes the host directories that the bench measures quorp on, and turns
// processed marks back into pending mail between runs. Output is
// deterministic: the same arguments always give the same bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "include/host_records.h"

namespace {

constexpr int kProfileEntries = 200;
constexpr size_t kWriteBuffer = size_t{8} << 20;
constexpr char kNetDir[] = "NET/";  // as stored in NETWORKS.DAT
constexpr char kDataDir[] = "DATA";

struct Options {
  std::string dir;
  uint64_t packets = 0;
  uint64_t min_text = 0;
  uint64_t max_text = 0;
  bool mail = false;
  bool sparse = false;
  std::string handler = "true";  // every entry of [quorp] names it
  uint64_t profile_bytes = 0;    // other programs' sections ahead of ours
};

// splitmix64: small, fast and the same on every machine.
class Random {
 public:
  uint64_t Next() {
    state_ += 0x9E3779B97F4A7C15u;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  uint64_t Between(uint64_t low, uint64_t high) {  // both included
    return low + Next() % (high - low + 1);
  }
  uint16_t Word() { return static_cast<uint16_t>(Next() >> 48); }

 private:
  uint64_t state_ = 1993;
};

[[noreturn]] void Die(const std::string& what) {
  (void)std::fprintf(stderr, "bench_make_host: %s: %s\n", what.c_str(),
                     std::strerror(errno));
  std::exit(1);
}

// Appends through a large buffer; a skipped range becomes a hole.
class Writer {
 public:
  explicit Writer(const std::string& path) : path_(path) {
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd_ < 0) {
      Die(path);
    }
    buffer_.reserve(kWriteBuffer);
  }
  ~Writer() { Close(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Append(const void* bytes, size_t size) {
    const char* p = static_cast<const char*>(bytes);
    while (size > 0) {
      if (buffer_.size() == kWriteBuffer) {
        Flush();
      }
      const size_t n = std::min(size, kWriteBuffer - buffer_.size());
      buffer_.insert(buffer_.end(), p, p + n);
      p += n;
      size -= n;
    }
  }
  void Skip(uint64_t size) {
    Flush();
    if (lseek(fd_, static_cast<off_t>(size), SEEK_CUR) < 0) {
      Die(path_);
    }
    end_ += size;
  }
  // Flushes, sets the length (a trailing hole needs it) and syncs, so that
  // writeback of the input does not run during the measurement.
  void Close() {
    if (fd_ < 0) {
      return;
    }
    Flush();
    if (ftruncate(fd_, static_cast<off_t>(end_)) != 0 || fdatasync(fd_) != 0 ||
        close(fd_) != 0) {
      Die(path_);
    }
    fd_ = -1;
  }

 private:
  void Flush() {
    size_t done = 0;
    while (done < buffer_.size()) {
      const ssize_t n =
          write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        Die(path_);
      }
      done += static_cast<size_t>(n);
    }
    end_ += buffer_.size();
    buffer_.clear();
  }

  std::string path_;
  int fd_ = -1;
  uint64_t end_ = 0;
  std::vector<char> buffer_;
};

void WriteFile(const std::string& path, std::string_view bytes) {
  Writer writer(path);
  writer.Append(bytes.data(), bytes.size());
}

std::string RecipientName(uint64_t index) {
  char name[16];
  (void)std::snprintf(name, sizeof name, "USER%03u",
                      static_cast<unsigned>(index % kProfileEntries));
  return name;
}

// The host's profile: a section ahead of ours, so that Open has lines to
// pass over, then sections of other programs until the text holds about
// `options.profile_bytes` bytes, then [quorp], last, with one handler
// entry per recipient.
std::string Profile(const Options& options) {
  std::string text =
      "; TELV.INI created Tue Mar 02 09:07:05 1993 for bench\r\n"
      "[telv]\r\nSYSOP=1\r\nMENUS=on\r\n\r\n";
  for (int section = 0; text.size() < options.profile_bytes; ++section) {
    text += "[door" + std::to_string(section) + "]\r\n";
    for (int key = 0; key < 20; ++key) {
      text += "SETTING" + std::to_string(key) + "=value of door " +
              std::to_string(section) + "\r\n";
    }
    text += "\r\n";
  }
  text += "[quorp]\r\n";
  for (int i = 0; i < kProfileEntries; ++i) {
    text += RecipientName(static_cast<uint64_t>(i)) + "=" + options.handler +
            "\r\n";
  }
  return text;
}

void WriteHostRecords(const Options& options) {
  configrec config{};
  std::memcpy(config.datadir, kDataDir, sizeof kDataDir);
  net_networks_rec net{};
  std::memcpy(net.name, "BENCHNET", 9);
  std::memcpy(net.dir, kNetDir, sizeof kNetDir);
  net.sysnum = 1;

  for (const char* sub : {"", "/DATA", "/NET"}) {
    const std::string path = options.dir + sub;
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
      Die(path);
    }
  }
  WriteFile(options.dir + "/CONFIG.DAT",
            {reinterpret_cast<const char*>(&config), sizeof config});
  WriteFile(options.dir + "/DATA/NETWORKS.DAT",
            {reinterpret_cast<const char*>(&net), sizeof net});
  WriteFile(options.dir + "/TELV.INI", Profile(options));
}

// Kinds of packet the host keeps besides mail; none of them is 7.
uint16_t OtherType(Random& random) {
  constexpr uint16_t kTypes[] = {2, 3, 15, 26, 40000, 65535};
  return kTypes[random.Next() % std::size(kTypes)];
}

void WritePacketFile(const Options& options) {
  // Text bytes are printable lines, so a packet looks like real mail.
  std::string filler;
  while (filler.size() < (size_t{1} << 16)) {
    filler += "The quick brown fox jumps over the lazy sysop. 0123456789\r\n";
  }
  Random random;
  Writer writer(options.dir + "/NET/LOCAL.NET");
  for (uint64_t i = 0; i < options.packets; ++i) {
    net_header_rec header{};
    header.tosys = random.Word();
    header.touser = random.Word();
    header.fromsys = random.Word();
    header.fromuser = random.Word();
    header.main_type = options.mail ? kMainTypeNameMail : OtherType(random);
    header.minor_type = static_cast<uint16_t>(random.Next() % 4);
    header.list_len = static_cast<uint16_t>(random.Next() % 3);
    header.daten = static_cast<uint32_t>(random.Next());
    const uint64_t length = random.Between(options.min_text, options.max_text);
    header.length = static_cast<uint32_t>(length);
    writer.Append(&header, sizeof header);
    const uint16_t list[2] = {1, 2};
    writer.Append(list, 2 * size_t{header.list_len});

    uint64_t left = length;
    if (options.mail) {
      const std::string name = RecipientName(i) + "\r\n";
      const size_t n = std::min<size_t>(name.size(), left);
      writer.Append(name.data(), n);
      left -= n;
    }
    if (options.sparse) {
      writer.Skip(left);
      continue;
    }
    while (left > 0) {
      const size_t n = std::min<uint64_t>(left, filler.size());
      writer.Append(filler.data(), n);
      left -= n;
    }
  }
}

// Turns every processed mark in `path` back into 7, so the next run finds
// the mail pending again. Prints the number of packets it changed, or with
// Walk::kCount the number of packets in the file, changing nothing.
enum class Walk { kUnmark, kCount };

int WalkPackets(const std::string& path, Walk walk) {
  const int fd = open(path.c_str(), walk == Walk::kCount ? O_RDONLY : O_RDWR);
  if (fd < 0) {
    Die(path);
  }
  uint64_t offset = 0;
  uint64_t changed = 0;
  net_header_rec header;
  while (pread(fd, &header, sizeof header, static_cast<off_t>(offset)) ==
         static_cast<ssize_t>(sizeof header)) {
    if (walk == Walk::kCount) {
      ++changed;
    } else if (header.main_type == kMainTypeProcessed) {
      header.main_type = kMainTypeNameMail;
      if (pwrite(fd, &header, sizeof header, static_cast<off_t>(offset)) !=
          static_cast<ssize_t>(sizeof header)) {
        Die(path);
      }
      ++changed;
    }
    offset += sizeof header + 2 * uint64_t{header.list_len} + header.length;
  }
  close(fd);
  std::printf("%llu\n", static_cast<unsigned long long>(changed));
  return 0;
}

void Usage() {
  (void)std::fprintf(stderr,
                     "usage: bench_make_host DIR PACKETS MIN_TEXT MAX_TEXT "
                     "[--mail] [--sparse] [--handler PROGRAM]\n"
                     "           [--profile-bytes N]\n"
                     "       bench_make_host --unmark LOCAL.NET\n"
                     "       bench_make_host --count FILE\n");
  std::exit(2);
}

uint64_t ParseCount(const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-') {
    Usage();
  }
  return value;
}

Options ParseOptions(int argc, char** argv) {
  if (argc < 5) {
    Usage();
  }
  Options options;
  options.dir = argv[1];
  options.packets = ParseCount(argv[2]);
  options.min_text = ParseCount(argv[3]);
  options.max_text = ParseCount(argv[4]);
  for (int i = 5; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--mail") {
      options.mail = true;
    } else if (flag == "--sparse") {
      options.sparse = true;
    } else if (flag == "--handler" && i + 1 < argc) {
      options.handler = argv[++i];
    } else if (flag == "--profile-bytes" && i + 1 < argc) {
      options.profile_bytes = ParseCount(argv[++i]);
    } else {
      Usage();
    }
  }
  if (options.min_text > options.max_text || options.max_text > UINT32_MAX) {
    Usage();
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--unmark") {
    return WalkPackets(argv[2], Walk::kUnmark);
  }
  if (argc == 3 && std::string_view(argv[1]) == "--count") {
    return WalkPackets(argv[2], Walk::kCount);
  }
  const Options options = ParseOptions(argc, argv);
  WriteHostRecords(options);
  WritePacketFile(options);
  return 0;
}
