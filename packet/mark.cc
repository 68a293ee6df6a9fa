// The mark: the header read back and compared whole before the write; the
// same for the header written back unchanged.
#include "packet/mark.h"

#include <cstring>

namespace packet {

// Both functions read the 24 bytes at the offset back, compare them whole with the header the
// caller read earlier, and write only on a match. They differ in what they write: SetMainType a
// copy with another main_type, RewriteHeader the same bytes again.
MarkResult SetMainType(platform::File& file, int64_t offset,
                       const net_header_rec& expected, uint16_t main_type) {
  net_header_rec wanted = expected;
  wanted.main_type = main_type;
  net_header_rec now;
  if (file.ReadAt(&now, kHeaderSize, offset) !=
      static_cast<int64_t>(kHeaderSize)) {
    return MarkResult::kReadFailed;
  }
  // Tested before the comparison with `expected`: a header that has the new main_type already,
  // even when `expected` has it too, is reported as set and not written again.
  if (std::memcmp(&now, &wanted, kHeaderSize) == 0) {
    return MarkResult::kAlreadySet;
  }
  if (std::memcmp(&now, &expected, kHeaderSize) != 0) {
    return MarkResult::kChanged;
  }
  if (file.WriteAt(&wanted, kHeaderSize, offset) !=
      static_cast<int64_t>(kHeaderSize)) {
    return MarkResult::kWriteFailed;
  }
  return MarkResult::kWritten;
}

MarkResult RewriteHeader(platform::File& file, int64_t offset,
                         const net_header_rec& expected) {
  net_header_rec now;
  if (file.ReadAt(&now, kHeaderSize, offset) !=
      static_cast<int64_t>(kHeaderSize)) {
    return MarkResult::kReadFailed;
  }
  if (std::memcmp(&now, &expected, kHeaderSize) != 0) {
    return MarkResult::kChanged;
  }
  if (file.WriteAt(&expected, kHeaderSize, offset) !=
      static_cast<int64_t>(kHeaderSize)) {
    return MarkResult::kWriteFailed;
  }
  return MarkResult::kWritten;
}

}  // namespace packet
