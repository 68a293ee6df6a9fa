// The header reader: one read per buffer, sized by what the last buffer
// served, so large packets cost their header and small ones share a read.
#include "packet/header_reader.h"

namespace packet {

HeaderReader::Result HeaderReader::ReadAfresh(int64_t offset,
                                              net_header_rec* header,
                                              size_t* tail_bytes) {
  const bool after_large =
      last_header_ >= 0 && offset > last_header_ &&
      static_cast<uint64_t>(offset - last_header_) > kLargePacket;
  const size_t wanted = after_large    ? kHeaderSize
                        : served_ == 1 ? kSmallRead
                                       : kBufferSize;
  buffered_ = 0;
  served_ = 0;
  int64_t got = file_.ReadAt(buffer_.get(), wanted, offset);
  // A bad block anywhere in the span fails the whole read: the header
  // wanted is read on its own before the error counts for it.
  if (got < 0 && wanted > kHeaderSize) {
    got = file_.ReadAt(buffer_.get(), kHeaderSize, offset);
  }
  if (got < 0) {
    return Result::kError;
  }
  if (got == 0) {
    return Result::kEnd;
  }
  buffer_start_ = offset;
  buffered_ = static_cast<size_t>(got);
  if (buffered_ < kHeaderSize) {
    // File::ReadAt comes back short only at the end of the file.
    if (tail_bytes != nullptr) {
      *tail_bytes = buffered_;
    }
    return Result::kIncomplete;
  }
  Take(offset, buffer_.get(), header);
  return Result::kHeader;
}

}  // namespace packet
