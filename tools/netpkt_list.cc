// netpkt list: the scan of a packet file by its headers, and its rows.
#include "tools/netpkt_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "dispatcher/QUORP.h"
#include "platform/file_util.h"
#include "tools/netpkt_error.h"
#include "tools/netpkt_json.h"
#include "tools/netpkt_text.h"

namespace netpkt {
namespace {

class PacketReader {
 public:
  PacketReader(platform::File& file, const std::string& path)
      : file_(file), path_(path) {
    const int64_t length = file.Length();
    if (length < 0) {
      throw SystemError("cannot find the size of", path);
    }
    size_ = static_cast<uint64_t>(length);
  }

  uint64_t size() const { return size_; }

  // Reads up to `count` bytes (at most kWindow) at `offset`, stopping at
  // the end of the file. Served from a window of the file, so a run of
  // small packets costs one read per window, not one read each.
  std::string ReadAt(uint64_t offset, uint64_t count) {
    if (offset >= size_) {
      return {};
    }
    const uint64_t wanted = std::min({count, size_ - offset, kWindow});
    if (offset < window_at_ || offset + wanted > window_at_ + window_.size()) {
      Fill(offset);
    }
    const size_t start = static_cast<size_t>(offset - window_at_);
    return window_.substr(start, static_cast<size_t>(wanted));
  }

 private:
  static constexpr uint64_t kWindow = 1 << 16;

  void Fill(uint64_t offset) {
    window_.resize(static_cast<size_t>(std::min(kWindow, size_ - offset)));
    window_at_ = offset;
    const int64_t got = file_.ReadAt(window_.data(), window_.size(),
                                     static_cast<int64_t>(offset));
    if (got < 0 || static_cast<uint64_t>(got) != window_.size()) {
      window_.clear();
      if (got < 0) {
        throw SystemError("cannot read", path_);
      }
      // Someone cut the file while it was read.
      throw std::runtime_error("cannot read " + ShowText(path_) +
                               " at offset " + std::to_string(offset) +
                               ": the file ends early");
    }
  }

