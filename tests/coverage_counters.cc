// Linked into every program of a coverage build (QUORP_COVERAGE) and no
// other, with fdopen, fork and _exit wrapped (ld --wrap): lets the line
// counters reach the disk from a run that a test started under a file-size
// limit or with few descriptors, and from a forked child that ends with
// _exit. The compiler's runtime opens each counter file (.gcda) with
// open(2) and fdopen(3), merges it with the run's counts under a lock and
// writes it back with stdio.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

extern "C" {
FILE* __real_fdopen(int fd, const char* mode);
FILE* __wrap_fdopen(int fd, const char* mode);
pid_t __real_fork();
pid_t __wrap_fork();
[[noreturn]] void __real__exit(int status);
[[noreturn]] void __wrap__exit(int status);
void __gcov_dump();
}

namespace testing_support {
namespace {

// Lifts `resource` whole where the process may, else up to its hard limit.
void Lift(int resource) {
  const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
  if (setrlimit(resource, &none) == 0) {
    return;
  }
  rlimit limit;
  if (getrlimit(resource, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(resource, &limit);
  }
}

// The runtime writes the counters in a destructor of priority 99, after
// every destructor of a higher number: this one runs just before it. Few
// descriptors leave none for the counter files, and a hard file-size limit
// stays (root may not lift it where it lacks CAP_SYS_RESOURCE): see below.
void LiftLimitsOfTheCounters() {
  Lift(RLIMIT_FSIZE);
  Lift(RLIMIT_NOFILE);
}

__attribute__((destructor(101))) void LiftLimitsAtExit() {
  LiftLimitsOfTheCounters();
}

// The process whose memory this is: set at the start and in each child of
// fork. A child of clone(CLONE_VM), as a handler is started, shares its
// parent's memory and counters, and must not write them.
pid_t g_owner = getpid();

bool FileSizeLimited() {
  rlimit limit;
  return getrlimit(RLIMIT_FSIZE, &limit) == 0 &&
         limit.rlim_cur != RLIM_INFINITY;
}

bool IsCounterFile(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target);
  return n > 5 &&
         std::string_view(target, static_cast<size_t>(n)).ends_with(".gcda");
}

// A counter file under a file-size limit, read whole into memory: the
// runtime merges and writes it there, and at the close the writer that
// scripts/coverage runs (with no limit) writes the bytes into the file,
// whose descriptor it is passed, while this process still holds its lock.
struct Image {
  int fd;
  std::string bytes;
  size_t pos = 0;
  bool changed = false;
};

bool ReadWhole(int fd, std::string* bytes) {
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return n == 0;
    }
    bytes->append(buf, static_cast<size_t>(n));
    at += n;
  }
}

ssize_t ReadImage(void* cookie, char* buf, size_t size) {
  Image& image = *static_cast<Image*>(cookie);
  const size_t n = std::min(
      size, image.bytes.size() - std::min(image.pos, image.bytes.size()));
  std::memcpy(buf, image.bytes.data() + image.pos, n);
  image.pos += n;
  return static_cast<ssize_t>(n);
}

ssize_t WriteImage(void* cookie, const char* buf, size_t size) {
  Image& image = *static_cast<Image*>(cookie);
  if (image.bytes.size() < image.pos + size) {
    image.bytes.resize(image.pos + size);
  }
  std::memcpy(image.bytes.data() + image.pos, buf, size);
  image.pos += size;
  image.changed = true;
  return static_cast<ssize_t>(size);
}

int SeekImage(void* cookie, off64_t* offset, int whence) {
  Image& image = *static_cast<Image*>(cookie);
  const int64_t base = whence == SEEK_SET ? 0
                       : whence == SEEK_CUR
                           ? static_cast<int64_t>(image.pos)
                           : static_cast<int64_t>(image.bytes.size());
  if (base + *offset < 0) {
    errno = EINVAL;
    return -1;
  }
  image.pos = static_cast<size_t>(base + *offset);
  *offset = static_cast<off64_t>(image.pos);
  return 0;
}

bool SendAll(int socket, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = send(socket, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Hands `image` to the writer: its descriptor with the length (8 bytes,
// little-endian), then the bytes; the writer answers one byte when they
// are in the file.
bool HandToWriter(const Image& image) {
  const char* path = std::getenv("COVERAGE_COUNTER_WRITER");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path == nullptr || std::strlen(path) >= sizeof addr.sun_path) {
    return false;
  }
  std::strcpy(addr.sun_path, path);
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    return false;
  }
  uint64_t length = image.bytes.size();
  iovec iov{&length, sizeof length};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cmsg), &image.fd, sizeof(int));
  char answer = 0;
  const bool done =
      connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      sendmsg(s, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof length) &&
      SendAll(s, image.bytes.data(), image.bytes.size()) &&
      recv(s, &answer, 1, 0) == 1 && answer == 'k';
  (void)close(s);
  return done;
}

int CloseImage(void* cookie) {
  const std::unique_ptr<Image> image(static_cast<Image*>(cookie));
  const bool written = !image->changed || HandToWriter(*image);
  (void)close(image->fd);  // releases the runtime's lock
  if (!written) {
    errno = EFBIG;
    return -1;
  }
  return 0;
}

}  // namespace
}  // namespace testing_support

pid_t __wrap_fork() {
  const pid_t pid = __real_fork();
  if (pid == 0) {
    testing_support::g_owner = getpid();
  }
  return pid;
}

// A forked child that ends with _exit (the tests' children do, so as not to
// run the test's own exit) writes its counters first, as exit would.
void __wrap__exit(int status) {
  if (getpid() == testing_support::g_owner) {
    testing_support::LiftLimitsOfTheCounters();
    __gcov_dump();
  }
  __real__exit(status);
}

// A counter file opened under a file-size limit is kept in memory (above);
// without the writer it is not opened at all, so that no half-written file
// spoils the counts of every later run. Every other file is left alone.
FILE* __wrap_fdopen(int fd, const char* mode) {
  using namespace testing_support;
  if (!FileSizeLimited() || !IsCounterFile(fd)) {
    return __real_fdopen(fd, mode);
  }
  auto image = std::make_unique<Image>(Image{fd, {}});
  if (std::getenv("COVERAGE_COUNTER_WRITER") == nullptr ||
      !ReadWhole(fd, &image->bytes)) {
    errno = EFBIG;
    return nullptr;
  }
  const cookie_io_functions_t io{ReadImage, WriteImage, SeekImage, CloseImage};
  FILE* file = fopencookie(image.get(), mode, io);
  if (file != nullptr) {
    (void)image.release();  // CloseImage owns it now
  }
  return file;
}
