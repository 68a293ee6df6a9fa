// netpkt list: the scan of a packet file by its headers, and its rows.
#include "tools/netpkt_list.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "include/text.h"
#include "packet/name.h"
#include "packet/network_lock.h"
#include "packet/queue_file.h"
#include "packet/queue_match.h"
#include "packet/walk.h"
#include "platform/checked_open.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "tools/netpkt_error.h"
#include "tools/netpkt_json.h"
#include "tools/netpkt_text.h"

namespace netpkt {
namespace {

// The name and the notice of `entry`, read from `file` at `path`.
void Summarise(platform::File& file, const std::string& path, Listed& entry) {
  const uint16_t type = entry.header.main_type;
  if (type == kMainTypeNameMail || type == kMainTypeProcessed) {
    char name[packet::kNameMax + 1];
    if (!packet::ReadRecipientName(file, entry.offset, entry.header, name)) {
      throw SystemError("cannot read", path);
    }
    entry.name = name;
  } else if (type == kMainTypeSsm) {
    // The buffer is bounded by kNoticeShown, not by the length the header claims, so a packet that
    // claims gigabytes costs no more memory than a short one.
    std::string text(static_cast<size_t>(
                         std::min<uint64_t>(entry.header.length, kNoticeShown)),
                     '\0');
    const int64_t got = file.ReadAt(
        text.data(), text.size(),
        entry.offset + static_cast<int64_t>(PacketTextOffset(entry.header)));
    if (got < 0) {
      throw SystemError("cannot read", path);
    }
    // A file that ends inside the notice gives fewer bytes than asked for. Shrinking to what was
    // read keeps the zero fill out of the text, and its size then tells below whether the full
    // kNoticeShown bytes were there.
    text.resize(static_cast<size_t>(got));
    const size_t nul = text.find('\0');
    entry.notice = text.substr(0, nul);
    // Cut means three things together: no NUL among the bytes read, a full kNoticeShown of them,
    // and a header that claims more. A notice of exactly kNoticeShown bytes is whole, and one that
    // the file itself ends early is not marked here.
    entry.notice_cut = nul == std::string::npos &&
                       text.size() == kNoticeShown &&
                       entry.header.length > kNoticeShown;
  }
}

// User 1 on system 2 gives "1@2". With 16-bit parts the longest result is "65535@65535", 11
// characters, which is the width of the FROM and TO columns in TableRow.
std::string Address(uint16_t user, uint16_t system) {
  return std::to_string(user) + "@" + std::to_string(system);
}

std::string Summary(const Listed& entry) {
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
    // Other packet types have no text so far, so their note starts the summary without a blank
    // before it.
    summary += (summary.empty() ? "" : " ");
    summary += "(cut short: " + std::to_string(entry.missing_bytes) +
               " bytes missing)";
  }
  return summary;
}

// What the queue knows of a pending message, as " [...]" behind its row.
std::string QueueText(const QueueView& view) {
  const packet::queue_entry_rec* q = view.queued;
  if (q == nullptr) {
    return "";
  }
  std::string text = " [" + std::to_string(q->attempts) +
                     (q->attempts == 1 ? " attempt, " : " attempts, ");
  // The turn picks the middle of the text. An entry with 2 attempts that is not yet due reads " [2
  // attempts, next try after TIME; last: REASON]".
  switch (view.turn) {
    case packet::Turn::kHeld:
      text +=
          (q->flags & packet::kEntryGivenUp) != 0 ? "held: given up" : "held";
      break;
    case packet::Turn::kNotDue:
      text += "next try after " + platform::LocalIsoTimeAt(q->next_due);
      break;
    case packet::Turn::kDispatch:
      text += "due now";
      break;
  }
  // LastReason is empty before the first attempt, which would leave a bare "; last: " behind.
  if (q->attempts > 0) {
    text += "; last: " + LastReason(*q);
  }
  return text + "]";
}

// An ISO time of the queue's, or null for none (0).
void TimeField(JsonObject& object, std::string_view key, int64_t seconds) {
  if (seconds > 0) {
    object.String(key, platform::LocalIsoTimeAt(seconds));
  } else {
    object.Null(key);
  }
}

// The queue's fields of a pending message, null where it knows nothing.
void QueueFields(const QueueView& view, JsonObject& object) {
  const packet::queue_entry_rec* q = view.queued;
  // These four fields have a value even without a queue entry: attempts falls back to 0 and
  // given_up to false, while held and due come from view.turn, which ViewOf sets for a null entry
  // too.
  object.Number("attempts", q != nullptr ? q->attempts : 0)
      .Bool("held", view.turn == packet::Turn::kHeld)
      .Bool("given_up", q != nullptr && (q->flags & packet::kEntryGivenUp) != 0)
      .Bool("due", view.turn == packet::Turn::kDispatch);
  if (q == nullptr) {
    object.Null("next_due").Null("first_attempt").Null("last_attempt");
  } else {
    // A held message shows no next time, whatever next_due holds: 0 makes TimeField write null.
    TimeField(object, "next_due",
              view.turn == packet::Turn::kHeld ? 0 : q->next_due);
    // Until an attempt has been made the two attempt times are written as null, without looking at
    // what the record holds in them.
    TimeField(object, "first_attempt", q->attempts > 0 ? q->first_attempt : 0);
    TimeField(object, "last_attempt", q->attempts > 0 ? q->last_attempt : 0);
  }
  // Null covers two cases alike, no queue entry and an entry with no attempts yet. Both write the
  // three keys as null, so the set of keys stays the same for each message that gets queue fields.
  const char* outcome = q != nullptr ? LastOutcome(*q) : nullptr;
  if (outcome == nullptr) {
    object.Null("outcome").Null("status").Null("reason");
    return;
  }
  object.String("outcome", outcome);
  if (q->last_status == 0) {  // no handler ran: there is no status
    object.Null("status");
  } else {
    object.Signed("status", q->last_status);
  }
  object.String("reason", LastReason(*q));
}

// The words for "state" in JsonRow. A cut-short header never gets here: JsonRow writes
// "cut_header" for it, as its type cannot be known.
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

namespace {

constexpr size_t kSpoolChunk = size_t{1} << 16;

// A stream at standard input copied into an unnamed temporary file, so that
// it can be walked by offsets. With `until`, only as far as the packet that
// starts there reaches, or when none does, as far as the header of the first
// behind it: a writer that never ends (a pipe from /dev/zero) cannot keep
// the command reading, and one that keeps the pipe open is not waited for.
platform::File SpoolStream(platform::File& in, std::optional<uint64_t> until) {
  platform::File spool = platform::OpenTemporaryFile();
  if (!spool.is_open()) {
    throw SystemError("cannot make a temporary file for", kStandardInputName);
  }
  std::vector<char> buffer(kSpoolChunk);
  uint64_t held = 0;
  // Copies until the spool holds `want` bytes; false when the stream ended
  // first. Never asks for more than `want`.
  auto fill = [&](uint64_t want) {
    // held lives outside the lambda and counts over all calls, so asking for bytes already copied
    // returns true without reading. From an empty spool, a want of 100000 takes two reads: 65536
    // bytes, then 34464.
    while (held < want) {
      const auto wanted =
          static_cast<size_t>(std::min<uint64_t>(want - held, buffer.size()));
      const int64_t got = in.Read(buffer.data(), wanted);
      if (got < 0) {
        throw SystemError("cannot read", kStandardInputName);
      }
      if (got > 0 &&
          spool.Write(buffer.data(), static_cast<size_t>(got)) != got) {
        throw SystemError("cannot copy", kStandardInputName);
      }
      held += static_cast<uint64_t>(got);
      if (static_cast<size_t>(got) < wanted) {
        return false;  // a short read comes only at the end
      }
    }
    return true;
  };
  if (!until) {
    (void)fill(UINT64_MAX);  // to its end, however far that is
    return spool;
  }
  // The header is fetched before next is compared with *until. With *until 100 and packets of 60
  // and 50 bytes, next goes 0, 60, 110: the header at 110 is copied too, then 110 <= 100 fails and
  // the loop ends. A stream that ends before a whole header stops it as well, and what was copied
  // is kept.
  for (uint64_t next = 0; fill(next + kHeaderSize) && next <= *until;) {
    net_header_rec header;
    // The header is read back from the spool by offset, since the pipe cannot be read twice. Later
    // fills go on appending, so ReadAt must leave the spool's write position alone.
    if (spool.ReadAt(&header, kHeaderSize, static_cast<int64_t>(next)) !=
        static_cast<int64_t>(kHeaderSize)) {
      throw SystemError("cannot read back", kStandardInputName);
    }
    const uint64_t end = next + PacketSize(header);
    if (next == *until) {
      (void)fill(end);  // a packet the stream cuts short is shown as such
      break;
    }
    next = end;
  }
  return spool;
}

platform::File OpenStandardInput(std::optional<uint64_t> until) {
  platform::File in = platform::OpenStandardInput();
  if (!in.is_open()) {
    throw SystemError("cannot read", kStandardInputName);
  }
  const std::optional<platform::FileKind> kind = platform::KindOf(in);
  if (!kind) {
    throw SystemError("cannot examine", kStandardInputName);
  }
  // A regular file already allows reads by offset, so it is returned as it is and `until` plays no
  // part. A stream has to be spooled first, and the other kinds are refused.
  switch (*kind) {
    case platform::FileKind::kRegular:
      return in;  // read by its offsets, from its first byte on
    case platform::FileKind::kStream:
      return SpoolStream(in, until);
    case platform::FileKind::kDirectory:
      throw std::runtime_error(std::string(kStandardInputName) +
                               ": is a directory");
    case platform::FileKind::kOther:
      break;
  }
  throw std::runtime_error(std::string(kStandardInputName) +
                           ": neither a regular file nor a pipe");
}

}  // namespace

// Turns the operand for standard input into the name that messages show; other paths pass through
// unchanged. OpenPacketFile needs the operand itself, so convert for messages, not before opening.
std::string PacketFileName(const std::string& path) {
  return path == kStandardInputOperand ? kStandardInputName : path;
}

platform::File OpenPacketFile(const std::string& path,
                              std::optional<uint64_t> until) {
  if (path == kStandardInputOperand) {
    return OpenStandardInput(until);
  }
  // Opened without waiting and kept only when regular: a FIFO at the name
  // would hang the command, a device such as /dev/zero never end.
  platform::CheckedFile opened =
      platform::OpenRegular(path, platform::Access::kReadOnly);
  // The checks not named here fall through to the refusal below. They do not go through
  // SystemError, because the open itself did not fail and errno would explain nothing.
  switch (opened.check) {
    case platform::OpenCheck::kOk:
      // A member of a local object is not moved implicitly on return, so the move is spelled out.
      return std::move(opened.file);
    case platform::OpenCheck::kFailed:
      throw SystemError("cannot open", path);
    default:
      break;
  }
  // The path is looked at again just to word the message. The refusal is already settled, so a
  // change at the path in between can alter the wording but not the result.
  const bool directory =
      platform::KindOfPath(path) == platform::FileKind::kDirectory;
  throw std::runtime_error(ShowText(path) + (directory
                                                 ? ": is a directory"
                                                 : ": not a regular file"));
}

// Walks the packets in file order and hands each to `visit`, until the walk ends, `visit` returns
// kStop or a cut-short header has been shown. `path` serves the messages alone; reading goes
// through `file`. The entry passed to `visit` is reused for the next packet, so a visitor must
// copy what it wants to keep.
void ScanPacketFile(platform::File& file, const std::string& path,
                    Summaries summaries,
                    const std::function<Visit(const Listed&)>& visit) {
  packet::Walk walk(file);
  Listed entry;
  while (true) {
    switch (walk.Next(&entry)) {
      case packet::Step::kEntry:
        break;
      case packet::Step::kEnd:
        return;
      case packet::Step::kError:
        throw SystemError("cannot read", path);
    }
    // One Listed serves the whole scan. Without this reset a packet that has neither name nor
    // notice would show those of the packet before it.
    entry.name.clear();
    entry.notice.clear();
    entry.notice_cut = false;
    // With tail_bytes set the header is incomplete, so its type and lengths cannot guide a read.
    if (entry.tail_bytes == 0 && summaries == Summaries::kRead) {
      Summarise(file, path, entry);
    }
    // A cut-short header is the last thing in the file: it is still shown to the visitor, and then
    // the scan ends whatever the visitor returned.
    if (visit(entry) == Visit::kStop || entry.tail_bytes > 0) {
      return;
    }
  }
}

std::optional<packet::QueueState> ReadQueueBeside(const std::string& path,
                                                  std::ostream& err) {
  const std::string dir(packet::NetworkDirectoryOf(path));
  // dir must be a prefix of path that keeps its separator, so that the rest is the bare file name:
  // "net/LOCAL.NET" less "net/" leaves "LOCAL.NET". Letter case is ignored. A file of another name
  // has no queue, and that is no error, so nothing is printed.
  if (!EqualFoldAscii(std::string_view(path).substr(dir.size()), "LOCAL.NET")) {
    return std::nullopt;
  }
  packet::QueueState state;
  const packet::StateLoad load =
      packet::LoadQueueState(dir, &state, packet::Refused::kLeave);
  switch (load.result) {
    case packet::StateLoad::Result::kLoaded:
      return state;
    case packet::StateLoad::Result::kAbsent:
      return std::nullopt;
    // A queue state that cannot be used does not stop the command. The reason goes to `err`, and
    // the caller gets the same empty result as for an absent one.
    default:
      err << "netpkt: " << ShowText(dir + packet::kQueueStateFile) << " is "
          << load.why << "; shown without the queue\n";
      return std::nullopt;
  }
}

std::optional<packet::QueueState> QueueFoundIn(const packet::QueueState* queue,
                                               platform::File& file) {
  if (queue == nullptr) {
    return std::nullopt;
  }
  // Works on a copy, so the caller's state keeps its entries as loaded while this one is matched
  // to the file now open.
  packet::QueueState found = *queue;
  // A file that cannot be read leaves the state as it was: the scan says.
  (void)packet::RefindEntries(&found, file);
  return found;
}

// Pass a state from QueueFoundIn for the same file, as ListPacketFile does. The view holds a bare
// pointer, null when the queue has no entry for the message, so keep the state alive and unchanged
// while the view is in use.
QueueView ViewOf(const packet::QueueState& state, platform::File& file,
                 const packet::Entry& entry, int64_t now) {
  QueueView view;
  view.queued = packet::CountingEntry(state, file, entry);
  view.turn = packet::TurnOf(view.queued, packet::Retrying::kYes, now);
  return view;
}

const char* LastOutcome(const packet::queue_entry_rec& queued) {
  if (queued.attempts == 0) {
    return nullptr;
  }
  // Status 0 after an attempt means that no handler ran, not success. A handler that could not be
  // started (-1) counts as "failed" here; LastReason tells it apart.
  switch (queued.last_status) {
    case 0:
      return "not_run";
    case packet::kHandlerTempFail:
      return "deferred";
    default:
      return "failed";
  }
}

std::string LastReason(const packet::queue_entry_rec& queued) {
  if (queued.attempts == 0) {
    return "";
  }
  std::string reason;
  switch (queued.last_status) {
    case 0:
      reason = "no handler ran";
      break;
    case -1:
      reason = "the handler could not be started";
      break;
    case packet::kHandlerTempFail:
      reason = "the handler asked for a later try (status 75)";
      break;
    default:
      reason =
          "the handler ended with status " + std::to_string(queued.last_status);
      break;
  }
  // The prefix goes before the last reason instead of replacing it. Status 1 after 5 attempts
  // gives "given up after 5 attempts: the handler ended with status 1".
  if ((queued.flags & packet::kEntryGivenUp) != 0) {
    reason = "given up after " + std::to_string(queued.attempts) +
             " attempts: " + reason;
  }
  return reason;
}

const char kTableHeading[] =
    "    OFFSET  FROM         TO           TYPE          LIST      LENGTH  "
    "SUMMARY";

std::string TableRow(const Listed& entry, const QueueView* view) {
  char row[160];
  if (entry.tail_bytes > 0) {
    (void)std::snprintf(
        row, sizeof row, "%10lld  cut-short header: %llu of %zu bytes",
        static_cast<long long>(entry.offset),
        static_cast<unsigned long long>(entry.tail_bytes), kHeaderSize);
    return row;
  }
  const net_header_rec& h = entry.header;
  const std::string type =
      std::to_string(h.main_type) + "/" + std::to_string(h.minor_type);
  (void)std::snprintf(row, sizeof row,
                      "%10lld  %-11s  %-11s  %-11s  %5u  %10u  ",
                      static_cast<long long>(entry.offset),
                      Address(h.fromuser, h.fromsys).c_str(),
                      Address(h.touser, h.tosys).c_str(), type.c_str(),
                      unsigned{h.list_len}, unsigned{h.length});
  // The summary is joined as a string, outside the fixed buffer, because names and notices have no
  // place in its size; snprintf would cut them off at the end of row.
  std::string line = row + Summary(entry);
  // A packet without a summary would end in the two blanks after LENGTH. The trim comes before the
  // queue text, which brings its own leading blank.
  line.erase(line.find_last_not_of(' ') + 1);
  if (view != nullptr) {
    line += QueueText(*view);
  }
  return line;
}

// The names of the delivery log's for the same things (offset, from, to,
// recipient, next_due), its escaping of host bytes, and
// its "schema"; the header's fields by their own names.
std::string JsonRow(const Listed& entry, const QueueView* view) {
  JsonObject object;
  // A walk's offsets are never negative.
  object.Number("schema", 1)
      .Number("offset", static_cast<uint64_t>(entry.offset));
  // With an incomplete header the object ends early: schema, offset, state and the number of
  // header bytes present, and none of the header's fields.
  if (entry.tail_bytes > 0) {
    return object.String("state", "cut_header")
        .Number("bytes", entry.tail_bytes)
        .str();
  }
  const net_header_rec& h = entry.header;
  object.String("state", Status(h.main_type))
      .String("from", Address(h.fromuser, h.fromsys))
      .String("to", Address(h.touser, h.tosys))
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
  // Null says that this type of packet has no recipient, which keeps it apart from a mail packet
  // whose name is empty. The notice below follows the same rule.
  if (mail) {
    object.String("recipient", entry.name);
  } else {
    object.Null("recipient");
  }
  if (h.main_type == kMainTypeSsm) {
    object.String("notice", entry.notice);
  } else {
    object.Null("notice");
  }
  object.Bool("notice_cut", entry.notice_cut)
      .Number("missing_bytes", entry.missing_bytes);
  // Without a view the queue's keys are left out altogether. With a view whose entry is null they
  // are present, mostly as null, so a reader can tell "no queue was read" from "the queue does not
  // know this message".
  if (view != nullptr && h.main_type == kMainTypeNameMail) {
    QueueFields(*view, object);
  }
  return object.str();
}

// Opens the file, matches the queue to it, then prints from inside the scan, one row at a time, so
// the listing is never held in memory. `now` is fixed by the caller, so all rows judge what is due
// by the same moment.
void ListPacketFile(const std::string& operand, Format format, Only only,
                    std::ostream& out, const packet::QueueState* queue,
                    int64_t now) {
  platform::File file = OpenPacketFile(operand);
  const std::string path = PacketFileName(operand);
  const std::optional<packet::QueueState> found = QueueFoundIn(queue, file);
  // The first entry prints the opening, so that a file which cannot be
  // opened leaves no half a listing behind the message.
  bool first = true;
  ScanPacketFile(file, path, Summaries::kRead, [&](const Listed& entry) {
    const bool pending =
        entry.tail_bytes == 0 && entry.header.main_type == kMainTypeNameMail;
    std::optional<QueueView> view;
    // The queue is asked about whole pending packets alone; other rows keep an empty view and show
    // no queue text.
    if (found && pending) {
      view = ViewOf(*found, file, entry, now);
    }
    // Held is known from the queue alone, so without a queue state kHeld lists nothing. kPending
    // needs no queue and includes the held messages.
    if ((only == Only::kPending && !pending) ||
        (only == Only::kHeld && (!view || view->turn != packet::Turn::kHeld))) {
      return Visit::kGoOn;
    }
    const QueueView* shown = view ? &*view : nullptr;
    if (format == Format::kTable) {
      out << (first ? std::string(kTableHeading) + "\n" : "")
          << TableRow(entry, shown) << '\n';
    } else {
      // The separator goes before each row, as it is not known whether another will follow. Two
      // rows give "[", row, ",", row, and the closing "]" is written after the scan.
      out << (first ? "[\n  " : ",\n  ") << JsonRow(entry, shown);
    }
    first = false;
    return Visit::kGoOn;
  });
  // If no row was printed, the opening is still due: a table shows its heading alone, and JSON
  // gives "[]", a valid empty array.
  if (format == Format::kTable) {
    out << (first ? std::string(kTableHeading) + "\n" : "");
  } else {
    out << (first ? "[]\n" : "\n]\n");
  }
}

}  // namespace netpkt
