// The state file: its bytes, their checks, and the file's atomic replacement.
// A state file is taken only when every byte of it is as a run writes it.
#include "packet/queue_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "packet/digest.h"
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

bool ByOffset(const queue_entry_rec& entry, int64_t offset) {
  return entry.offset < offset;
}

std::vector<queue_entry_rec>::iterator LowerBound(QueueState& state,
                                                  int64_t offset) {
  return std::lower_bound(state.entries.begin(), state.entries.end(), offset,
                          ByOffset);
}

// What is wrong with the entry `entry` behind one at `previous` (or -1).
const char* EntryFault(const queue_entry_rec& entry, int64_t previous) {
  if (entry.offset < 0 || entry.offset <= previous) {
    return "entries out of order";
  }
  return EntryFormFault(entry);
}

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

// The layout of one version of the file.
struct Layout {
  size_t header_size;
  size_t entry_size;
};

// What is wrong with the header fields behind those of version 1.
const char* LastRunFault(const queue_state_header_rec& header) {
  if (header.generation == 0 || header.reserved2 != 0 ||
      header.last_run_ended < 0 || header.last_run_millis < 0 ||
      (header.last_run_ended == 0 &&
       (header.last_run_millis != 0 || header.last_run_status != 0))) {
    return "damaged: a header of unknown form";
  }
  return nullptr;
}

// The entries of a file of `layout`, in today's record.
std::vector<queue_entry_rec> EntriesOf(std::string_view bytes,
                                       const Layout& layout, uint32_t count) {
  std::vector<queue_entry_rec> entries(count);
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(&entries[i],
                bytes.data() + layout.header_size + i * layout.entry_size,
                layout.entry_size);
    if (layout.entry_size == kQueueEntrySize1) {
      entries[i].first_offset = entries[i].offset;
    }
  }
  return entries;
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

std::string MessageIdOf(uint64_t digest, int64_t first_offset) {
  char id[40];
  (void)std::snprintf(
      id, sizeof id, "%016llx-%llx", static_cast<unsigned long long>(digest),
      static_cast<unsigned long long>(first_offset < 0 ? 0 : first_offset));
  return id;
}

const char* EntryFormFault(const queue_entry_rec& entry) {
  if ((entry.flags & ~kEntryFlags) != 0 ||
      ((entry.flags & kEntryGivenUp) != 0 && (entry.flags & kEntryHeld) == 0) ||
      entry.reserved != 0 || entry.first_offset < 0) {
    return "an entry of unknown form";
  }
  if (entry.first_attempt < 0 || entry.last_attempt < 0 || entry.next_due < 0) {
    return "an entry with a time before 1970";
  }
  return nullptr;
}

queue_entry_rec* FindEntry(QueueState& state, int64_t offset) {
  const auto it = LowerBound(state, offset);
  return it != state.entries.end() && it->offset == offset ? &*it : nullptr;
}

const queue_entry_rec* FindEntry(const QueueState& state, int64_t offset) {
  return FindEntry(const_cast<QueueState&>(state), offset);
}

const queue_entry_rec* CountingEntry(const QueueState& state, int64_t offset,
                                     uint64_t digest) {
  const queue_entry_rec* entry = FindEntry(state, offset);
  return entry != nullptr && entry->digest == digest ? entry : nullptr;
}

queue_entry_rec* CountingEntry(QueueState& state, int64_t offset,
                               uint64_t digest) {
  return const_cast<queue_entry_rec*>(
      CountingEntry(static_cast<const QueueState&>(state), offset, digest));
}

queue_entry_rec* EntryFor(QueueState& state, int64_t offset, uint64_t digest) {
  if (queue_entry_rec* counting = CountingEntry(state, offset, digest)) {
    return counting;
  }
  auto it = LowerBound(state, offset);
  if (it == state.entries.end() || it->offset != offset) {
    if (state.entries.size() >= kMaxQueueEntries) {
      return nullptr;
    }
    it = state.entries.insert(it, queue_entry_rec{});
  }
  *it = queue_entry_rec{};
  it->offset = offset;
  it->first_offset = offset;
  it->digest = digest;
  return &*it;
}

bool RemoveEntry(QueueState& state, int64_t offset) {
  const auto it = LowerBound(state, offset);
  if (it == state.entries.end() || it->offset != offset) {
    return false;
  }
  state.entries.erase(it);
  return true;
}

std::optional<LastRun> LastRunOf(const QueueState& state) {
  if (state.last_run.ended <= 0) {
    return std::nullopt;
  }
  return state.last_run;
}

