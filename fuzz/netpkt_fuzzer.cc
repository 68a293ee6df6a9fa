// Fuzz target: netpkt's reading of an arbitrary packet file, through the
// library's list, list --json, show (fields and --raw) and requeue. Every
// byte of the file must be accounted for by the listed entries, each entry
// must agree with a walk of the file made here, show must give each
// listed packet's bytes and refuse every other offset, and requeue may
// change only main_type of processed mail.
// Input: the bytes of the packet file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/flat_json.h"
#include "fuzz/fuzz_host.h"
#include "include/host_records.h"
#include "tools/netpkt_error.h"
#include "tools/netpkt_list.h"
#include "tools/netpkt_show.h"
#include "tools/netpkt_status.h"

namespace {

constexpr size_t kHeaderSize = sizeof(net_header_rec);
constexpr uint64_t kNameMax = 60;
constexpr uint64_t kNoticeShown = 1024;
// Entries shown by offset: the first ones and the last. Each show scans the
// file from its start, so showing them all would cost the square of their
// number.
constexpr size_t kShownMax = 8;
constexpr char kFile[] = "PKT.NET";

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

// An entry of the file as walked here: a packet, or a tail too short to be
// a header.
struct Walked {
  uint64_t offset = 0;
  uint64_t tail = 0;  // a header cut short: the bytes left
  net_header_rec header{};
  uint64_t declared = 0;  // the packet's size by its header
  uint64_t missing = 0;   // of those, the bytes beyond the end of the file
  std::string name;       // mail: the recipient name
  std::string notice;     // a notice: its text up to its NUL, bounded
  bool notice_cut = false;
};

bool IsMail(uint16_t main_type) {
  return main_type == kMainTypeNameMail || main_type == kMainTypeProcessed;
}

std::vector<Walked> Walk(std::string_view bytes) {
  std::vector<Walked> entries;
  uint64_t offset = 0;
  while (offset < bytes.size()) {
    Walked w;
    w.offset = offset;
    if (bytes.size() - offset < kHeaderSize) {
      w.tail = bytes.size() - offset;
      entries.push_back(w);
      break;
    }
    std::memcpy(&w.header, bytes.data() + offset, kHeaderSize);
    const uint64_t text =
        offset + kHeaderSize + 2 * uint64_t{w.header.list_len};
    w.declared = text + w.header.length - offset;
    w.missing = offset + w.declared > bytes.size()
                    ? offset + w.declared - bytes.size()
                    : 0;
    // The text as far as the file holds it.
    const std::string_view held =
        text < bytes.size()
            ? bytes.substr(static_cast<size_t>(text),
                           static_cast<size_t>(std::min<uint64_t>(
                               w.header.length, bytes.size() - text)))
            : std::string_view();
    if (IsMail(w.header.main_type)) {
      for (const char c : held.substr(0, kNameMax)) {
        if (static_cast<unsigned char>(c) <= 13) {
          break;
        }
        w.name += c;
      }
    } else if (w.header.main_type == kMainTypeSsm) {
      const std::string_view shown = held.substr(0, kNoticeShown);
      w.notice = std::string(shown.substr(0, shown.find('\0')));
      w.notice_cut = shown.find('\0') == std::string_view::npos &&
                     shown.size() == kNoticeShown &&
                     w.header.length > kNoticeShown;
    }
    entries.push_back(w);
    offset += w.declared;
  }
  return entries;
}

// The entries as netpkt scans them equal the walk, and together they hold
// every byte of the file once.
void CheckScan(const std::vector<Walked>& walked, uint64_t size) {
  platform::File file = netpkt::OpenPacketFile(kFile);
  std::vector<netpkt::Listed> scanned;
  netpkt::ScanPacketFile(file, kFile, netpkt::Summaries::kRead,
                         [&](const netpkt::Listed& entry) {
                           scanned.push_back(entry);
                           return netpkt::Visit::kGoOn;
                         });
  Check(scanned.size() == walked.size());
  uint64_t covered = 0;
  for (size_t i = 0; i < scanned.size(); ++i) {
    const netpkt::Listed& e = scanned[i];
    const Walked& w = walked[i];
    Check(e.offset >= 0 && static_cast<uint64_t>(e.offset) == covered &&
          covered == w.offset);
    Check(e.tail_bytes == w.tail && e.missing_bytes == w.missing);
    Check(std::memcmp(&e.header, &w.header, kHeaderSize) == 0);
    Check(e.name == w.name && e.notice == w.notice &&
          e.notice_cut == w.notice_cut);
    covered += e.tail_bytes > 0 ? e.tail_bytes : w.declared - e.missing_bytes;
  }
  Check(covered == size);
}

bool HasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    lines.push_back(fuzz::TakeUntil(text, '\n'));
  }
  return lines;
}

