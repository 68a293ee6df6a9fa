// The buffered reader of packet headers: a file of many small packets costs
// a few system calls per buffer rather than two per packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "include/host_records.h"
#include "platform/file.h"

namespace packet {

// Reads the headers of a packet file through a buffer of its own. A header
// that does not lie whole in the buffer is read afresh from its own offset;
// the bytes in between are never read.
class HeaderReader {
 public:
  enum class Result {
    kHeader,      // a whole header was read
    kEnd,         // no byte at that offset: the end of the file
    kIncomplete,  // only 1 to 23 bytes remain there, up to the end
    kError,       // the read failed; errno tells why
  };
  // Reads of 256 KiB took a scan of a million small packets about a
  // seventh less time than reads of 64 KiB, in a quarter of the calls.
  static constexpr size_t kBufferSize = size_t{256} << 10;
  // Behind a packet larger than this the next packet is likely large too:
  // only its header is read, as a whole buffer would mostly hold text that
  // the scan passes over. Below it a buffer serves eight headers or more,
  // which pays for copying it.
  static constexpr uint64_t kLargePacket = 8192;
  // Read size after a buffer that served only one header (it was dropped
  // for a dispatch, or held one header behind a large packet): enough for
  // a few small packets, far less than a buffer of mail to be copied.
  static constexpr size_t kSmallRead = 4096;

  explicit HeaderReader(platform::File& file)
      : file_(file),
        buffer_(std::make_unique_for_overwrite<unsigned char[]>(kBufferSize)) {}
  HeaderReader(const HeaderReader&) = delete;
  HeaderReader& operator=(const HeaderReader&) = delete;

  // Reads the 24-byte header at `offset` into `header` (left alone unless
  // the result is kHeader); kError only when the header's own bytes cannot
  // be read. Leaves the file position alone. `tail_bytes`,
  // when given, gets the count of bytes left for kIncomplete.
  Result Read(int64_t offset, net_header_rec* header,
              size_t* tail_bytes = nullptr) {
    if (const unsigned char* bytes = Buffered(offset)) {
      Take(offset, bytes, header);
      return Result::kHeader;
    }
    return ReadAfresh(offset, header, tail_bytes);
  }
  // The header at `offset` when the buffer holds it whole, into `header`,
  // as Read would give it; false, with nothing read, when it does not.
  // Inline, for a walk of many small packets.
  bool ReadBuffered(int64_t offset, net_header_rec* header) {
    const unsigned char* bytes = Buffered(offset);
    if (bytes == nullptr) {
      return false;
    }
    Take(offset, bytes, header);
    return true;
  }
  // Forgets the buffered bytes, for when the file may have changed behind
  // the reader's back (after a dispatch).
  void Drop() { buffered_ = 0; }
  // The bytes of the file from `offset` on that the buffer holds, as read
  // with the last header: empty when it holds none there. Valid until the
  // next read or Drop.
  std::span<const unsigned char> Held(int64_t offset) const {
    if (buffered_ == 0 || offset < buffer_start_ ||
        static_cast<uint64_t>(offset - buffer_start_) >= buffered_) {
      return {};
    }
    const size_t at = static_cast<size_t>(offset - buffer_start_);
    return {buffer_.get() + at, buffered_ - at};
  }

 private:
  const unsigned char* Buffered(int64_t offset) const {
    const bool whole =
        buffered_ > 0 && offset >= buffer_start_ &&
        static_cast<uint64_t>(offset - buffer_start_) + kHeaderSize <=
            buffered_;
    return whole ? buffer_.get() + (offset - buffer_start_) : nullptr;
  }
  void Take(int64_t offset, const unsigned char* bytes,
            net_header_rec* header) {
    std::memcpy(header, bytes, kHeaderSize);
    last_header_ = offset;
    ++served_;
  }
  Result ReadAfresh(int64_t offset, net_header_rec* header, size_t* tail_bytes);

  platform::File& file_;
  int64_t buffer_start_ = 0;  // file offset of buffer_[0]
  size_t buffered_ = 0;       // bytes of buffer_ that hold the file
  int64_t last_header_ = -1;  // offset of the header read last, or -1
  int served_ = 0;            // headers taken from the current buffer
  std::unique_ptr<unsigned char[]> buffer_;  // kBufferSize bytes
};

}  // namespace packet
