// Whole-packet appends to a shared packet file (PQRPTMP.NET, LOCAL.NET):
// under the file's lock, so appends never mix their bytes, and taken back
// when they cannot be finished, so no file keeps half a packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/checked_open.h"
#include "platform/file.h"
#include "platform/ownership.h"

namespace packet {

enum class AppendOpen {
  kOpen,          // the file is open and locked: append
  kRefused,       // the checked open refused it; see Appender::check()
  kLockFailed,    // the lock could not be taken (errno)
  kKeptChanging,  // the name led to another file after every lock taken
};

// Whether an append may go on where the file system has no locks.
enum class Locking { kRequired, kIfAvailable };

enum class Sync { kNo, kYes };

// Whether the packet's file is to be read too (to check how it ends).
enum class Reading { kNo, kYes };

// How a packet file ends. A packet appended behind a packet cut short, or
// behind a header too short for one, would lie inside the bytes that one
// declares, and no reader would ever find it.
enum class TailState {
  kWhole,       // it ends where its last packet ends (or it is empty)
  kTorn,        // it ends inside a packet or header cut short
  kCut,         // it did, and that tail was cut off
  kReadFailed,  // it could not be walked (errno)
  kCutFailed,   // it ended torn, and the cut failed (errno)
};
struct Tail {
  TailState state = TailState::kWhole;
  int64_t at = 0;      // kTorn, kCut, kCutFailed: where the torn entry starts
  uint64_t bytes = 0;  // how many of its bytes the file held
};

// One packet appended to one packet file. Move-less; lives for one append.
class Appender {
 public:
  // Opens from the same name this often before it gives up.
  static constexpr int kOpenAttempts = 100;

  Appender() = default;
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;
  // Takes back what was appended unless Finish was called: cuts the file
  // back to start() when nothing else was appended behind the packet, and
  // removes the file when this append made it and it is empty again.
  ~Appender();

  // Opens `path` with the checked open, for appending (and reading), made
  // with `mode` (less the umask) when missing, then takes the file's lock,
  // waiting for it. Once the lock is held, the name must still lead to the
  // locked file: an append that took back its packet removes the file it
  // made, and one waiting for its lock meanwhile would write into a file
  // that has no name. So when the name leads elsewhere (or nowhere), it
  // starts over. With Locking::kIfAvailable a file system without locks
  // serves unlocked. A stop signal ends the wait for the lock: kLockFailed
  // with errno EINTR.
  // With Owners::kTrusted a file that others may change is refused
  // (kRefused, OpenCheck::kOthersMayWrite).
  [[nodiscard]] AppendOpen Open(
      std::string_view path, Locking locking, Reading reading,
      unsigned mode = platform::kOwnerWritesOnly,
      platform::Owners owners = platform::Owners::kAny);
  // Why the checked open refused, after kRefused (kFailed: errno).
  platform::OpenCheck check() const { return check_; }
  // The same in words, for messages: platform::DescribeCheck's, so "owned
  // by user 1001" for another user's file.
  const std::string& why() const { return why_; }
  // The locked file, every write going to its end; readable with
  // Reading::kYes.
  platform::File& file() { return file_; }
  // The file's length when the lock was taken: where the packet begins.
  int64_t start() const { return start_; }
  // The identity of the locked file, which its name led to then.
  const platform::FileIdentity& identity() const { return identity_; }

  // Walks the locked file, opened with Reading::kYes, for how it ends:
  // kWhole, kTorn or kReadFailed. A file that others append to without
  // this lock (the host's LOCAL.NET and PQRPTMP.NET) is never cut: its
  // torn tail may be another writer's packet still on its way. Such a
  // packet is whole within moments, so a torn tail is looked at again
  // kTornTailLooks times, over 63 ms in all (1 + 2 + ... + 32), before it
  // counts.
  [[nodiscard]] Tail CheckTail();
  static constexpr int kTornTailLooks = 6;
  // The same for a file that only appends under this lock write (the
  // dead-letter file), where a torn tail can only be what an append
  // killed halfway left: it is cut off, and start() becomes its offset
  // (kCut). Only the torn entry goes; nothing whole is removed. Without
  // the lock (a file system that has none) it is not cut: kTorn.
  [[nodiscard]] Tail CutTornTail();

  // Appends `size` bytes of the packet. False when not all of them went
  // out (errno); the destructor then takes back what did.
  [[nodiscard]] bool Append(const void* data, size_t size);
  // The packet is whole and stays. With Sync::kYes it reaches the disk
  // first. False when the flush or the close failed (errno).
  [[nodiscard]] bool Finish(Sync sync);

 private:
  // One walk of the file for how it ends: kWhole, kTorn or kReadFailed.
  Tail WalkTail();

  platform::File file_;
  platform::OpenCheck check_ = platform::OpenCheck::kFailed;
  std::string why_;
  std::string path_;
  bool made_ = false;      // this append made the file
  bool locked_ = false;    // the lock is held, not only where there is one
  bool finished_ = false;  // Finish was called
  platform::FileIdentity identity_;
  int64_t start_ = 0;
  uint64_t appended_ = 0;  // bytes of the packet that went out
};

}  // namespace packet