// The table: the heading and one row per entry, each beginning with the
// entry's offset, saying what is cut short, and free of control bytes.
void CheckTable(const std::vector<Walked>& walked) {
  std::ostringstream out;
  netpkt::ListPacketFile(kFile, netpkt::Format::kTable, netpkt::Only::kAll, out,
                         nullptr, 0);
  const std::string text = out.str();
  Check(text.ends_with('\n'));
  const std::vector<std::string_view> rows = Lines(text);
  Check(rows.size() == walked.size() + 1 && rows[0] == netpkt::kTableHeading);
  for (size_t i = 0; i < walked.size(); ++i) {
    const std::string_view row = rows[i + 1];
    const Walked& w = walked[i];
    Check(!HasControlByte(row));
    const std::string offset = std::to_string(w.offset);
    Check(row.size() > 10 &&
          row.substr(10 - offset.size(), offset.size()) == offset &&
          row.substr(0, 10 - offset.size()).find_first_not_of(' ') ==
              std::string_view::npos);
    if (w.tail > 0) {
      Check(row.ends_with("cut-short header: " + std::to_string(w.tail) +
                          " of 24 bytes"));
    } else if (w.missing > 0) {
      Check(row.ends_with("(cut short: " + std::to_string(w.missing) +
                          " bytes missing)"));
    }
  }
}

