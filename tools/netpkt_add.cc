// netpkt add: checks every size first, then appends, streaming the text
// from its file; a failed write is undone, so the packet file never keeps
// half a packet.
#include "tools/netpkt_add.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "tools/netpkt_error.h"
#include "tools/netpkt_list.h"
#include "tools/netpkt_text.h"

namespace netpkt {
namespace {

namespace fs = std::filesystem;

std::runtime_error SystemError(const std::string& what,
                               const std::string& path) {
  return std::runtime_error(what + " " + ShowText(path) + ": " +
                            std::strerror(errno));
}

// Where the text's tail comes from: nothing, standard input, or a file of
// any kind (a pipe, a device, a /proc file), all read as a stream whose
// size is known only at its end.
struct TextSource {
  std::istream* in = nullptr;
  std::ifstream file;
  std::string name;  // for messages
};

void OpenTextSource(const AddRequest& request, TextSource& source) {
  if (!request.text_file) {
    return;
  }
  const std::string& path = *request.text_file;
  if (path == "-") {
    source.in = &std::cin;
    source.name = "standard input";
    return;
  }
  source.name = ShowText(path);
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    throw std::runtime_error(source.name + ": is a directory");
  }
  // A regular file too long for a packet is refused before anything is
  // written; one that grows while it is read is caught by the count below.
  if (fs::is_regular_file(path, ec)) {
    const uintmax_t size = fs::file_size(path, ec);
    const uint64_t text_size = uint64_t{request.text.size()} + size;
    if (!ec && text_size > request.max_text_bytes) {
      throw std::runtime_error("the text would have " +
                               std::to_string(text_size) +
                               " bytes; a packet holds at most " +
                               std::to_string(request.max_text_bytes));
    }
  }
  source.file.open(path, std::ios::binary);
  if (!source.file) {
    throw SystemError("cannot open", path);
  }
  source.in = &source.file;
}

// A packet appended behind a cut-short packet or header would lie inside
// the bytes that packet declares, and no reader would ever find it.
void CheckEndsWhole(const std::string& path) {
  ScanPacketFile(path, Summaries::kSkip, [&path](const Entry& entry) {
    if (entry.tail_bytes > 0 || entry.missing_bytes > 0) {
      throw std::runtime_error(
          ShowText(path) + " ends inside a cut-short packet at offset " +
          std::to_string(entry.offset) +
          "; a packet added behind it would never be found");
    }
  });
}

// While the packet is written, an interrupt, a hang-up, a quit or a
// termination only sets a flag: the copy stops and the file is put back,
// instead of the program dying with half a packet at the end of the file.
// A signal that was ignored (nohup, a background job) stays ignored, so
// the add goes on as its caller asked.
volatile std::sig_atomic_t g_stop_signal = 0;

extern "C" void NoteStopSignal(int signal_number) {
  g_stop_signal = signal_number;
}

class DeferStopSignals {
 public:
  DeferStopSignals() {
    g_stop_signal = 0;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      previous_[i] = std::signal(kSignals[i], NoteStopSignal);
      if (previous_[i] == SIG_IGN) {
        (void)std::signal(kSignals[i], SIG_IGN);
      }
    }
  }
  ~DeferStopSignals() {
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      if (previous_[i] != SIG_ERR) {
        (void)std::signal(kSignals[i], previous_[i]);
      }
    }
  }
  DeferStopSignals(const DeferStopSignals&) = delete;
  DeferStopSignals& operator=(const DeferStopSignals&) = delete;
  static bool Stopped() { return g_stop_signal != 0; }

 private:
  static constexpr int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
  void (*previous_[std::size(kSignals)])(int);
};

