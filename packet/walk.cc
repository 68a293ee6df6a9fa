// The walk: sizes from the file are added in 64 bits, so it always moves
// forward and ends at the end of the file, however large a header's sizes.
#include "packet/walk.h"

#include <algorithm>
#include <limits>
#include <span>

namespace packet {

Step Walk::NextFromFile(Entry* entry) {
  if (ended_) {
    return Step::kEnd;
  }
  *entry = Entry();
  entry->offset = next_;
  size_t tail = 0;
  switch (reader_.Read(next_, &entry->header, &tail)) {
    case HeaderReader::Result::kHeader:
      break;
    case HeaderReader::Result::kEnd:
      ended_ = true;
      return Step::kEnd;
    case HeaderReader::Result::kIncomplete:
      ended_ = true;
      entry->tail_bytes = tail;
      return Step::kEntry;
    case HeaderReader::Result::kError:
      return Step::kError;
  }
  return Measure(entry);
}

Step Walk::Measure(Entry* entry) {
  entry->offset = next_;
  entry->tail_bytes = 0;
  const uint64_t end = static_cast<uint64_t>(next_) + PacketSize(entry->header);
  if (end > static_cast<uint64_t>(known_length_)) {
    const int64_t length = file_.Length();
    if (length < 0) {
      return Step::kError;
    }
    known_length_ = std::max(known_length_, length);
  }
  const auto known = static_cast<uint64_t>(known_length_);
  entry->missing_bytes = end > known ? end - known : 0;
  // No file reaches this far; past it the walk would have to stop anyway.
  if (end > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    ended_ = true;
  } else {
    next_ = static_cast<int64_t>(end);
  }
  return Step::kEntry;
}

bool Walk::ReadName(const Entry& entry, char (&name)[kNameMax + 1]) {
  const uint64_t text_at =
      static_cast<uint64_t>(entry.offset) + PacketTextOffset(entry.header);
  const std::span<const unsigned char> held =
      text_at > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
          ? std::span<const unsigned char>()
          : reader_.Held(static_cast<int64_t>(text_at));
  return ReadRecipientName(file_, entry.offset, entry.header, held, name);
}

void Walk::Drop() {
  reader_.Drop();
  known_length_ = 0;
}

}  // namespace packet
