// netpkt's queue commands over packet/'s state file, append and mark.
#include "tools/netpkt_queue.h"

#include <iostream>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "include/text.h"
#include "packet/append.h"
#include "packet/mark.h"
#include "packet/network_lock.h"
#include "packet/queue_file.h"
#include "packet/queue_match.h"
#include "platform/ownership.h"
#include "tools/netpkt_error.h"
#include "tools/netpkt_list.h"
#include "tools/netpkt_show.h"
#include "tools/netpkt_text.h"

namespace netpkt {
namespace {

// The network directory of `path`, file names appended directly.
std::string DirectoryOf(const std::string& path) {
  return std::string(packet::NetworkDirectoryOf(path));
}

// The pending mail at `offset` of the locked `file`, whole, with a name.
Listed PendingMail(platform::File& file, const std::string& path,
                   int64_t offset, const char* verb) {
  const Listed entry = FindPacket(file, path, offset);
  std::string refusal;
  if (entry.header.main_type != kMainTypeNameMail) {
    refusal = "it is not pending mail: its main_type is " +
              std::to_string(entry.header.main_type) + ", not 7";
  } else if (entry.missing_bytes > 0) {
    refusal = "it is cut short: " + std::to_string(entry.missing_bytes) +
              " bytes are missing";
  }
  if (!refusal.empty()) {
    throw std::runtime_error("the packet at " + At(offset, path) + " is not " +
                             verb + ": " + refusal);
  }
  return entry;
}

uint64_t DigestOf(platform::File& file, const std::string& path,
                  const packet::Entry& entry) {
  uint64_t digest = 0;
  if (!packet::DigestPacket(file, entry.offset, PacketSize(entry.header),
                            &digest)) {
    throw SystemError("cannot read", path);
  }
  return digest;
}

// The network's queue, read under its lock, each entry found again where
// its message stands in `file`; a refused state file is set aside and told
// on stderr.
packet::QueueState LoadQueue(const std::string& path, platform::File& file) {
  packet::QueueState state;
  const std::string dir = DirectoryOf(path);
  const packet::StateLoad load = packet::LoadQueueState(dir, &state);
  if (load.result == packet::StateLoad::Result::kRefused) {
    throw std::runtime_error(ShowText(dir + packet::kQueueStateFile) + " is " +
                             load.why +
                             " and cannot be set aside; nothing was changed");
  }
  const std::string line = packet::DescribeStateLoad(dir, load);
  if (!line.empty()) {
    std::cerr << "netpkt: " << ShowText(line.substr(0, line.size() - 1))
              << '\n';
  }
  if (packet::RefindEntries(&state, file) < 0) {
    throw SystemError("cannot read", path);
  }
  return state;
}

void SaveQueue(const std::string& path, platform::File& file,
               packet::QueueState& state) {
  const char* failed = packet::kQueueStateFile;
  if (!packet::SaveQueueState(DirectoryOf(path), &state,
                              platform::ModeOfNewFileLike(file), &failed)) {
    throw SystemError("cannot write", DirectoryOf(path) + failed);
  }
}

// Opens the dead-letter file `dead` beside LOCAL.NET, open as `local_net`,
// whose read bits a new one takes. Another user's file, or one that others
// may change, is refused: its owner could read the mail dropped into it.
void OpenDeadLetters(packet::Appender& app, const std::string& dead,
                     const platform::File& local_net) {
  switch (app.Open(dead, packet::Locking::kIfAvailable, packet::Reading::kYes,
                   platform::ModeOfNewFileLike(local_net),
                   platform::Owners::kTrusted)) {
    case packet::AppendOpen::kOpen:
      return;
    case packet::AppendOpen::kRefused:
      if (app.check() == platform::OpenCheck::kFailed) {
        throw SystemError("cannot append to", dead);
      }
      throw std::runtime_error("cannot append to " + ShowText(dead) + ": " +
                               app.why() + "; nothing was changed");
    case packet::AppendOpen::kLockFailed:
      throw SystemError("cannot lock", dead);
    case packet::AppendOpen::kKeptChanging:
      throw std::runtime_error(
          "cannot append to " + ShowText(dead) +
          ": it was replaced again and again while it was opened");
  }
}

std::string MailOf(const Listed& entry) {
  return "the mail for \"" + ShowText(entry.name) + "\" from " +
         std::to_string(entry.header.fromuser) + "@" +
         std::to_string(entry.header.fromsys);
}

// Only drops write the dead-letter file, under its lock: a tail cut short
// there is the copy of a drop that was killed before it marked its mail,
// which is still pending, so the torn copy goes, and the next copy lands
// where a reader finds it.
void CutTornTail(packet::Appender& app, const std::string& dead) {
  const packet::Tail tail = app.CutTornTail();
  switch (tail.state) {
    case packet::TailState::kWhole:
      return;
    case packet::TailState::kCut:
      std::cerr << "netpkt: " << ShowText(dead)
                << " ended in a copy cut short at offset " << tail.at << " ("
                << tail.bytes << " bytes, left by a drop that did not finish); "
                << "it was cut off\n";
      return;
    case packet::TailState::kReadFailed:
      throw SystemError("cannot read", dead);
    case packet::TailState::kCutFailed:
      throw SystemError("cannot cut the torn tail off", dead);
    case packet::TailState::kTorn:
      break;
  }
  throw std::runtime_error(
      ShowText(dead) + " ends inside a cut-short packet at offset " +
      std::to_string(tail.at) +
      ", and without a lock it is not cut; nothing was changed");
}

// The pending mail at each of `offsets`, all found and checked before
// anything changes: one that is not there refuses them all.
std::vector<Listed> AllPendingMail(platform::File& file,
                                   const std::string& path,
                                   std::span<const int64_t> offsets,
                                   const char* verb) {
  std::vector<Listed> entries;
  entries.reserve(offsets.size());
  try {
    for (const int64_t offset : offsets) {
      entries.push_back(PendingMail(file, path, offset, verb));
    }
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string(e.what()) + "; nothing was changed");
  }
  return entries;
}

std::string Attempts(uint32_t attempts) {
  return std::to_string(attempts) + (attempts == 1 ? " attempt" : " attempts");
}

// Appends the whole packet `entry` of `file` to QRPDEAD.NET beside `path`
// (under its lock, opened for appending, flushed to the disk) and only then
// gives it the processed mark, so that nothing is lost. Returns the offset
// of its copy; nothing is marked when the append failed.
int64_t DropOne(const std::string& path, platform::File& file,
                const Listed& entry) {
  std::string bytes(PacketSize(entry.header), '\0');
  if (file.ReadAt(bytes.data(), bytes.size(), entry.offset) !=
      static_cast<int64_t>(bytes.size())) {
    throw SystemError("cannot read", path);
  }
  const std::string dead = DirectoryOf(path) + kDeadLetterFile;
  packet::Appender app;
  OpenDeadLetters(app, dead, file);
  CutTornTail(app, dead);
  const int64_t dead_at = app.start();
  if (!app.Append(bytes.data(), bytes.size()) ||
      !app.Finish(packet::Sync::kYes)) {
    throw SystemError("cannot append to", dead);
  }
  // The packet is safe in the dead-letter file: only now is it marked.
  switch (packet::MarkProcessed(file, entry.offset, entry.header)) {
    case packet::MarkResult::kWritten:
      break;
    case packet::MarkResult::kAlreadySet:
    case packet::MarkResult::kChanged:
      throw std::runtime_error("the packet at " + At(entry.offset, path) +
                               " changed while it was dropped; its copy is "
                               "at offset " +
                               std::to_string(dead_at) + " of " +
                               ShowText(dead));
    case packet::MarkResult::kReadFailed:
      throw SystemError("cannot read", path);
    case packet::MarkResult::kWriteFailed:
      throw SystemError("cannot write", path);
  }
  if (!file.SyncData()) {
    throw SystemError("cannot write", path);
  }
  return dead_at;
}

// A run holding the network would change the queue beneath a command.
struct LockedNetwork {
  explicit LockedNetwork(const std::string& path) {
    LockNetwork(lock, path);
    file = OpenForWriting(path);
  }
  platform::DirectoryLock lock;
  platform::File file;
};

// Forgets the queue's entries of `entries` (each one known to it), all in
// one replacement of the state file, and tells of each.
void Release(const std::string& path, LockedNetwork& net,
             packet::QueueState& state, const std::vector<Listed>& entries,
             std::ostream& out) {
  std::string told;
  for (const Listed& entry : entries) {
    const packet::queue_entry_rec* queued =
        packet::FindEntry(state, entry.offset);
    told += "released " + At(entry.offset, path) + ": " + MailOf(entry) + " (" +
            ((queued->flags & packet::kEntryHeld) != 0 ? "held" : "waiting") +
            ", " + Attempts(queued->attempts) + ") is due at the next run\n";
    (void)packet::RemoveEntry(state, entry.offset);  // found just above
  }
  SaveQueue(path, net.file, state);
  out << told;
}

}  // namespace

