// netpkt show, text and requeue: the packet at an offset is found by a scan
// from the start of the file, so only a real packet start is ever taken.
#include "tools/netpkt_show.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "include/host_records.h"
#include "packet/mark.h"
#include "packet/network_lock.h"
#include "platform/checked_open.h"
#include "platform/file.h"
#include "platform/file_util.h"
#include "platform/lock.h"
#include "tools/netpkt_error.h"
#include "tools/netpkt_list.h"
#include "tools/netpkt_text.h"

namespace netpkt {
namespace {

// Shows, extracts or requeues a single packet of a packet file. The two reading commands open the
// file, let FindPacket turn the offset into a checked entry, and copy byte ranges through
// ReadRange, so a long text passes through in chunks and is not held whole. Requeueing takes the
// network lock first and finds and checks the entry under it before packet::Requeue writes.
// Failures are thrown as exceptions, and output already written by then stays written.
constexpr size_t kReadChunk = size_t{1} << 16;
constexpr size_t kWordsPerLine = 10;

// The place `bytes` into the packet `entry`. A packet's size fits 33 bits
// and its offset lies within a file, so the sum fits.
int64_t Within(const packet::Entry& entry, uint64_t bytes) {
  return entry.offset + static_cast<int64_t>(bytes);
}

}  // namespace

std::string At(int64_t offset, const std::string& path) {
  return "offset " + std::to_string(offset) + " of " + ShowText(path);
}

// The scan leaves its result in three optionals: `found` for an entry exactly at `offset`,
// `before` and `after` for its neighbours, which serve the error message alone. With packets at 0,
// 300 and 700, offset 400 sets `before` to 0 and then 300, sets `after` to 700 and stops, and the
// message names 300 and 700.
Listed FindPacket(platform::File& file, const std::string& path,
                  int64_t offset) {
  std::optional<Listed> found;
  std::optional<int64_t> before;
  std::optional<int64_t> after;
  ScanPacketFile(file, path, Summaries::kRead, [&](const Listed& entry) {
    // This test comes before the one for tail bytes, so that a cut-short header at the very offset
    // asked for is kept and the message can tell how much of it is there.
    if (entry.offset == offset) {
      found = entry;
      return Visit::kStop;
    }
    if (entry.tail_bytes > 0) {  // no packet
      return Visit::kStop;
    }
    // Entries come in file order, so the first one past `offset` is the nearest and the scan need
    // not go on.
    if (entry.offset > offset) {
      after = entry.offset;
      return Visit::kStop;
    }
    before = entry.offset;
    return Visit::kGoOn;
  });
  // Tail bytes fill `found` too, but they have no whole header for a caller to read. A packet
  // whose list or text is cut short does pass here; callers that need it whole test missing_bytes
  // themselves.
  if (found && found->tail_bytes == 0) {
    return *found;
  }
  std::string message = "no packet starts at " + At(offset, path);
  if (found) {
    message += ": the file ends there in a cut-short header (" +
               std::to_string(found->tail_bytes) + " of " +
               std::to_string(kHeaderSize) + " bytes)";
  } else if (before && after) {
    message += "; the nearest packets start at " + std::to_string(*before) +
               " and " + std::to_string(*after);
  } else if (before) {
    message += "; the last packet starts at " + std::to_string(*before);
  } else if (after) {
    message += "; the first packet starts at " + std::to_string(*after);
  } else {
    // Reached for an empty file, and for one that holds nothing but a cut-short header at another
    // offset.
    message += "; the file holds no packet";
  }
  throw std::runtime_error(message);
}

platform::File OpenForWriting(const std::string& path) {
  platform::CheckedFile opened = platform::OpenChecked(
      path, platform::Access::kReadWrite, platform::Missing::kFail);
  // A failed open is thrown as a system error; any other refusal is worded by DescribeCheck.
  switch (opened.check) {
    case platform::OpenCheck::kOk:
      // The move is spelled out because a return moves a whole local by itself, but not a member
      // of one.
      return std::move(opened.file);
    case platform::OpenCheck::kFailed:
      throw SystemError("cannot open", path);
    default:
      throw std::runtime_error(ShowText(path) + ": " +
                               platform::DescribeCheck(opened.check));
  }
}

void LockNetwork(platform::DirectoryLock& lock, const std::string& path) {
  const std::string_view dir = packet::NetworkDirectoryOf(path);
  // A path without a directory part gives an empty name, shown as the current directory. This
  // string is for messages only; the lock itself is taken from `path`.
  const std::string shown = dir.empty() ? "." : std::string(dir);
  // Only kLocked returns normally, so code behind a call may rely on holding the lock. A busy
  // network has an exception type of its own, which lets a caller tell "try later" from a real
  // failure.
  switch (packet::LockNetwork(lock, path)) {
    case platform::LockResult::kLocked:
      return;
    case platform::LockResult::kBusy:
      throw BusyError("the network in " + ShowText(shown) +
                      " is being processed by another run; nothing was "
                      "changed, try again later");
    case platform::LockResult::kError:
      break;
  }
  throw SystemError("cannot lock the network directory", shown);
}

namespace {

// Calls `take` with the bytes [`from`, `from` + `count`) of `file`, in
// chunks; stops early at the end of the file.
template <typename Take>
void ReadRange(platform::File& file, const std::string& path, int64_t from,
               uint64_t count, Take take) {
  // `take` gets views into this buffer, and the next read overwrites it, so it must use or copy
  // the bytes before it returns.
  std::vector<char> buffer(kReadChunk);
  while (count > 0) {
    // The minimum is taken in 64 bits, before the cast, so a large count is not truncated. A count
    // of 150000 asks for 65536, 65536 and then 18928 bytes.
    const auto wanted =
        static_cast<size_t>(std::min<uint64_t>(count, buffer.size()));
    const int64_t got = file.ReadAt(buffer.data(), wanted, from);
    if (got < 0) {
      throw SystemError("cannot read", path);
    }
    // The end of the file is no error here: ShowFields lists packets that are cut short, and their
    // headers promise more bytes than the file has.
    if (got == 0) {
      return;
    }
    take(std::string_view(buffer.data(), static_cast<size_t>(got)));
    // Advances by what was read, not by what was wanted, so a short read is simply continued.
    from += got;
    count -= static_cast<uint64_t>(got);
  }
}

// Writes the bytes [`from`, `from` + `count`) of `file` on `out` unchanged.
void WriteRange(platform::File& file, const std::string& path, int64_t from,
                uint64_t count, std::ostream& out) {
  ReadRange(file, path, from, count, [&out](std::string_view chunk) {
    // Written by length, so NUL bytes in the packet go through like any other.
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  });
}

// The byte at `at` of `file`, which must lie within it.
char ByteAt(platform::File& file, const std::string& path, int64_t at) {
  char byte = 0;
  if (file.ReadAt(&byte, 1, at) != 1) {
    throw SystemError("cannot read", path);
  }
  return byte;
}

// Bytes are handed out only from a whole packet: the rest of one cut short
// may still be on its way.
void RefuseCutShort(const std::string& path, const Listed& entry) {
  if (entry.missing_bytes > 0) {
    throw std::runtime_error(
        "the packet at " + At(entry.offset, path) + " is cut short: " +
        std::to_string(entry.missing_bytes) + " bytes are missing");
  }
}

// The text starts with a space so that it can follow the number directly, as in "7 (pending
// mail)"; a type not listed adds nothing.
const char* Kind(uint16_t main_type) {
  switch (main_type) {
    case kMainTypeNameMail:
      return " (pending mail)";
    case kMainTypeProcessed:
      return " (processed mail)";
    case kMainTypeSsm:
      return " (notice)";
    default:
      return "";
  }
}

// Pads the name to 12 columns so that the values line up. An empty name gives a blank label, which
// ShowList uses for its continuation lines.
void Field(std::ostream& out, const char* name, const std::string& value) {
  char label[16];
  (void)std::snprintf(label, sizeof label, "%-12s", name);
  out << label << value << '\n';
}

// The list's words in decimal, kWordsPerLine to a line.
void ShowList(platform::File& file, const std::string& path,
              const Listed& entry, std::ostream& out) {
  // The whole list is gathered first, because a short read could end in the middle of a two-byte
  // word.
  std::string bytes;
  ReadRange(file, path, Within(entry, kHeaderSize),
            PacketTextOffset(entry.header) - kHeaderSize,
            [&bytes](std::string_view chunk) { bytes += chunk; });
  const size_t words = bytes.size() / 2;  // a word cut off by the end: none
  // 23 words give lines of 10, 10 and 3; an empty list prints no line at all.
  for (size_t first = 0; first < words; first += kWordsPerLine) {
    std::string line;
    for (size_t i = first; i < std::min(words, first + kWordsPerLine); ++i) {
      // Through unsigned char, as a plain char may be signed and a byte above 127 would then spoil
      // the sum.
      const auto low = static_cast<unsigned char>(bytes[2 * i]);
      const auto high = static_cast<unsigned char>(bytes[2 * i + 1]);
      if (i != first) {
        line += ' ';
      }
      // Words are stored low byte first: the bytes 44 and 1 give 44 | 1 << 8, which is 300.
      line += std::to_string(low | high << 8);
    }
    Field(out, first == 0 ? "list" : "", line);
  }
}

// The text as ShowText shows it, a line of output for each line of text.
void ShowBody(platform::File& file, const std::string& path,
              const Listed& entry, std::ostream& out) {
  out << "text\n";
  // Lives outside the callback because a line may run on into the next chunk: no break is put at a
  // chunk's end, only behind a line feed.
  bool open_line = false;
  ReadRange(file, path, Within(entry, PacketTextOffset(entry.header)),
            entry.header.length, [&](std::string_view chunk) {
              size_t start = 0;
              while (start < chunk.size()) {
                const size_t lf = chunk.find('\n', start);
                const size_t end =
                    lf == std::string_view::npos ? chunk.size() : lf + 1;
                // The line feed goes through ShowText with its line. "ab\ncd" is shown in two
                // pieces, and the second leaves open_line set, so the final break is added after
                // the last chunk.
                out << ShowText(chunk.substr(start, end - start));
                open_line = lf == std::string_view::npos;
                if (!open_line) {
                  out << '\n';
                }
                start = end;
              }
            });
  if (open_line) {
    out << '\n';
  }
}

void ShowFields(platform::File& file, const std::string& path,
                const Listed& entry, std::ostream& out) {
  const net_header_rec& h = entry.header;
  Field(out, "offset", std::to_string(entry.offset));
  Field(out, "tosys", std::to_string(h.tosys));
  Field(out, "touser", std::to_string(h.touser));
  Field(out, "fromsys", std::to_string(h.fromsys));
  Field(out, "fromuser", std::to_string(h.fromuser));
  Field(out, "main_type", std::to_string(h.main_type) + Kind(h.main_type));
  Field(out, "minor_type", std::to_string(h.minor_type));
  Field(out, "list_len", std::to_string(h.list_len));
  Field(out, "daten", std::to_string(h.daten));
  Field(out, "length", std::to_string(h.length));
  Field(out, "method", std::to_string(h.method));
  if (entry.missing_bytes > 0) {
    Field(out, "missing",
          std::to_string(entry.missing_bytes) +
              " bytes beyond the end of the file (cut short)");
  }
  ShowList(file, path, entry, out);
  // Only mail begins its text with a name. ShowBody prints the text from its start, so the name
  // appears there again.
  if (h.main_type == kMainTypeNameMail || h.main_type == kMainTypeProcessed) {
    // Appended: gcc 12 at -O3 takes a literal added to a temporary string
    // for an overlapping copy (-Wrestrict).
    std::string quoted = "\"";
    quoted += ShowText(entry.name);
    quoted += '"';
    Field(out, "name", quoted);
  }
  ShowBody(file, path, entry, out);
}

// Why the entry may not be requeued, or empty when it may.
std::string RequeueRefusal(const Listed& entry) {
  // The first failing test words the refusal. FindPacket has already refused tail bytes, so the
  // header is whole here.
  if (entry.header.main_type != kMainTypeProcessed) {
    return "it is not processed mail: its main_type is " +
           std::to_string(entry.header.main_type) +
           Kind(entry.header.main_type) + ", not 65535";
  }
  if (entry.missing_bytes > 0) {
    return "it is cut short: " + std::to_string(entry.missing_bytes) +
           " bytes are missing";
  }
  if (entry.name.empty()) {
    return "its text does not begin with a recipient name";
  }
  return "";
}

}  // namespace

void ShowPacket(const std::string& operand, int64_t offset, ShowForm form,
                std::ostream& out) {
  platform::File file = OpenPacketFile(operand, static_cast<uint64_t>(offset));
  const std::string path = PacketFileName(operand);
  const Listed entry = FindPacket(file, path, offset);
  if (form == ShowForm::kFields) {
    ShowFields(file, path, entry, out);
    return;
  }
  // Checked before the first byte goes out, so a refused packet leaves no partial output.
  RefuseCutShort(path, entry);
  WriteRange(file, path, offset, PacketSize(entry.header), out);
}

void WritePacketText(const std::string& operand, int64_t offset, TextPart part,
                     std::ostream& out) {
  platform::File file = OpenPacketFile(operand, static_cast<uint64_t>(offset));
  const std::string path = PacketFileName(operand);
  const Listed entry = FindPacket(file, path, offset);
  RefuseCutShort(path, entry);
  const net_header_rec& h = entry.header;
  const uint64_t list_bytes = 2 * uint64_t{h.list_len};
  const int64_t list_at = Within(entry, kHeaderSize);
  uint64_t skip = 0;
  if (h.main_type == kMainTypeNameMail || h.main_type == kMainTypeProcessed) {
    // The host ends the name with a NUL; a name that ends at another
    // control byte keeps that byte in the text, as it may be a line end.
    skip = entry.name.size();
    // A name may fill the whole text; the byte behind it would then belong to the next packet or
    // lie past the end of the file. For the name ANN and a NUL in a text of 10 bytes, skip goes
    // from 3 to 4 and 6 bytes are written.
    if (skip < h.length &&
        ByteAt(file, path, Within(entry, PacketTextOffset(h) + skip)) == '\0') {
      ++skip;
    }
  }
  if (part == TextPart::kListAndText) {
    WriteRange(file, path, list_at, list_bytes, out);
  }
  // The subtraction cannot wrap: the name is part of the text, and skip grows past it only while
  // below the length.
  WriteRange(file, path, Within(entry, PacketTextOffset(h) + skip),
             h.length - skip, out);
}

void RequeuePacket(const std::string& path, int64_t offset, std::ostream& out) {
  // Declared before the file, so it is destroyed after it, also when an exception is thrown: the
  // file is closed while the lock is still held.
  platform::DirectoryLock lock;
  LockNetwork(lock, path);
  platform::File file = OpenForWriting(path);
  const Listed entry = FindPacket(file, path, offset);
  const std::string refusal = RequeueRefusal(entry);
  if (!refusal.empty()) {
    throw std::runtime_error("the packet at " + At(offset, path) +
                             " is not requeued: " + refusal);
  }
  // The header as checked goes along, so that a packet which no longer matches it is reported
  // instead of being requeued.
  switch (packet::Requeue(file, offset, entry.header)) {
    case packet::MarkResult::kWritten:
      break;
    case packet::MarkResult::kAlreadySet:
    case packet::MarkResult::kChanged:
      throw std::runtime_error("the packet at " + At(offset, path) +
                               " changed while it was requeued; it is left "
                               "as it is now");
    case packet::MarkResult::kReadFailed:
      throw SystemError("cannot read", path);
    case packet::MarkResult::kWriteFailed:
      throw SystemError("cannot write", path);
  }
  // Success is printed only once the data is synced and the file closed. A failure here comes
  // after the mark was written, so the packet may already be pending again.
  if (!file.SyncData() || !file.Close()) {
    throw SystemError("cannot write", path);
  }
  out << "requeued " << At(offset, path) << ": the mail for \""
      << ShowText(entry.name) << "\" from " << entry.header.fromuser << "@"
      << entry.header.fromsys << " is pending again (main_type 65535 -> 7)\n";
}

}  // namespace netpkt
