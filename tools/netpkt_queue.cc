// netpkt's queue commands over packet/'s state file, append and mark.
#include "tools/netpkt_queue.h"

#include <iostream>
#include <ostream>
#include <stdexcept>
#include <string_view>

#include "include/text.h"
#include "packet/append.h"
#include "packet/mark.h"
#include "packet/network_lock.h"
#include "platform/ownership.h"
#include "tools/netpkt_error.h"
#include "tools/netpkt_list.h"
#include "tools/netpkt_show.h"
#include "tools/netpkt_text.h"

namespace netpkt {
namespace {

// The network directory of `path`, file names appended directly.
std::string DirectoryOf(const std::string& path) {
  return std::string(packet::NetworkLockDirectory(path));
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

// The network's queue, read under its lock; a refused state file is set
// aside and told on stderr.
packet::QueueState LoadQueue(const std::string& path) {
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
  return state;
}

void SaveQueue(const std::string& path, platform::File& file,
               packet::QueueState& state) {
  if (!packet::SaveQueueState(DirectoryOf(path), &state,
                              platform::ModeOfNewFileLike(file))) {
    throw SystemError("cannot write",
                      DirectoryOf(path) + packet::kQueueStateFile);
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

}  // namespace

void HoldPacket(const std::string& path, int64_t offset, std::ostream& out) {
  platform::DirectoryLock lock;
  LockNetwork(lock, path);
  platform::File file = OpenForWriting(path);
  const Listed entry = PendingMail(file, path, offset, "held");
  packet::QueueState state = LoadQueue(path);
  packet::queue_entry_rec* queued =
      packet::EntryFor(state, offset, DigestOf(file, path, entry));
  if (queued == nullptr) {
    throw std::runtime_error("the queue of " + ShowText(path) + " is full");
  }
  if ((queued->flags & packet::kEntryHeld) != 0) {
    out << "held already: " << At(offset, path) << ", " << MailOf(entry)
        << '\n';
    return;
  }
  queued->flags |= packet::kEntryHeld;
  SaveQueue(path, file, state);
  out << "held " << At(offset, path) << ": " << MailOf(entry)
      << " is passed over by every run until 'netpkt release'\n";
}

void ReleasePacket(const std::string& path, int64_t offset, std::ostream& out) {
  platform::DirectoryLock lock;
  LockNetwork(lock, path);
  platform::File file = OpenForWriting(path);
  const Listed entry = PendingMail(file, path, offset, "released");
  packet::QueueState state = LoadQueue(path);
  const packet::queue_entry_rec* queued = packet::FindEntry(state, offset);
  if (queued == nullptr || queued->digest != DigestOf(file, path, entry)) {
    throw std::runtime_error("the mail at " + At(offset, path) +
                             " is neither held nor waiting");
  }
  const bool held = (queued->flags & packet::kEntryHeld) != 0;
  const uint32_t attempts = queued->attempts;
  (void)packet::RemoveEntry(state, offset);
  SaveQueue(path, file, state);
  out << "released " << At(offset, path) << ": " << MailOf(entry) << " ("
      << (held ? "held" : "waiting") << ", " << attempts
      << (attempts == 1 ? " attempt" : " attempts")
      << ") is due at the next run\n";
}

void DropPacket(const std::string& path, int64_t offset, std::ostream& out) {
  platform::DirectoryLock lock;
  LockNetwork(lock, path);
  platform::File file = OpenForWriting(path);
  const Listed entry = PendingMail(file, path, offset, "dropped");
  std::string bytes(PacketSize(entry.header), '\0');
  if (file.ReadAt(bytes.data(), bytes.size(), offset) !=
      static_cast<int64_t>(bytes.size())) {
    throw SystemError("cannot read", path);
  }
  const std::string dead = DirectoryOf(path) + kDeadLetterFile;
  packet::Appender app;
  if (app.Open(dead, packet::Locking::kIfAvailable, packet::Reading::kYes,
               platform::ModeOfNewFileLike(file)) !=
      packet::AppendOpen::kOpen) {
    throw SystemError("cannot append to", dead);
  }
  CutTornTail(app, dead);
  const int64_t dead_at = app.start();
  if (!app.Append(bytes.data(), bytes.size()) ||
      !app.Finish(packet::Sync::kYes)) {
    throw SystemError("cannot append to", dead);
  }
  // The packet is safe in the dead-letter file: only now is it marked.
  switch (packet::MarkProcessed(file, offset, entry.header)) {
    case packet::MarkResult::kWritten:
      break;
    case packet::MarkResult::kAlreadySet:
    case packet::MarkResult::kChanged:
      throw std::runtime_error("the packet at " + At(offset, path) +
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
  packet::QueueState state = LoadQueue(path);
  if (packet::RemoveEntry(state, offset)) {
    SaveQueue(path, file, state);
  }
  out << "dropped " << At(offset, path) << ": " << MailOf(entry)
      << " is at offset " << dead_at << " of " << ShowText(dead)
      << " and marked processed\n";
}

}  // namespace netpkt