  platform::File& file_;
  const std::string& path_;
  uint64_t size_ = 0;
  std::string window_;  // the file's bytes from window_at_ on
  uint64_t window_at_ = 0;
};

void Summarise(PacketReader& reader, uint64_t text_at, Entry& entry) {
  const uint16_t type = entry.header.main_type;
  if (type == kMainTypeNameMail || type == kMainTypeProcessed) {
    // The dispatcher reads the name from the packet's own text only.
    const std::string start = reader.ReadAt(
        text_at, std::min<uint64_t>(kNameMax, entry.header.length));
    entry.name = start.substr(
        0,
        CutRecipientName(reinterpret_cast<const unsigned char*>(start.data()),
                         start.size()));
  } else if (type == kMainTypeSsm) {
    const uint64_t wanted =
        std::min<uint64_t>(entry.header.length, kNoticeShown);
    const std::string text = reader.ReadAt(text_at, wanted);
    const size_t nul = text.find('\0');
    entry.notice = text.substr(0, nul);
    entry.notice_cut = nul == std::string::npos &&
                       text.size() == kNoticeShown &&
                       entry.header.length > kNoticeShown;
  }
}

std::string Address(uint16_t user, uint16_t system) {
  return std::to_string(user) + "@" + std::to_string(system);
}

std::string Summary(const Entry& entry) {
  std::string summary;
  switch (entry.header.main_type) {
    case kMainTypeNameMail:
      summary = "pending \"" + ShowText(entry.name) + "\"";
      break;
    case kMainTypeProcessed:
      summary = "processed \"" + ShowText(entry.name) + "\"";
      break;
    case kMainTypeSsm:
      summary = "notice \"" + ShowText(entry.notice) + "\"" +
                (entry.notice_cut ? "..." : "");
      break;
    default:
      break;
  }
  if (entry.missing_bytes > 0) {
    summary += (summary.empty() ? "" : " ");
    summary += "(cut short: " + std::to_string(entry.missing_bytes) +
               " bytes missing)";
  }
  return summary;
}

const char* Status(uint16_t main_type) {
  switch (main_type) {
    case kMainTypeNameMail:
      return "pending";
    case kMainTypeProcessed:
      return "processed";
    case kMainTypeSsm:
      return "notice";
    default:
      return "other";
  }
}

}  // namespace

platform::File OpenPacketFile(const std::string& path) {
  platform::File file = platform::OpenFile(path, platform::Access::kReadOnly,
                                           platform::Create::kNo);
  if (!file.is_open()) {
    throw SystemError("cannot open", path);
  }
  const std::optional<platform::FileKind> kind = platform::KindOf(file);
  if (!kind) {
    throw SystemError("cannot examine", path);
  }
  if (*kind == platform::FileKind::kDirectory) {
    throw std::runtime_error(ShowText(path) + ": is a directory");
  }
  return file;
}

void ScanPacketFile(platform::File& file, const std::string& path,
                    Summaries summaries,
                    const std::function<Visit(const Entry&)>& visit) {
  PacketReader reader(file, path);
  const uint64_t size = reader.size();
  uint64_t offset = 0;
  while (offset < size) {
    Entry entry;
    entry.offset = offset;
    if (size - offset < kHeaderSize) {
      entry.tail_bytes = size - offset;
      (void)visit(entry);  // the last entry either way
      return;
    }
    const std::string head = reader.ReadAt(offset, kHeaderSize);
    std::memcpy(&entry.header, head.data(), sizeof entry.header);
    const uint64_t text_at = offset + PacketTextOffset(entry.header);
    const uint64_t end = offset + PacketSize(entry.header);
    entry.missing_bytes = end > size ? end - size : 0;
    if (summaries == Summaries::kRead) {
      Summarise(reader, text_at, entry);
    }
    if (visit(entry) == Visit::kStop) {
      return;
    }
    offset = end;
  }
}

const char kTableHeading[] =
    "    OFFSET  FROM         TO           TYPE          LIST      LENGTH  "
    "SUMMARY";

std::string TableRow(const Entry& entry) {
  char row[160];
  if (entry.tail_bytes > 0) {
    (void)std::snprintf(
        row, sizeof row, "%10llu  cut-short header: %llu of %zu bytes",
        static_cast<unsigned long long>(entry.offset),
        static_cast<unsigned long long>(entry.tail_bytes), kHeaderSize);
    return row;
  }
  const net_header_rec& h = entry.header;
  const std::string type =
      std::to_string(h.main_type) + "/" + std::to_string(h.minor_type);
  (void)std::snprintf(row, sizeof row,
                      "%10llu  %-11s  %-11s  %-11s  %5u  %10u  ",
                      static_cast<unsigned long long>(entry.offset),
                      Address(h.fromuser, h.fromsys).c_str(),
                      Address(h.touser, h.tosys).c_str(), type.c_str(),
                      unsigned{h.list_len}, unsigned{h.length});
  std::string line = row + Summary(entry);
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

std::string JsonRow(const Entry& entry) {
  JsonObject object;
  object.Number("offset", entry.offset);
  if (entry.tail_bytes > 0) {
    return object.String("status", "cut_header")
        .Number("bytes", entry.tail_bytes)
        .str();
  }
  const net_header_rec& h = entry.header;
  object.String("status", Status(h.main_type))
      .Number("fromuser", h.fromuser)
      .Number("fromsys", h.fromsys)
      .Number("touser", h.touser)
      .Number("tosys", h.tosys)
      .Number("main_type", h.main_type)
      .Number("minor_type", h.minor_type)
      .Number("list_len", h.list_len)
      .Number("daten", h.daten)
      .Number("length", h.length)
      .Number("method", h.method);
  const bool mail =
      h.main_type == kMainTypeNameMail || h.main_type == kMainTypeProcessed;
  if (mail) {
    object.String("name", DecodeCp437(entry.name));
  } else {
    object.Null("name");
  }
  if (h.main_type == kMainTypeSsm) {
    object.String("notice", DecodeCp437(entry.notice));
  } else {
    object.Null("notice");
  }
  return object.Bool("notice_cut", entry.notice_cut)
      .Number("missing_bytes", entry.missing_bytes)
      .str();
}

void ListPacketFile(const std::string& path, Format format, std::ostream& out) {
  platform::File file = OpenPacketFile(path);
  // The first entry prints the opening, so that a file which cannot be
  // opened leaves no half a listing behind the message.
  bool first = true;
  if (format == Format::kTable) {
    ScanPacketFile(file, path, Summaries::kRead, [&](const Entry& entry) {
      out << (first ? std::string(kTableHeading) + "\n" : "") << TableRow(entry)
          << '\n';
      first = false;
      return Visit::kGoOn;
    });
    out << (first ? std::string(kTableHeading) + "\n" : "");
    return;
  }
  ScanPacketFile(file, path, Summaries::kRead, [&](const Entry& entry) {
    out << (first ? "[\n  " : ",\n  ") << JsonRow(entry);
    first = false;
    return Visit::kGoOn;
  });
  out << (first ? "[]\n" : "\n]\n");
}

}  // namespace netpkt
