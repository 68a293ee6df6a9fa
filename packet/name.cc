// The recipient name: read by its offset alone, the file position stays.
#include "packet/name.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace packet {

// Finds where a recipient name ends and copies it out with a NUL behind it. One ReadRecipientName
// works out where the text begins and reads the file there; the other uses bytes already held and
// turns to the first when they are too few. Both leave the cut to CutRecipientName, so the name
// comes out the same.
size_t CutRecipientName(const unsigned char* text, size_t size) {
  const size_t most = std::min(size, kNameMax);
  for (size_t i = 0; i < most; ++i) {
    if (text[i] <= 13) {
      return i;
    }
  }
  return most;
}

bool ReadRecipientName(platform::File& file, int64_t offset,
                       const net_header_rec& header,
                       char (&name)[kNameMax + 1]) {
  name[0] = '\0';
  // Added unsigned, so a sum past the int64_t range can be tested below instead of overflowing.
  const uint64_t text_at =
      static_cast<uint64_t>(offset) + PacketTextOffset(header);
  if (offset < 0 ||
      text_at > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return true;  // no file reaches there: no name
  }
  unsigned char text[kNameMax];
  const int64_t got =
      file.ReadAt(text, std::min<size_t>(header.length, kNameMax),
                  static_cast<int64_t>(text_at));
  if (got < 0) {
    return false;
  }
  const size_t size = CutRecipientName(text, static_cast<size_t>(got));
  std::memcpy(name, text, size);
  name[size] = '\0';
  return true;
}

bool ReadRecipientName(platform::File& file, int64_t offset,
                       const net_header_rec& header,
                       std::span<const unsigned char> held,
                       char (&name)[kNameMax + 1]) {
  const size_t wanted = std::min<size_t>(header.length, kNameMax);
  // For a length of 100, 60 held bytes are enough; 59 send the read to the file.
  if (held.empty() || held.size() < wanted) {
    return ReadRecipientName(file, offset, header, name);
  }
  const size_t size = CutRecipientName(held.data(), wanted);
  std::memcpy(name, held.data(), size);
  name[size] = '\0';
  return true;
}

}  // namespace packet
