// netpkt add: measures the text first (spooling one of unknown size), then
// appends header, list and text under the packet file's lock; a failed
// write is cut back off, so the packet file never keeps half a packet.
#include "tools/netpkt_add.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

#include "packet/append.h"
#include "packet/writer.h"
#include "platform/checked_open.h"
#include "platform/file.h"
#include "platform/file_util.h"
#include "platform/stop_signals.h"
#include "tools/netpkt_error.h"
#include "tools/netpkt_list.h"
#include "tools/netpkt_text.h"

namespace netpkt {
namespace {

using platform::File;
using platform::FileKind;

// The most bytes one write takes: a packet up to this size goes out in one.
constexpr size_t kMaxWrite = size_t{1} << 20;
constexpr size_t kSpoolBuffer = size_t{1} << 16;

std::string Limit(uint64_t max) {
  return "a packet holds at most " + std::to_string(max);
}

// The text behind the given bytes: `size` bytes of `file` from its current
// position, or nothing when `file` is not open.
struct TextTail {
  File file;
  uint64_t size = 0;
  std::string name;  // for messages
};

// Reads `source` to its end into an unnamed temporary file, so that the
// text's length is known before the header is written. Refuses a text that
// would take more than `room` bytes behind the given ones.
TextTail Spool(File source, const std::string& name, uint64_t room,
               uint64_t max) {
  TextTail tail;
  tail.name = name;
  tail.file = platform::OpenTemporaryFile();
  if (!tail.file.is_open()) {
    throw SystemError("cannot make a temporary file for the text from", name);
  }
  std::vector<char> buffer(kSpoolBuffer);
  while (true) {
    const int64_t got = source.Read(buffer.data(), buffer.size());
    if (got < 0) {
      throw SystemError("cannot read", name);
    }
    if (got == 0) {
      break;
    }
    const auto count = static_cast<uint64_t>(got);
    if (count > room - tail.size) {
      throw std::runtime_error("the text from " + ShowText(name) +
                               " has more than " + std::to_string(max) +
                               " bytes in all; " + Limit(max));
    }
    if (tail.file.Write(buffer.data(), static_cast<size_t>(count)) != got) {
      throw SystemError("cannot spool the text from", name);
    }
    tail.size += count;
  }
  if (tail.file.Seek(0, platform::Whence::kStart) != 0) {
    throw SystemError("cannot spool the text from", name);
  }
  return tail;
}

// `room`: the bytes the text may still take behind the given ones.
TextTail OpenTextTail(const AddRequest& request, uint64_t room, uint64_t max) {
  if (!request.text_file) {
    return {};
  }
  const std::string& path = *request.text_file;
  if (path == "-") {
    File in = platform::OpenStandardInput();
    if (!in.is_open()) {
      throw SystemError("cannot read", "standard input");
    }
    return Spool(std::move(in), "standard input", room, max);
  }
  File file = platform::OpenFile(path, platform::Access::kReadOnly,
                                 platform::Create::kNo);
  if (!file.is_open()) {
    throw SystemError("cannot open", path);
  }
  const std::optional<FileKind> kind = platform::KindOf(file);
  if (!kind) {
    throw SystemError("cannot examine", path);
  }
  if (*kind == FileKind::kDirectory) {
    throw std::runtime_error(ShowText(path) + ": is a directory");
  }
  const int64_t length = *kind == FileKind::kRegular ? file.Length() : 0;
  if (length < 0) {
    throw SystemError("cannot find the size of", path);
  }
  if (length == 0) {
    return Spool(std::move(file), path, room, max);
  }
  const auto size = static_cast<uint64_t>(length);
  if (size > room) {
    throw std::runtime_error("the text would have " +
                             std::to_string(max - room + size) + " bytes; " +
                             Limit(max));
  }
  return {std::move(file), size, path};
}

std::runtime_error NotRegular(const std::string& path) {
  return std::runtime_error(ShowText(path) + ": not a regular file");
}

// Opens the packet file `path` under the lock that every add takes, made
// when missing, for appending and, to check its last packet, for reading.
void OpenLocked(packet::Appender& appender, const std::string& path) {
  switch (
      appender.Open(path, packet::Locking::kRequired, packet::Reading::kYes)) {
    case packet::AppendOpen::kOpen:
      return;
    case packet::AppendOpen::kRefused:
      break;
    case packet::AppendOpen::kLockFailed:
      throw SystemError("cannot lock", path);
    case packet::AppendOpen::kKeptChanging:
      throw std::runtime_error(
          ShowText(path) + " was replaced again and again while it was opened");
  }
  switch (appender.check()) {
    case platform::OpenCheck::kFailed:
      throw SystemError("cannot open", path);
    case platform::OpenCheck::kNotRegular:
      throw NotRegular(path);
    default:
      throw std::runtime_error(ShowText(path) + ": " +
                               platform::DescribeCheck(appender.check()));
  }
}

// A packet appended behind a cut-short packet or header would lie inside
// the bytes that packet declares, and no reader would ever find it. The
// file is the host's too, so its torn tail is never cut: it may be another
// writer's packet on its way.
void CheckEndsWhole(packet::Appender& appender, const std::string& path) {
  const packet::Tail tail = appender.CheckTail();
  switch (tail.state) {
    case packet::TailState::kWhole:
      return;
    case packet::TailState::kReadFailed:
      throw SystemError("cannot read", path);
    default:
      break;
  }
  throw std::runtime_error(ShowText(path) +
                           " ends inside a cut-short packet at offset " +
                           std::to_string(tail.at) +
                           "; a packet added behind it would never be found");
}

std::runtime_error Interrupted(const std::string& path) {
  return std::runtime_error("interrupted; " + ShowText(path) +
                            " is left as it was");
}

// Fills `chunk` from `tail` up to kMaxWrite bytes; `left` counts down the
// tail's bytes still to come.
void FillChunk(TextTail& tail, uint64_t& left, std::vector<char>& chunk) {
  while (left > 0 && chunk.size() < kMaxWrite) {
    const auto wanted =
        static_cast<size_t>(std::min<uint64_t>(left, kMaxWrite - chunk.size()));
    const size_t at = chunk.size();
    chunk.resize(at + wanted);
    const int64_t got = tail.file.Read(chunk.data() + at, wanted);
    if (got < 0) {
      throw SystemError("cannot read", tail.name);
    }
    if (static_cast<size_t>(got) != wanted) {
      throw std::runtime_error(ShowText(tail.name) +
                               " got shorter while it was read");
    }
    left -= wanted;
  }
}

// The header, list and given text of `request`, the header announcing the
// packet's final size, the text from `tail` included, from its first byte on.
std::vector<char> PacketStart(const AddRequest& request, const TextTail& tail) {
  std::vector<char> start;
  if (!packet::EncodePacketStart(request.header, request.list,
                                 request.text.size() + tail.size, &start)) {
    throw std::runtime_error("the packet's sizes do not fit its header");
  }
  start.insert(start.end(), request.text.begin(), request.text.end());
  return start;
}

// `chunk`, the packet's start, then the tail, in writes of up to kMaxWrite
// bytes. A stop signal ends it between two writes.
void WritePacket(const AddRequest& request, std::vector<char> chunk,
                 TextTail& tail, packet::Appender& out) {
  uint64_t left = tail.size;
  while (true) {
    FillChunk(tail, left, chunk);
    if (!out.Append(chunk.data(), chunk.size())) {
      throw SystemError("cannot write", request.file);
    }
    if (platform::StopSignals::Pending() != 0) {
      throw Interrupted(request.file);
    }
    if (left == 0) {
      return;
    }
    chunk.clear();
  }
}

}  // namespace

void AppendPacket(const AddRequest& request) {
  const uint64_t max = std::min(request.max_text_bytes, kMaxTextBytes);
  if (request.list.size() > kMaxListWords) {
    throw UsageError("the list has " + std::to_string(request.list.size()) +
                     " words; " + Limit(kMaxListWords));
  }
  if (request.text.size() > max) {
    throw UsageError("the text has more than " + std::to_string(max) +
                     " bytes");
  }
  TextTail tail = OpenTextTail(request, max - request.text.size(), max);
  std::vector<char> start = PacketStart(request, tail);

  // From here on a stop signal only records itself, and the add ends at
  // the next point where the file is whole. Declared first so that it ends
  // last: the file is put back while the signals are still deferred.
  const platform::StopSignals defer({SIGHUP, SIGINT, SIGQUIT, SIGTERM});
  // What fails from here on is taken back by the appender, under the lock.
  packet::Appender appender;
  OpenLocked(appender, request.file);
  if (platform::StopSignals::Pending() != 0) {
    throw Interrupted(request.file);
  }
  CheckEndsWhole(appender, request.file);
  WritePacket(request, std::move(start), tail, appender);
  if (!appender.Finish(packet::Sync::kNo)) {
    throw SystemError("cannot write", request.file);
  }
}

}  // namespace netpkt