void HoldPackets(const std::string& path, std::span<const int64_t> offsets,
                 std::ostream& out) {
  LockedNetwork net(path);
  const std::vector<Listed> entries =
      AllPendingMail(net.file, path, offsets, "held");
  packet::QueueState state = LoadQueue(path, net.file);
  std::string told;
  bool changed = false;
  for (const Listed& entry : entries) {
    packet::queue_entry_rec* queued =
        packet::EntryFor(state, entry.offset, DigestOf(net.file, path, entry));
    if (queued == nullptr) {
      throw std::runtime_error("the queue of " + ShowText(path) +
                               " is full; nothing was changed");
    }
    if ((queued->flags & packet::kEntryHeld) != 0) {
      told += "held already: " + At(entry.offset, path) + ", " + MailOf(entry) +
              "\n";
      continue;
    }
    queued->flags |= packet::kEntryHeld;
    changed = true;
    told += "held " + At(entry.offset, path) + ": " + MailOf(entry) +
            " is passed over by every run until 'netpkt release'\n";
  }
  if (changed) {
    SaveQueue(path, net.file, state);
  }
  out << told;
}

void ReleasePackets(const std::string& path, std::span<const int64_t> offsets,
                    std::ostream& out) {
  LockedNetwork net(path);
  const std::vector<Listed> entries =
      AllPendingMail(net.file, path, offsets, "released");
  packet::QueueState state = LoadQueue(path, net.file);
  for (const Listed& entry : entries) {
    if (packet::CountingEntry(state, net.file, entry) == nullptr) {
      throw std::runtime_error("the mail at " + At(entry.offset, path) +
                               " is neither held nor waiting; nothing was "
                               "changed");
    }
  }
  Release(path, net, state, entries, out);
}

