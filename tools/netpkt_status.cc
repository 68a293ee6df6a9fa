// netpkt status: one scan of the file, counted by the queue's turns.
#include "tools/netpkt_status.h"

#include <cstdio>
#include <optional>
#include <ostream>

#include "platform/clock.h"
#include "tools/netpkt_json.h"
#include "tools/netpkt_text.h"

namespace netpkt {
namespace {

// Counts the pending mail of a packet file, in total and by recipient, and prints the figures as
// text or JSON. SummariseQueue fills a QueueSummary in one scan, and PrintSummary renders it
// without reading the packet file again, so both formats show the same figures. One `now` from the
// caller serves the whole scan, so all messages are judged at the same moment. The queue state may
// be null: messages are then counted with an empty QueueView, and no last run is shown.
void Count(packet::PendingCounts& counts, const QueueView& view, int64_t now) {
  packet::CountPending(&counts, view.queued, view.turn, now);
}

// "3d 04h", "2h 05m", "16m 40s", "9s".
std::string Duration(int64_t seconds) {
  // Prints the largest unit that is not zero and the one below it, and cuts off the rest without
  // rounding: 7559 seconds are 2h 5m 59s and give "2h 05m".
  const int64_t d = seconds / 86400;
  const int64_t h = seconds / 3600 % 24;
  const int64_t m = seconds / 60 % 60;
  const int64_t s = seconds % 60;
  // Holds two full 64-bit numbers: 20 characters each, two unit letters, a space and the NUL make
  // 44.
  char text[48];
  if (d > 0) {
    (void)std::snprintf(text, sizeof text, "%lldd %02lldh",
                        static_cast<long long>(d), static_cast<long long>(h));
  } else if (h > 0) {
    (void)std::snprintf(text, sizeof text, "%lldh %02lldm",
                        static_cast<long long>(h), static_cast<long long>(m));
  } else if (m > 0) {
    (void)std::snprintf(text, sizeof text, "%lldm %02llds",
                        static_cast<long long>(m), static_cast<long long>(s));
  } else {
    (void)std::snprintf(text, sizeof text, "%llds", static_cast<long long>(s));
  }
  return text;
}

// Serves the totals and each recipient's row alike, so their keys stay the same. It returns the
// object it was given, so that a call can be chained.
JsonObject& CountFields(JsonObject& object,
                        const packet::PendingCounts& counts) {
  return object.Number("pending", counts.pending)
      .Number("due", counts.due)
      .Number("waiting", counts.waiting)
      .Number("held", counts.held)
      .Number("oldest_age_seconds", static_cast<uint64_t>(counts.oldest_age));
}

// A row of the table by recipient: the label, then five columns.
std::string Row(std::string label, const std::string (&columns)[5]) {
  // The label is padded but never cut: a longer one pushes its columns to the right.
  if (label.size() < 20) {
    label.resize(20, ' ');
  }
  // Five columns of 8, the spaces and the line feed take 47 characters; the rest is room for wider
  // values.
  char row[80];
  (void)std::snprintf(row, sizeof row, "  %8s %8s %8s %8s %8s\n",
                      columns[0].c_str(), columns[1].c_str(),
                      columns[2].c_str(), columns[3].c_str(),
                      columns[4].c_str());
  return label + row;
}

std::string CountRow(const std::string& label,
                     const packet::PendingCounts& counts) {
  // The order must match the headings PrintSummary passes to Row.
  return Row(label, {std::to_string(counts.pending), std::to_string(counts.due),
                     std::to_string(counts.waiting),
                     std::to_string(counts.held), Duration(counts.oldest_age)});
}

// "1.234 s".
std::string Seconds(int64_t millis) {
  // The remainder is padded to three digits, so 1005 gives "1.005 s" and not "1.5 s".
  char text[32];
  (void)std::snprintf(text, sizeof text, "%lld.%03lld s",
                      static_cast<long long>(millis / 1000),
                      static_cast<long long>(millis % 1000));
  return text;
}

void PrintJson(const std::string& path, const QueueSummary& summary,
               const packet::LastRun* last_run, std::ostream& out) {
  JsonObject object;
  object.Number("schema", 1).String("file", path);
  CountFields(object, summary.all);
  // Zero stands for no attempt so far. It becomes null and not a date in 1970, and the key is
  // there either way.
  if (summary.oldest_first_attempt > 0) {
    object.String("oldest_first_attempt",
                  platform::LocalIsoTimeAt(summary.oldest_first_attempt));
  } else {
    object.Null("oldest_first_attempt");
  }
  std::string recipients = "[";
  for (const auto& [name, counts] : summary.by_recipient) {
    JsonObject row;
    row.String("recipient", name);
    // Appended in steps: gcc 12 at -O3 takes a text put before a
    // temporary string for an overlapping copy (-Werror=restrict).
    if (recipients.size() > 1) {
      recipients += ',';
    }
    recipients += CountFields(row, counts).str();
  }
  // Added raw because the text is already JSON; as a string it would be quoted.
  object.Raw("recipients", recipients + "]");
  if (last_run != nullptr) {
    object.Raw("last_run",
               JsonObject()
                   .String("ended", platform::LocalIsoTimeAt(last_run->ended))
                   .Signed("status", last_run->status)
                   .Signed("millis", last_run->millis)
                   .str());
  } else {
    object.Null("last_run");
  }
  out << object.str() << '\n';
}

}  // namespace

QueueSummary SummariseQueue(const std::string& operand,
                            const packet::QueueState* queue, int64_t now) {
  platform::File file = OpenPacketFile(operand);
  const std::optional<packet::QueueState> found = QueueFoundIn(queue, file);
  QueueSummary summary;
  ScanPacketFile(file, PacketFileName(operand), Summaries::kRead,
                 [&](const Listed& entry) {
                   // Tail bytes are tested first, as they have no whole header whose main_type
                   // could be trusted.
                   if (entry.tail_bytes > 0 ||
                       entry.header.main_type != kMainTypeNameMail) {
                     return Visit::kGoOn;
                   }
                   // Without a usable queue state each message gets an empty view, whose null
                   // `queued` also keeps it out of the search for the oldest attempt.
                   const QueueView view =
                       found ? ViewOf(*found, file, entry, now) : QueueView{};
                   Count(summary.all, view, now);
                   // The first message for a name creates its row. Both calls use the same view,
                   // so the rows' pending, due, waiting and held counts add up to the totals.
                   Count(summary.by_recipient[entry.name], view, now);
                   // The oldest is the one first tried earliest; a message not
                   // tried yet is the youngest.
                   const packet::queue_entry_rec* q = view.queued;
                   // An entry may be in the queue without an attempt, so both fields must be set.
                   // Zero in the summary means none found yet: first attempts at 500, 300 and 400
                   // leave 500, then 300, then still 300.
                   if (q != nullptr && q->attempts > 0 &&
                       q->first_attempt > 0 &&
                       (summary.oldest_first_attempt == 0 ||
                        q->first_attempt < summary.oldest_first_attempt)) {
                     summary.oldest_first_attempt = q->first_attempt;
                   }
                   return Visit::kGoOn;
                 });
  return summary;
}

void PrintSummary(const std::string& path, const QueueSummary& summary,
                  const packet::QueueState* queue, Format format,
                  std::ostream& out) {
  // Null when no run recorded itself. (A pointer rather than an optional:
  // gcc takes the optional's fields for uninitialized once inlined.)
  const std::optional<packet::LastRun> recorded =
      queue != nullptr ? packet::LastRunOf(*queue) : std::nullopt;
  // Points into `recorded`, which must therefore live until the printing is done.
  const packet::LastRun* last_run = recorded ? &*recorded : nullptr;
  // JSON is given the path and the names as they are, while the text form passes them through
  // ShowText.
  if (format == Format::kJson) {
    PrintJson(path, summary, last_run, out);
    return;
  }
  const packet::PendingCounts& all = summary.all;
  out << ShowText(path) << ": " << all.pending << " pending: " << all.due
      << " due now, " << all.waiting << " waiting, " << all.held << " held\n";
  // With nothing pending neither line is printed; the second is for pending mail of which none has
  // been tried.
  if (summary.oldest_first_attempt > 0) {
    out << "oldest pending: " << Duration(all.oldest_age) << ", first tried at "
        << platform::LocalIsoTimeAt(summary.oldest_first_attempt) << '\n';
  } else if (all.pending > 0) {
    out << "oldest pending: none tried yet\n";
  }
  if (!summary.by_recipient.empty()) {
    // The headings go through Row as well, so they share the widths of the rows below.
    out << Row("RECIPIENT", {"PENDING", "DUE", "WAITING", "HELD", "OLDEST"});
    for (const auto& [name, counts] : summary.by_recipient) {
      // Built in steps, as in PrintJson, for gcc 12 at -O3.
      std::string quoted(1, '"');
      quoted += ShowText(name);
      quoted += '"';
      out << CountRow(quoted, counts);
    }
  }
  if (last_run != nullptr) {
    out << "last run: ended at " << platform::LocalIsoTimeAt(last_run->ended)
        << " with exit status " << last_run->status << " after "
        << Seconds(last_run->millis) << '\n';
  } else {
    out << "last run: none recorded\n";
  }
}

}  // namespace netpkt
