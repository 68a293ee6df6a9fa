// netpkt list: the scan of a packet file by its headers, and its rows.
#include "tools/netpkt_list.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>

#include "dispatcher/QUORP.h"
#include "tools/netpkt_json.h"
#include "tools/netpkt_text.h"

namespace netpkt {
namespace {

// The dispatcher finds the recipient name within this many bytes at the
// start of the text.
constexpr uint64_t kNameRead = 60;

class PacketReader {
 public:
  explicit PacketReader(const std::string& path) : path_(path) {
    if (std::filesystem::is_directory(path)) {
      throw std::runtime_error(ShowText(path) + ": is a directory");
    }
    in_.open(path, std::ios::binary);
    if (!in_) {
      throw std::runtime_error("cannot open " + ShowText(path) + ": " +
                               std::strerror(errno));
    }
    in_.seekg(0, std::ios::end);
    const std::streamoff end = in_.tellg();
    if (end < 0) {
      throw std::runtime_error("cannot find the size of " + ShowText(path));
    }
    size_ = static_cast<uint64_t>(end);
  }

  uint64_t size() const { return size_; }

  // Reads up to `count` bytes (at most kWindow) at `offset`, stopping at
  // the end of the file. Served from a window of the file, so a run of
  // small packets costs one read per window, not a seek and a read each.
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
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(window_.data(), static_cast<std::streamsize>(window_.size()));
    if (static_cast<size_t>(in_.gcount()) != window_.size()) {
      window_.clear();
      throw std::runtime_error("cannot read " + ShowText(path_) +
                               " at offset " + std::to_string(offset));
    }
  }

  std::string path_;
  std::ifstream in_;
  uint64_t size_ = 0;
  std::string window_;  // the file's bytes from window_at_ on
  uint64_t window_at_ = 0;
};

void Summarise(PacketReader& reader, uint64_t text_at, Entry& entry) {
  const uint16_t type = entry.header.main_type;
  if (type == kMainTypeNameMail || type == kMainTypeProcessed) {
    // The dispatcher reads the name from the packet's own text only.
    const std::string start = reader.ReadAt(
        text_at, std::min<uint64_t>(kNameRead, entry.header.length));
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

void ScanPacketFile(const std::string& path, Summaries summaries,
                    const std::function<void(const Entry&)>& visit) {
  PacketReader reader(path);
  const uint64_t size = reader.size();
  uint64_t offset = 0;
  while (offset < size) {
    Entry entry;
    entry.offset = offset;
    if (size - offset < sizeof(net_header_rec)) {
      entry.tail_bytes = size - offset;
      visit(entry);
      return;
    }
    const std::string head = reader.ReadAt(offset, sizeof(net_header_rec));
    std::memcpy(&entry.header, head.data(), sizeof entry.header);
    // list_len and length come from the file: add in 64 bits so nothing
    // wraps.
    const uint64_t text_at =
        offset + sizeof(net_header_rec) + 2 * uint64_t{entry.header.list_len};
    const uint64_t end = text_at + entry.header.length;
    entry.missing_bytes = end > size ? end - size : 0;
    if (summaries == Summaries::kRead) {
      Summarise(reader, text_at, entry);
    }
    visit(entry);
    offset = end;
  }
}

const char kTableHeading[] =
    "    OFFSET  FROM         TO           TYPE          LIST      LENGTH  "
    "SUMMARY";

std::string TableRow(const Entry& entry) {
  char row[160];
  if (entry.tail_bytes > 0) {
    (void)std::snprintf(row, sizeof row,
                        "%10llu  cut-short header: %llu of %zu bytes",
                        static_cast<unsigned long long>(entry.offset),
                        static_cast<unsigned long long>(entry.tail_bytes),
                        sizeof(net_header_rec));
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
  // The first entry prints the opening, so that a file which cannot be
  // opened leaves no half a listing behind the message.
  bool first = true;
  if (format == Format::kTable) {
    ScanPacketFile(path, Summaries::kRead, [&](const Entry& entry) {
      out << (first ? std::string(kTableHeading) + "\n" : "") << TableRow(entry)
          << '\n';
      first = false;
    });
    out << (first ? std::string(kTableHeading) + "\n" : "");
    return;
  }
  ScanPacketFile(path, Summaries::kRead, [&](const Entry& entry) {
    out << (first ? "[\n  " : ",\n  ") << JsonRow(entry);
    first = false;
  });
  out << (first ? "[]\n" : "\n]\n");
}

}  // namespace netpkt