// A text of the file as netpkt's JSON gives it: valid UTF-8 with one
// character for each byte, the ASCII ones unchanged.
void CheckDecoded(const std::string& utf8, std::string_view bytes) {
  size_t characters = 0;
  Check(fuzz::IsUtf8(utf8, &characters) && characters == bytes.size());
  size_t at = 0;
  for (const char b : bytes) {
    const auto lead = static_cast<unsigned char>(utf8[at]);
    if (static_cast<unsigned char>(b) < 0x80) {
      Check(utf8[at] == b);
    } else {
      Check(lead >= 0xC2);
    }
    at += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
}

// list --json: one array, an object per entry with the header's fields.
void CheckJson(const std::vector<Walked>& walked) {
  std::ostringstream out;
  netpkt::ListPacketFile(kFile, netpkt::Format::kJson, netpkt::Only::kAll, out,
                         nullptr, 0);
  const std::string text = out.str();
  std::string_view rest = text;
  Check(rest.starts_with('['));
  rest.remove_prefix(1);
  for (size_t i = 0; i < walked.size(); ++i) {
    Check(rest.starts_with(i == 0 ? "\n  " : ",\n  "));
    rest.remove_prefix(i == 0 ? 3 : 4);
    const std::optional<fuzz::JsonFields> fields = fuzz::TakeFlatObject(rest);
    Check(fields.has_value());
    const Walked& w = walked[i];
    const auto is = [&](const char* key, const std::string& value) {
      return fields->count(key) == 1 && fields->at(key) == value;
    };
    Check(is("offset", std::to_string(w.offset)));
    if (w.tail > 0) {
      Check(fields->size() == 4 && is("schema", "1") &&
            is("state", "cut_header") && is("bytes", std::to_string(w.tail)));
      continue;
    }
    const net_header_rec& h = w.header;
    const char* status = h.main_type == kMainTypeNameMail    ? "pending"
                         : h.main_type == kMainTypeProcessed ? "processed"
                         : h.main_type == kMainTypeSsm       ? "notice"
                                                             : "other";
    Check(fields->size() == 19 && is("schema", "1") && is("state", status) &&
          is("from",
             std::to_string(h.fromuser) + "@" + std::to_string(h.fromsys)) &&
          is("to", std::to_string(h.touser) + "@" + std::to_string(h.tosys)) &&
          is("fromuser", std::to_string(h.fromuser)) &&
          is("fromsys", std::to_string(h.fromsys)) &&
          is("touser", std::to_string(h.touser)) &&
          is("tosys", std::to_string(h.tosys)) &&
          is("main_type", std::to_string(h.main_type)) &&
          is("minor_type", std::to_string(h.minor_type)) &&
          is("list_len", std::to_string(h.list_len)) &&
          is("daten", std::to_string(h.daten)) &&
          is("length", std::to_string(h.length)) &&
          is("method", std::to_string(h.method)) &&
          is("missing_bytes", std::to_string(w.missing)) &&
          is("notice_cut", w.notice_cut ? "true" : "false"));
    if (IsMail(h.main_type)) {
      CheckDecoded(fields->at("recipient"), w.name);
    } else {
      Check(is("recipient", "null"));
    }
    if (h.main_type == kMainTypeSsm) {
      CheckDecoded(fields->at("notice"), w.notice);
    } else {
      Check(is("notice", "null"));
    }
  }
  Check(rest == (walked.empty() ? "]\n" : "\n]\n"));
}

// status without a queue: every whole or cut-short packet of pending mail
// counted once, as due, under the name the walk read, and --pending lists
// exactly those.
void CheckStatus(const std::vector<Walked>& walked) {
  const netpkt::QueueSummary summary =
      netpkt::SummariseQueue(kFile, nullptr, 0);
  std::map<std::string, uint64_t> names;
  uint64_t pending = 0;
  for (const Walked& w : walked) {
    if (w.tail == 0 && w.header.main_type == kMainTypeNameMail) {
      ++pending;
      ++names[w.name];
    }
  }
  Check(summary.all.pending == pending && summary.all.due == pending &&
        summary.all.waiting == 0 && summary.all.held == 0 &&
        summary.all.oldest_age == 0 &&
        summary.by_recipient.size() == names.size());
  for (const auto& [name, counts] : summary.by_recipient) {
    Check(names.count(name) == 1 && counts.pending == names[name] &&
          counts.due == counts.pending);
  }
  std::ostringstream out;
  netpkt::ListPacketFile(kFile, netpkt::Format::kTable, netpkt::Only::kPending,
                         out, nullptr, 0);
  Check(Lines(out.str()).size() == pending + 1);
}

// Shows the packet at `offset`: its output, or nullopt when show refused.
std::optional<std::string> Show(uint64_t offset, netpkt::ShowForm form) {
  std::ostringstream out;
  try {
    netpkt::ShowPacket(kFile, static_cast<int64_t>(offset), form, out);
  } catch (const std::runtime_error& error) {
    Check(dynamic_cast<const netpkt::UsageError*>(&error) == nullptr);
    return std::nullopt;
  }
  return out.str();
}

// show at a listed packet gives its fields, and with --raw its bytes when
// it is whole; a header cut short and every offset where no packet starts
// are refused.
void CheckShow(const std::vector<Walked>& walked, std::string_view bytes) {
  for (size_t i = 0; i < walked.size(); ++i) {
    if (i >= kShownMax && i + 1 < walked.size()) {
      continue;
    }
    const Walked& w = walked[i];
    const std::optional<std::string> raw =
        Show(w.offset, netpkt::ShowForm::kRaw);
    const std::optional<std::string> fields =
        Show(w.offset, netpkt::ShowForm::kFields);
    if (w.tail > 0) {
      Check(!raw && !fields);
      continue;
    }
    if (w.missing > 0) {
      Check(!raw);
    } else {
      Check(raw == bytes.substr(static_cast<size_t>(w.offset),
                                static_cast<size_t>(w.declared)));
    }
    Check(
        fields.has_value() &&
        fields->starts_with("offset      " + std::to_string(w.offset) + "\n") &&
        fields->ends_with('\n'));
    for (std::string_view line : Lines(*fields)) {
      Check(!HasControlByte(line));
    }
    // Within the packet no other packet starts.
    if (w.declared > 1 && i < kShownMax / 2) {
      Check(!Show(w.offset + 1, netpkt::ShowForm::kRaw));
    }
  }
  Check(!Show(bytes.size(), netpkt::ShowForm::kRaw));
  Check(!Show(bytes.size() + kHeaderSize, netpkt::ShowForm::kFields));
}

// requeue turns the first processed mail back into pending mail, changing
// main_type alone, or refuses and changes nothing.
void CheckRequeue(const std::vector<Walked>& walked, std::string_view bytes) {
  const auto processed =
      std::find_if(walked.begin(), walked.end(), [](const Walked& w) {
        return w.tail == 0 && w.header.main_type == kMainTypeProcessed;
      });
  const uint64_t offset =
      processed != walked.end() ? processed->offset : bytes.size() / 2;
  const bool may = processed != walked.end() && processed->missing == 0 &&
                   !processed->name.empty();
  std::ostringstream out;
  bool requeued = true;
  try {
    netpkt::RequeuePacket(kFile, static_cast<int64_t>(offset), out);
  } catch (const std::runtime_error& error) {
    Check(dynamic_cast<const netpkt::BusyError*>(&error) == nullptr);
    requeued = false;
  }
  Check(requeued == may);
  std::string expected(bytes);
  if (may) {
    const size_t at =
        static_cast<size_t>(offset) + offsetof(net_header_rec, main_type);
    expected[at] = static_cast<char>(kMainTypeNameMail & 0xFF);
    expected[at + 1] = static_cast<char>(kMainTypeNameMail >> 8);
    Check(out.str().starts_with("requeued offset " + std::to_string(offset)));
  }
  Check(fuzz::ReadHostFile(kFile) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Made on the first input, not at start-up: libFuzzer still writes its
  // own files in the directory it was started in after that.
  static const bool host_made = (fuzz::ResetHost(), true);
  (void)host_made;
  fuzz::EnterHost();
  fuzz::WriteHostFile(kFile, bytes);
  const std::vector<Walked> walked = Walk(bytes);
  CheckScan(walked, bytes.size());
  CheckTable(walked);
  CheckJson(walked);
  CheckStatus(walked);
  CheckShow(walked, bytes);
  CheckRequeue(walked, bytes);
  return 0;
}
