// The append: checked open, flock(2), then the name looked up again; the
// undo runs under the lock, before the file is closed. How the file ends is
// found by the walk of its headers.
#include "packet/append.h"

#include <cerrno>
#include <optional>
#include <utility>

#include "packet/walk.h"
#include "platform/clock.h"
#include "platform/file_stamp.h"

namespace packet {
namespace {

// The identity of `stamp`.
platform::FileIdentity IdentityOf(const platform::FileStamp& stamp) {
  return {stamp.device, stamp.inode};
}

}  // namespace

AppendOpen Appender::Open(std::string_view path, Locking locking,
                          Reading reading, unsigned mode,
                          platform::Owners owners) {
  path_ = path;
  const platform::Access access = reading == Reading::kYes
                                      ? platform::Access::kReadAppend
                                      : platform::Access::kAppend;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    platform::CheckedFile opened = platform::OpenChecked(
        path, access, platform::Missing::kCreate, mode, owners);
    check_ = opened.check;
    if (check_ != platform::OpenCheck::kOk) {
      const int error = errno;
      why_ = platform::DescribeCheck(opened);
      errno = error;
      return AppendOpen::kRefused;
    }
    file_ = std::move(opened.file);
    made_ = opened.created;
    // A wait that a stop signal ended (EINTR) is no file system without
    // locks: appending unlocked then could land inside another's packet.
    locked_ = file_.LockExclusive();
    if (!locked_ && (locking == Locking::kRequired || errno == EINTR)) {
      const int error = errno;
      (void)file_.Close();
      errno = error;
      return AppendOpen::kLockFailed;
    }
    // One look at the locked file gives both its identity, for the name
    // to lead to, and its length, where the packet begins.
    const std::optional<platform::FileStamp> locked = platform::StampOf(file_);
    platform::FileIdentity named;
    if (locked && platform::IdentityOfPath(path, &named) &&
        IdentityOf(*locked) == named) {
      identity_ = named;
      start_ = locked->size;
      return AppendOpen::kOpen;
    }
    (void)file_.Close();
  }
  made_ = false;
  return AppendOpen::kKeptChanging;
}

Tail Appender::WalkTail() {
  Tail tail;
  Walk walk(file_);
  Entry entry;
  while (true) {
    switch (walk.Next(&entry)) {
      case Step::kEnd:
        return tail;
      case Step::kError:
        tail.state = TailState::kReadFailed;
        return tail;
      case Step::kEntry:
        break;
    }
    if (entry.tail_bytes > 0 || entry.missing_bytes > 0) {
      // Only the last entry can be cut short: it reaches the end.
      tail.state = TailState::kTorn;
      tail.at = entry.offset;
      tail.bytes = entry.tail_bytes > 0
                       ? entry.tail_bytes
                       : PacketSize(entry.header) - entry.missing_bytes;
      return tail;
    }
  }
}

Tail Appender::CheckTail() {
  Tail tail = WalkTail();
  for (int look = 0; look < kTornTailLooks && tail.state == TailState::kTorn;
       ++look) {
    platform::PauseMillis(1 << look);
    tail = WalkTail();
  }
  return tail;
}

Tail Appender::CutTornTail() {
  // Only appends under the lock write the file: what is torn stays torn.
  Tail tail = WalkTail();
  if (tail.state != TailState::kTorn || !locked_ || appended_ > 0) {
    return tail;
  }
  if (!file_.Truncate(tail.at)) {
    tail.state = TailState::kCutFailed;
    return tail;
  }
  tail.state = TailState::kCut;
  start_ = tail.at;
  return tail;
}

bool Appender::Append(const void* data, size_t size) {
  const int64_t written = file_.Write(data, size);
  if (written > 0) {
    appended_ += static_cast<uint64_t>(written);
  }
  return written == static_cast<int64_t>(size);
}

bool Appender::Finish(Sync sync) {
  finished_ = true;
  const bool synced = sync == Sync::kNo || file_.SyncData();
  const int error = errno;
  const bool closed = file_.Close();
  if (closed) {
    errno = error;
  }
  return synced && closed;
}

Appender::~Appender() {
  if (finished_ || !file_.is_open()) {
    return;
  }
  const int error = errno;
  // Half a packet at the end would throw every later packet out of step
  // for its readers: take back what went out, unless another writer that
  // takes no lock has appended behind it since.
  const int64_t end = start_ + static_cast<int64_t>(appended_);
  if (appended_ > 0 && file_.Length() == end) {
    (void)file_.Truncate(start_);
  }
  if (made_ && file_.Length() == 0 && platform::NamesOpenFile(path_, file_)) {
    (void)platform::RemoveFile(path_);
  }
  errno = error;
}

}  // namespace packet