// Puts the packet file back as it was found unless Keep() is called.
class Undo {
 public:
  explicit Undo(const std::string& path) : path_(path) {
    std::error_code ec;
    existed_ = fs::exists(path, ec);
    if (existed_) {
      size_ = fs::file_size(path, ec);
      if (ec) {
        errno = ec.value();
        throw SystemError("cannot find the size of", path);
      }
    }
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
  bool existed() const { return existed_; }
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool existed_ = false;
  uintmax_t size_ = 0;
  bool keep_ = false;
};

// Copies the source to `out` behind the `text_size` bytes already written,
// and returns the text's whole size. Refuses a source that would take the
// text past `max` bytes; stops early when a stop signal came.
uint64_t CopyText(TextSource& source, uint64_t text_size, uint64_t max,
                  std::ostream& out) {
  if (source.in == nullptr) {
    return text_size;
  }
  std::vector<char> buffer(1 << 16);
  while (out && !DeferStopSignals::Stopped()) {
    source.in->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<uint64_t>(source.in->gcount());
    if (source.in->bad()) {
      throw std::runtime_error("cannot read " + source.name);
    }
    if (got > max - text_size) {
      throw std::runtime_error("the text from " + source.name +
                               " has more than " + std::to_string(max) +
                               " bytes in all; a packet holds at most " +
                               std::to_string(max));
    }
    out.write(buffer.data(), static_cast<std::streamsize>(got));
    text_size += got;
    if (source.in->eof()) {
      break;
    }
  }
  return text_size;
}

}  // namespace

void AppendPacket(const AddRequest& request) {
  const uint64_t max = std::min(request.max_text_bytes, kMaxTextBytes);
  if (request.list.size() > kMaxListWords) {
    throw UsageError("the list has " + std::to_string(request.list.size()) +
                     " words; a packet holds at most " +
                     std::to_string(kMaxListWords));
  }
  if (request.text.size() > max) {
    throw UsageError("the text has more than " + std::to_string(max) +
                     " bytes");
  }
  std::error_code ec;
  if (fs::exists(request.file, ec)) {
    if (!fs::is_regular_file(request.file, ec)) {
      throw std::runtime_error(ShowText(request.file) + ": not a regular file");
    }
    CheckEndsWhole(request.file);
  }
  TextSource source;
  OpenTextSource(request, source);

  net_header_rec header = request.header;
  header.list_len = static_cast<uint16_t>(request.list.size());
  header.length = 0;  // set once the text has been counted

  // Declared first so that it ends last: the file is put back while the
  // signals are still deferred.
  const DeferStopSignals defer;
  Undo undo(request.file);
  if (!undo.existed()) {
    std::ofstream create(request.file, std::ios::binary);
    if (!create) {
      throw SystemError("cannot open", request.file);
    }
  }
  std::fstream out(request.file,
                   std::ios::binary | std::ios::in | std::ios::out);
  if (!out) {
    throw SystemError("cannot open", request.file);
  }
  out.seekp(0, std::ios::end);
  const std::streamoff start = out.tellp();
  out.write(reinterpret_cast<const char*>(&header), sizeof header);
  // The words go out as stored: little-endian, which host_records.h checks
  // is this machine's order.
  out.write(reinterpret_cast<const char*>(request.list.data()),
            static_cast<std::streamsize>(2 * request.list.size()));
  out.write(request.text.data(),
            static_cast<std::streamsize>(request.text.size()));
  const uint64_t text_size = CopyText(source, request.text.size(), max, out);
  if (out && !DeferStopSignals::Stopped()) {
    const auto length = static_cast<uint32_t>(text_size);
    out.seekp(start +
              static_cast<std::streamoff>(offsetof(net_header_rec, length)));
    out.write(reinterpret_cast<const char*>(&length), sizeof length);
  }
  out.close();
  if (start < 0 || out.fail()) {
    throw SystemError("cannot write", request.file);
  }
  if (DeferStopSignals::Stopped()) {
    throw std::runtime_error("interrupted; " + ShowText(request.file) +
                             " is left as it was");
  }
  undo.Keep();
}

}  // namespace netpkt
