// The state file on the disk: read whole under the run lock with the
// journal that a killed run left beside it, refused files set aside, and
// replaced whole. Its bytes and their checks are queue_state's; the
// journal's records queue_journal's.
#pragma once

#include <string>
#include <string_view>

#include "packet/queue_state.h"

namespace packet {

// What came of reading the state file.
struct StateLoad {
  enum class Result {
    kAbsent,    // no state file: a fresh state
    kLoaded,    // read whole, or no state file but a journal applied
    kSetAside,  // refused and renamed to `set_aside`: a fresh state
    kRefused,   // refused and still at its name: a fresh state, and the
                // file must not be replaced by SaveQueueState
  };
  Result result = Result::kAbsent;
  std::string why;        // what was wrong with a refused file
  std::string set_aside;  // the name it was renamed to, in the same directory
  // The journal QUORPQ.JNL beside it: whether one lay there, how many of
  // its records were applied, and, when it was refused, why and the name
  // it was renamed to (empty: it could not be, or was to be left).
  bool journal = false;
  size_t journal_applied = 0;
  std::string journal_why;
  std::string journal_set_aside;
};

// What becomes of a refused state file: renamed aside (under the run
// lock), or left where it is (a reader that changes nothing).
enum class Refused { kSetAside, kLeave };

// Reads `net_dir`QUORPQ.DAT (the network directory's text, file names
// appended directly) into `state`, under the run lock, and applies the
// journal QUORPQ.JNL that a run left there (ApplyJournal). A file that is
// damaged, cannot be read, is of another version, or is a symbolic link, a
// FIFO or anything but a regular file is never trusted: `state` is fresh,
// and with Refused::kSetAside the file is renamed aside (no file is ever
// replaced by that). A journal refused so is not applied, and set aside
// the same way. Prints nothing.
StateLoad LoadQueueState(std::string_view net_dir, QueueState* state,
                         Refused refused = Refused::kSetAside);

// The line that tells the sysop of a refused file, with its newline, and
// one more for a refused journal, the files named with `shown_dir` ahead
// (the network directory as the host writes it); empty when nothing was
// refused.
std::string DescribeStateLoad(std::string_view shown_dir,
                              const StateLoad& load);

// Replaces `net_dir`QUORPQ.DAT with `state` as the next generation: the
// bytes go into QUORPQ.NEW, made anew with `mode` (less the umask) and
// flushed to the disk, which is then renamed into place, and the directory
// is flushed; `state->generation` is then the file's, and the journal,
// whose records `state` holds (it was read by LoadQueueState), is removed.
// Under the run lock. Whatever stands at QUORPQ.NEW and cannot be removed
// (a directory, say) is set aside as a refused state file is. Returns
// false (errno set) when it could not be done, with the name of the file
// that could not be written (kQueueStateNewFile or kQueueStateFile) in
// `*failed` where given; the old file then stays as it was, and so does
// `state`. Prints nothing.
[[nodiscard]] bool SaveQueueState(std::string_view net_dir, QueueState* state,
                                  unsigned mode, const char** failed = nullptr);

}  // namespace packet
