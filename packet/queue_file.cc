// The state file on the disk: its read with the journal, the files set
// aside, and the file's atomic replacement.
#include "packet/queue_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "packet/queue_journal.h"
#include "platform/checked_open.h"
#include "platform/dos_path.h"
#include "platform/file_util.h"
#include "platform/rename.h"

namespace packet {
namespace {

// A journal holds at most a few records per message of a run.
constexpr size_t kMaxJournalSize = size_t{256} << 20;

constexpr size_t kMaxStateSize =
    sizeof(queue_state_header_rec) +
    size_t{kMaxQueueEntries} * sizeof(queue_entry_rec) + kQueueStateTrailerSize;

std::string Joined(std::string_view net_dir, const char* file) {
  std::string path(net_dir);
  path += file;
  return path;
}

// The file at `path` read whole, or why it cannot be.
struct WholeRead {
  std::optional<std::string> bytes;
  std::string why;
  bool absent = false;
};

WholeRead ReadStateFile(const std::string& path, size_t max_size) {
  WholeRead read;
  platform::CheckedFile in =
      platform::OpenNoFollowForReading(path, platform::Owners::kTrusted);
  if (in.check != platform::OpenCheck::kOk) {
    if (in.check == platform::OpenCheck::kFailed && errno == ENOENT) {
      read.absent = true;
    } else if (in.check == platform::OpenCheck::kUntrustedLink) {
      read.why = "a symbolic link";
    } else if (in.check == platform::OpenCheck::kFailed) {
      read.why = std::string("unreadable: ") + std::strerror(errno);
    } else {
      read.why = platform::DescribeCheck(in);
    }
    return read;
  }
  const int64_t length = in.file.Length();
  if (length < 0) {
    read.why = std::string("unreadable: ") + std::strerror(errno);
    return read;
  }
  if (static_cast<uint64_t>(length) > max_size) {
    read.why = "damaged: too large";
    return read;
  }
  // One byte more than its length shows a file that grew meanwhile.
  std::string bytes(static_cast<size_t>(length) + 1, '\0');
  const int64_t got = in.file.ReadAt(bytes.data(), bytes.size(), 0);
  if (got < 0) {
    read.why = std::string("unreadable: ") + std::strerror(errno);
    return read;
  }
  if (got != length) {
    read.why = "damaged: changed while it was read";
    return read;
  }
  bytes.resize(static_cast<size_t>(got));
  read.bytes = std::move(bytes);
  return read;
}

// Renames the refused file at `path` to the first free name of QUORPQ.BAD,
// QUORPQ.B01 ... QUORPQ.B99. The name it went to, or "".
std::string SetAside(std::string_view net_dir, const std::string& path) {
  for (int i = 0; i < 100; ++i) {
    char name[sizeof kQueueStateAsideFile];
    if (i == 0) {
      std::memcpy(name, kQueueStateAsideFile, sizeof name);
    } else {
      (void)std::snprintf(name, sizeof name, "QUORPQ.B%02d", i);
    }
    switch (platform::RenameNoReplace(path, Joined(net_dir, name))) {
      case 0:
        return name;
      case 1:
        continue;
      default:
        return "";
    }
  }
  return "";
}

// Applies the journal beside the state to `state` as LoadQueueState says.
void LoadJournal(std::string_view net_dir, QueueState* state, Refused refused,
                 StateLoad* load) {
  const std::string path = Joined(net_dir, kQueueJournalFile);
  WholeRead read = ReadStateFile(path, kMaxJournalSize);
  if (read.absent) {
    return;
  }
  load->journal = true;
  if (read.bytes) {
    load->journal_applied = ApplyJournal(*read.bytes, state);
    if (load->result == StateLoad::Result::kAbsent &&
        load->journal_applied > 0) {
      load->result = StateLoad::Result::kLoaded;  // a killed run's first
    }
    return;
  }
  load->journal_why = read.why;
  if (refused == Refused::kSetAside) {
    load->journal_set_aside = SetAside(net_dir, path);
  }
}

}  // namespace

StateLoad LoadQueueState(std::string_view net_dir, QueueState* state,
                         Refused refused) {
  *state = QueueState();
  StateLoad load;
  const std::string path = Joined(net_dir, kQueueStateFile);
  WholeRead read = ReadStateFile(path, kMaxStateSize);
  if (read.bytes) {
    QueueState decoded;
    read.why = DecodeQueueState(*read.bytes, &decoded);
    if (read.why.empty()) {
      *state = std::move(decoded);
      load.result = StateLoad::Result::kLoaded;
    }
  }
  if (!read.absent && load.result != StateLoad::Result::kLoaded) {
    load.why = read.why;
    if (refused == Refused::kSetAside) {
      load.set_aside = SetAside(net_dir, path);
    }
    load.result = load.set_aside.empty() ? StateLoad::Result::kRefused
                                         : StateLoad::Result::kSetAside;
  }
  LoadJournal(net_dir, state, refused, &load);
  return load;
}

std::string DescribeStateLoad(std::string_view shown_dir,
                              const StateLoad& load) {
  const std::string path = Joined(shown_dir, kQueueStateFile);
  std::string lines;
  switch (load.result) {
    case StateLoad::Result::kAbsent:
    case StateLoad::Result::kLoaded:
      break;
    case StateLoad::Result::kSetAside:
      lines = "Warning: the queue state " + path + " is " + load.why +
              "; set aside as " + Joined(shown_dir, load.set_aside.c_str()) +
              ", going on without it.\n";
      break;
    case StateLoad::Result::kRefused:
      lines = "Warning: the queue state " + path + " is " + load.why +
              " and cannot be set aside; going on without it.\n";
      break;
  }
  if (!load.journal_why.empty()) {
    lines += "Warning: the queue journal " +
             Joined(shown_dir, kQueueJournalFile) + " is " + load.journal_why +
             (load.journal_set_aside.empty()
                  ? std::string("; going on without it.\n")
                  : "; set aside as " +
                        Joined(shown_dir, load.journal_set_aside.c_str()) +
                        ", going on without it.\n");
  }
  return lines;
}

bool SaveQueueState(std::string_view net_dir, QueueState* state, unsigned mode,
                    const char** failed) {
  const char* unused = nullptr;
  const char*& failed_file = failed != nullptr ? *failed : unused;
  failed_file = kQueueStateNewFile;
  const std::string path = Joined(net_dir, kQueueStateFile);
  const std::string fresh = Joined(net_dir, kQueueStateNewFile);
  QueueState next = *state;
  // Version 1 had no generation: its successor is the first.
  next.generation = state->generation == std::numeric_limits<uint64_t>::max()
                        ? 1
                        : state->generation + 1;
  const std::string bytes = EncodeQueueState(next);
  // A QUORPQ.NEW is what a run that died half way left: only runs under the
  // lock write it, so it is nobody's. What cannot be removed is moved out
  // of the way, or no state could ever be saved again.
  if (platform::RemoveFile(fresh) == platform::Removed::kFailed) {
    const int error = errno;
    if (SetAside(net_dir, fresh).empty()) {
      errno = error;
      return false;
    }
  }
  platform::CheckedFile out = platform::CreateExclusive(fresh, mode);
  if (out.check != platform::OpenCheck::kOk) {
    return false;
  }
  const bool written = out.file.Write(bytes.data(), bytes.size()) ==
                           static_cast<int64_t>(bytes.size()) &&
                       out.file.SyncData();
  const bool closed = out.file.Close();
  if (!written || !closed) {
    const int error = errno;
    (void)platform::RemoveFile(fresh);
    errno = error;
    return false;
  }
  if (!platform::RenameFile(fresh, path)) {
    failed_file = kQueueStateFile;
    const int rename_error = errno;
    (void)platform::RemoveFile(fresh);
    errno = rename_error;
    return false;
  }
  // In place now, whether or not the directory reaches the disk.
  state->generation = next.generation;
  const bool synced = platform::SyncDirectory(platform::DirectoryPart(path));
  const int sync_error = errno;
  // Its records are in the new file. One that cannot be removed follows
  // the generation before, and no reader applies it any more.
  (void)platform::RemoveFile(Joined(net_dir, kQueueJournalFile));
  errno = sync_error;
  return synced;
}

}  // namespace packet
