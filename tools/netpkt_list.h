// The packets of a packet file (LOCAL.NET, PQRPTMP.NET, an extract) as
// netpkt shows them, and what quorp's retry queue knows of the pending
// mail among them. Only headers and the few text bytes a summary needs
// are read, so a file of any size lists in a little memory.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "include/host_records.h"
#include "packet/queue_state.h"
#include "packet/retry_queue.h"
#include "packet/walk.h"
#include "platform/file.h"

namespace netpkt {

// At most this many bytes of a notice's text are read and shown.
inline constexpr uint64_t kNoticeShown = 1024;

// One entry of a packet file as the walk found it, and what the listing
// read of its text.
struct Listed : packet::Entry {
  // Mail and processed mail: the recipient name, as the dispatcher cuts it.
  std::string name;
  // A notice packet: its text up to its NUL, at most kNoticeShown bytes;
  // notice_cut tells that the text goes on beyond them.
  std::string notice;
  bool notice_cut = false;
};

enum class Summaries { kRead, kSkip };  // kSkip: name and notice stay empty
enum class Visit { kGoOn, kStop };

// The operand that stands for standard input in place of a packet file's
// name, and what messages call it.
inline constexpr char kStandardInputOperand[] = "-";
inline constexpr char kStandardInputName[] = "standard input";

// `path` as messages name it: kStandardInputName for kStandardInputOperand.
std::string PacketFileName(const std::string& path);

// Opens the packet file at `path` for reading, without waiting, and only
// when it is a regular file. kStandardInputOperand is standard input: a
// regular file there is read by its offsets from its first byte, whatever
// its position; a pipe, FIFO or socket is copied into a temporary file,
// to its end, or with `until` only as far as the packet that starts at
// that offset reaches. Throws std::runtime_error, whose text names the
// file, when it cannot be opened, when it is a directory, a FIFO, a device
// or the like, and when standard input is neither a regular file nor a
// stream.
platform::File OpenPacketFile(const std::string& path,
                              std::optional<uint64_t> until = std::nullopt);

// Calls `visit` for each entry of the packet file `file`, in file order,
// to the end of the file or until `visit` returns Visit::kStop. Throws
// std::runtime_error, whose text names the file by `path`, when it cannot
// be read.
void ScanPacketFile(platform::File& file, const std::string& path,
                    Summaries summaries,
                    const std::function<Visit(const Listed&)>& visit);

// The queue state beside `path` when `path` names a LOCAL.NET and a state
// file lies there, read without the lock and changing nothing. A state
// file that is refused is told on `err` and not used.
std::optional<packet::QueueState> ReadQueueBeside(const std::string& path,
                                                  std::ostream& err);

// `queue` (null: none) as a run finds it in the packet file `file`: each
// entry where its message stands now, should the host have compacted the
// file since the state was written.
std::optional<packet::QueueState> QueueFoundIn(const packet::QueueState* queue,
                                               platform::File& file);

// What quorp's retry queue knows of one pending message: its entry (null
// when the queue knows nothing of it) and the turn a --retry run at `now`
// gives it.
struct QueueView {
  const packet::queue_entry_rec* queued = nullptr;
  packet::Turn turn = packet::Turn::kDispatch;
};

// The view of the pending mail `entry` of `file` in `state` at `now`.
QueueView ViewOf(const packet::QueueState& state, platform::File& file,
                 const packet::Entry& entry, int64_t now);

// The outcome of the last attempt at a message as the delivery log names
// it ("failed", "deferred"), or "not_run" for an attempt at which no
// handler ran (the log's "no_handler" or "cannot_write": the state does
// not tell them apart); null when no attempt was made yet.
const char* LastOutcome(const packet::queue_entry_rec& queued);
// Why that attempt did not end handled, in words; empty when none was made.
std::string LastReason(const packet::queue_entry_rec& queued);

// The heading of the table that `netpkt list` prints.
extern const char kTableHeading[];
// One row of that table, without a line end. Text from the file is shown
// through ShowText, so it holds no control byte. With `view`, the summary
// of pending mail says what the queue knows of it.
std::string TableRow(const Listed& entry, const QueueView* view = nullptr);
// One object of `netpkt list --json`. With `view`, an object of pending
// mail also has the queue's fields: "attempts", "held", "given_up", "due",
// "next_due", "first_attempt", "last_attempt", "outcome", "status" and
// "reason" (null where the queue knows none).
std::string JsonRow(const Listed& entry, const QueueView* view = nullptr);

enum class Format { kTable, kJson };

// Which entries `netpkt list` shows: all, only pending mail (held or not),
// or only held mail.
enum class Only { kAll, kPending, kHeld };

// Prints the entries of the packet file at `operand` (opened as
// OpenPacketFile opens it) that `only` asks for on `out`: the heading and
// a row each, or one JSON array with an object each, with what `queue`
// (quorp's retry queue of that file, when there is one) knows at `now` of
// its pending mail. Throws as ScanPacketFile does.
void ListPacketFile(const std::string& operand, Format format, Only only,
                    std::ostream& out, const packet::QueueState* queue,
                    int64_t now);

}  // namespace netpkt