void SetLastRun(QueueState* state, int64_t ended, int64_t millis,
                int32_t status) {
  state->last_run.ended = std::max<int64_t>(ended, 1);
  state->last_run.millis = std::max<int64_t>(millis, 0);
  state->last_run.status = status;
}

std::string EncodeQueueState(const QueueState& state) {
  queue_state_header_rec header{};
  std::memcpy(header.magic, kQueueStateMagic, sizeof header.magic);
  header.version = kQueueStateVersion;
  header.entry_size = sizeof(queue_entry_rec);
  header.count = static_cast<uint32_t>(
      std::min<size_t>(state.entries.size(), kMaxQueueEntries));
  header.flags = state.profile_known ? kStateProfileKnown : 0;
  header.profile_digest = state.profile_known ? state.profile_digest : 0;
  header.generation = state.generation;
  if (const std::optional<LastRun> run = LastRunOf(state)) {
    header.last_run_ended = run->ended;
    header.last_run_millis = run->millis;
    header.last_run_status = run->status;
  }
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  if (header.count > 0) {
    bytes.append(reinterpret_cast<const char*>(state.entries.data()),
                 size_t{header.count} * sizeof(queue_entry_rec));
  }
  const uint64_t check = Fnv1a64Of(bytes);
  bytes.append(reinterpret_cast<const char*>(&check), sizeof check);
  return bytes;
}

std::string DecodeQueueState(std::string_view bytes, QueueState* state) {
  queue_state_header_rec header{};
  if (bytes.size() < kQueueStateHeaderSize1 + kQueueStateTrailerSize) {
    return "damaged: cut short";
  }
  std::memcpy(&header, bytes.data(), kQueueStateHeaderSize1);
  if (std::memcmp(header.magic, kQueueStateMagic, sizeof header.magic) != 0) {
    return "damaged: not a queue state file";
  }
  Layout layout{sizeof header, sizeof(queue_entry_rec)};
  if (header.version == kQueueStateVersion1) {
    layout = {kQueueStateHeaderSize1, kQueueEntrySize1};
  } else if (header.version != kQueueStateVersion) {
    return "of unknown version " + std::to_string(header.version);
  }
  if (header.entry_size != layout.entry_size ||
      header.count > kMaxQueueEntries ||
      bytes.size() != layout.header_size +
                          size_t{header.count} * layout.entry_size +
                          kQueueStateTrailerSize) {
    return "damaged: cut short or of the wrong size";
  }
  const size_t body = bytes.size() - kQueueStateTrailerSize;
  uint64_t check;
  std::memcpy(&check, bytes.data() + body, sizeof check);
  if (check != Fnv1a64Of(bytes.substr(0, body))) {
    return "damaged: bad checksum";
  }
  std::memcpy(&header, bytes.data(), layout.header_size);
  if ((header.flags & ~kStateProfileKnown) != 0 || header.reserved != 0 ||
      ((header.flags & kStateProfileKnown) == 0 &&
       header.profile_digest != 0)) {
    return "damaged: a header of unknown form";
  }
  if (header.version == kQueueStateVersion) {
    if (const char* fault = LastRunFault(header)) {
      return fault;
    }
  }
  std::vector<queue_entry_rec> entries = EntriesOf(bytes, layout, header.count);
  int64_t previous = -1;
  for (const queue_entry_rec& entry : entries) {
    if (const char* fault = EntryFault(entry, previous)) {
      return std::string("damaged: ") + fault;
    }
    previous = entry.offset;
  }
  state->profile_known = (header.flags & kStateProfileKnown) != 0;
  state->profile_digest = header.profile_digest;
  state->generation = header.generation;
  state->last_run = {header.last_run_ended, header.last_run_millis,
                     header.last_run_status};
  state->entries = std::move(entries);
  return "";
}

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

bool DigestPacket(platform::File& file, int64_t offset, uint64_t size,
                  uint64_t* digest) {
  Fnv1a64 fnv;
  if (!AddFileBytes(file, offset, size, &fnv)) {
    return false;
  }
  *digest = fnv.value();
  return true;
}

bool AddFileBytes(platform::File& file, int64_t offset, uint64_t size,
                  Fnv1a64* digest) {
  char buf[65536];
  uint64_t done = 0;
  while (done < size) {
    if (offset < 0 ||
        done > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() -
                                     offset)) {
      return false;
    }
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(size - done, sizeof buf));
    const int64_t got =
        file.ReadAt(buf, want, offset + static_cast<int64_t>(done));
    if (got != static_cast<int64_t>(want)) {
      return false;
    }
    digest->Add(buf, want);
    done += want;
  }
  return true;
}

}  // namespace packet