void ReleaseHeld(const std::string& path, std::ostream& out) {
  LockedNetwork net(path);
  packet::QueueState state = LoadQueue(path, net.file);
  std::vector<Listed> held;
  ScanPacketFile(net.file, path, Summaries::kRead, [&](const Listed& entry) {
    // None for anything but whole pending mail.
    const packet::queue_entry_rec* queued =
        packet::CountingEntry(state, net.file, entry);
    if (queued != nullptr && (queued->flags & packet::kEntryHeld) != 0) {
      held.push_back(entry);
    }
    return Visit::kGoOn;
  });
  if (held.empty()) {
    out << "no mail of " << ShowText(path) << " is held\n";
    return;
  }
  Release(path, net, state, held, out);
}

void DropPackets(const std::string& path, std::span<const int64_t> offsets,
                 std::ostream& out) {
  LockedNetwork net(path);
  platform::File& file = net.file;
  const std::vector<Listed> entries =
      AllPendingMail(file, path, offsets, "dropped");
  // Read while the packets still have their digests: once marked, an
  // entry would be taken for an equal message's.
  packet::QueueState state = LoadQueue(path, file);
  bool forgotten = false;
  for (const Listed& entry : entries) {
    const int64_t dead_at = DropOne(path, file, entry);
    forgotten = packet::RemoveEntry(state, entry.offset) || forgotten;
    out << "dropped " << At(entry.offset, path) << ": " << MailOf(entry)
        << " is at offset " << dead_at << " of "
        << ShowText(DirectoryOf(path) + kDeadLetterFile)
        << " and marked processed\n";
  }
  if (forgotten) {
    SaveQueue(path, file, state);
  }
}

}  // namespace netpkt
