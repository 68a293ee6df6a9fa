// The walk of a packet file from its first byte to its end, packet by
// packet, stepping by the sizes each header declares.
#pragma once

#include <cstdint>

#include "include/host_records.h"
#include "packet/header_reader.h"
#include "packet/name.h"
#include "platform/file.h"

namespace packet {

// One entry of a packet file: a packet, or a tail too short for a header.
struct Entry {
  int64_t offset = 0;       // of the entry's first byte in the file
  net_header_rec header{};  // the packet's header (zero for a cut header)
  uint64_t tail_bytes = 0;  // a cut-short header: the 1 to 23 bytes left
  // How many of the bytes the header declares lie beyond the end of the
  // file, as it was when the entry was read; 0 for a whole packet.
  uint64_t missing_bytes = 0;
};

enum class Step {
  kEntry,  // the next entry is at hand
  kEnd,    // the file ends here (after a cut header, at its tail)
  kError,  // a read failed; errno tells why
};

// Walks the packet file `file` through a HeaderReader. Reads only headers;
// the length of the file is asked for only when a packet may reach past
// what is known of it.
class Walk {
 public:
  explicit Walk(platform::File& file) : file_(file), reader_(file) {}
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // The entry behind the last one (the first: at offset 0) into `entry`.
  // A cut header is the last entry.
  [[nodiscard]] Step Next(Entry* entry) {
    // Inline, the common case of a scan: a header that the reader holds,
    // of a packet that lies within what is known of the file.
    if (!ended_ && reader_.ReadBuffered(next_, &entry->header)) {
      const uint64_t end =
          static_cast<uint64_t>(next_) + PacketSize(entry->header);
      if (end > static_cast<uint64_t>(known_length_)) {
        return Measure(entry);
      }
      entry->offset = next_;
      entry->tail_bytes = 0;
      entry->missing_bytes = 0;
      next_ = static_cast<int64_t>(end);
      return Step::kEntry;
    }
    return NextFromFile(entry);
  }
  // Forgets what was read of the file: it may have changed meanwhile (a
  // handler ran). The walk goes on behind the last entry.
  void Drop();

  // The recipient name of `entry`, the entry the last Next gave, into
  // `name` as ReadRecipientName reads it: from the bytes read with its
  // header where they hold all the name may take, else from the file.
  // False, with `name` empty and errno set, when that read failed.
  [[nodiscard]] bool ReadName(const Entry& entry, char (&name)[kNameMax + 1]);

 private:
  // Next, when the reader must read the file for the header.
  Step NextFromFile(Entry* entry);
  // The rest of Next once `entry->header` holds the header at next_: its
  // extent held against the file's length, asked for when the packet may
  // reach past what is known of it.
  Step Measure(Entry* entry);

  platform::File& file_;
  HeaderReader reader_;
  int64_t next_ = 0;          // offset of the next entry
  bool ended_ = false;        // no entry can follow
  int64_t known_length_ = 0;  // the file holds at least this many bytes
};

}  // namespace packet
