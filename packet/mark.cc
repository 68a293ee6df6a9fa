// The mark: the header read back and compared whole before the write; the
// same for the header written back unchanged.
#include "packet/mark.h"

#include <cstring>

namespace packet {

namespace {

bool ReadHeaderAt(platform::File& file, int64_t offset,
                  net_header_rec* header) {
  return file.ReadAt(header, kHeaderSize, offset) ==
         static_cast<int64_t>(kHeaderSize);
}

bool SameHeader(const net_header_rec& a, const net_header_rec& b) {
  return std::memcmp(&a, &b, kHeaderSize) == 0;
}

// `wanted` written over the header at `offset`, which was read as `now`,
// only if that is still `expected`.
MarkResult WriteOverExpected(platform::File& file, int64_t offset,
                             const net_header_rec& now,
                             const net_header_rec& expected,
                             const net_header_rec& wanted) {
  if (!SameHeader(now, expected)) {
    return MarkResult::kChanged;
  }
  if (file.WriteAt(&wanted, kHeaderSize, offset) !=
      static_cast<int64_t>(kHeaderSize)) {
    return MarkResult::kWriteFailed;
  }
  return MarkResult::kWritten;
}

}  // namespace

MarkResult SetMainType(platform::File& file, int64_t offset,
                       const net_header_rec& expected, uint16_t main_type) {
  net_header_rec wanted = expected;
  wanted.main_type = main_type;
  net_header_rec now;
  if (!ReadHeaderAt(file, offset, &now)) {
    return MarkResult::kReadFailed;
  }
  if (SameHeader(now, wanted)) {
    return MarkResult::kAlreadySet;
  }
  return WriteOverExpected(file, offset, now, expected, wanted);
}

MarkResult RewriteHeader(platform::File& file, int64_t offset,
                         const net_header_rec& expected) {
  net_header_rec now;
  if (!ReadHeaderAt(file, offset, &now)) {
    return MarkResult::kReadFailed;
  }
  return WriteOverExpected(file, offset, now, expected, expected);
}

}  // namespace packet
