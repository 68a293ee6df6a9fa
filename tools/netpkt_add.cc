// netpkt add: checks every size first, then appends; a failed write is
// undone, so the packet file never keeps half a packet.
#include "tools/netpkt_add.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "tools/netpkt_error.h"
#include "tools/netpkt_list.h"

namespace netpkt {
namespace {

namespace fs = std::filesystem;

std::runtime_error SystemError(const std::string& what,
                               const std::string& path) {
  return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// Where the text's tail comes from: nothing, standard input (read whole
// beforehand, as its size is known only then) or a file of known size.
struct TextSource {
  std::string stdin_bytes;
  std::ifstream file;
  uint64_t size = 0;
};

TextSource OpenTextSource(const AddRequest& request) {
  TextSource source;
  if (!request.text_file) {
    return source;
  }
  const std::string& path = *request.text_file;
  if (path == "-") {
    source.stdin_bytes.assign(std::istreambuf_iterator<char>(std::cin),
                              std::istreambuf_iterator<char>());
    if (std::cin.bad()) {
      throw std::runtime_error("cannot read the text from standard input");
    }
    source.size = source.stdin_bytes.size();
    return source;
  }
  if (fs::is_directory(path)) {
    throw std::runtime_error(path + ": is a directory");
  }
  source.file.open(path, std::ios::binary);
  if (!source.file) {
    throw SystemError("cannot open", path);
  }
  source.file.seekg(0, std::ios::end);
  const std::streamoff end = source.file.tellg();
  if (end < 0) {
    throw std::runtime_error("cannot find the size of " + path);
  }
  source.file.seekg(0);
  source.size = static_cast<uint64_t>(end);
  return source;
}

// A packet appended behind a cut-short packet or header would lie inside
// the bytes that packet declares, and no reader would ever find it.
void CheckEndsWhole(const std::string& path) {
  ScanPacketFile(path, Summaries::kSkip, [&path](const Entry& entry) {
    if (entry.tail_bytes > 0 || entry.missing_bytes > 0) {
      throw std::runtime_error(
          path + " ends inside a cut-short packet at offset " +
          std::to_string(entry.offset) +
          "; a packet added behind it would never be found");
    }
  });
}

// While the packet is written, an interrupt or a hang-up only sets a flag:
// the copy stops and the file is put back, instead of the program dying
// with half a packet at the end of the file.
volatile std::sig_atomic_t g_stop_signal = 0;

extern "C" void NoteStopSignal(int signal_number) {
  g_stop_signal = signal_number;
}

class DeferStopSignals {
 public:
  DeferStopSignals() {
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      previous_[i] = std::signal(kSignals[i], NoteStopSignal);
    }
  }
  ~DeferStopSignals() {
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      (void)std::signal(kSignals[i], previous_[i]);
    }
  }
  DeferStopSignals(const DeferStopSignals&) = delete;
  DeferStopSignals& operator=(const DeferStopSignals&) = delete;
  static bool Stopped() { return g_stop_signal != 0; }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM};
  void (*previous_[std::size(kSignals)])(int);
};

// Puts the packet file back as it was found unless Keep() is called.
class Undo {
 public:
  explicit Undo(const std::string& path) : path_(path) {
    std::error_code ec;
    existed_ = fs::exists(path, ec);
    size_ = existed_ ? fs::file_size(path) : 0;
  }
  ~Undo() {
    if (keep_) {
      return;
    }
    std::error_code ec;
    if (existed_) {
      fs::resize_file(path_, size_, ec);
    } else {
      fs::remove(path_, ec);
    }
  }
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool existed_ = false;
  uintmax_t size_ = 0;
  bool keep_ = false;
};

void CopyText(TextSource& source, const AddRequest& request,
              std::ofstream& out) {
  if (!source.file.is_open()) {
    out.write(source.stdin_bytes.data(),
              static_cast<std::streamsize>(source.stdin_bytes.size()));
    return;
  }
  std::vector<char> buffer(1 << 16);
  uint64_t left = source.size;
  while (left > 0 && out && !DeferStopSignals::Stopped()) {
    const size_t chunk =
        static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    source.file.read(buffer.data(), static_cast<std::streamsize>(chunk));
    if (static_cast<size_t>(source.file.gcount()) != chunk) {
      throw std::runtime_error("cannot read " + *request.text_file +
                               " (it changed while it was read?)");
    }
    out.write(buffer.data(), static_cast<std::streamsize>(chunk));
    left -= chunk;
  }
}

}  // namespace

void AppendPacket(const AddRequest& request) {
  if (request.list.size() > kMaxListWords) {
    throw UsageError("the list has " + std::to_string(request.list.size()) +
                     " words; a packet holds at most " +
                     std::to_string(kMaxListWords));
  }
  if (request.text.size() > kMaxTextBytes) {
    throw UsageError("the text has more than " + std::to_string(kMaxTextBytes) +
                     " bytes");
  }
  TextSource source = OpenTextSource(request);
  const uint64_t text_size = uint64_t{request.text.size()} + source.size;
  if (text_size > kMaxTextBytes) {
    throw std::runtime_error(
        "the text would have " + std::to_string(text_size) +
        " bytes; a packet holds at most " + std::to_string(kMaxTextBytes));
  }
  if (fs::exists(request.file)) {
    if (!fs::is_regular_file(request.file)) {
      throw std::runtime_error(request.file + ": not a regular file");
    }
    CheckEndsWhole(request.file);
  }

  net_header_rec header = request.header;
  header.list_len = static_cast<uint16_t>(request.list.size());
  header.length = static_cast<uint32_t>(text_size);

  // Declared first so that it ends last: the file is put back while the
  // signals are still deferred.
  const DeferStopSignals defer;
  Undo undo(request.file);
  std::ofstream out(request.file, std::ios::binary | std::ios::app);
  if (!out) {
    throw SystemError("cannot open", request.file);
  }
  out.write(reinterpret_cast<const char*>(&header), sizeof header);
  // The words go out as stored: little-endian, which host_records.h checks
  // is this machine's order.
  out.write(reinterpret_cast<const char*>(request.list.data()),
            static_cast<std::streamsize>(2 * request.list.size()));
  out.write(request.text.data(),
            static_cast<std::streamsize>(request.text.size()));
  CopyText(source, request, out);
  out.close();
  if (out.fail()) {
    throw SystemError("cannot write", request.file);
  }
  if (DeferStopSignals::Stopped()) {
    throw std::runtime_error("interrupted; " + request.file +
                             " is left as it was");
  }
  undo.Keep();
}

}  // namespace netpkt
