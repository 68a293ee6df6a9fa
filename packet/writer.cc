// The packet writer: sizes are checked against the header's fields before
// anything is laid out, so a stored size never wraps.
#include "packet/writer.h"

#include <cstring>

namespace packet {

bool EncodePacketStart(const net_header_rec& header,
                       std::span<const uint16_t> list, uint64_t text_bytes,
                       std::vector<char>* out) {
  if (list.size() > kMaxListWords || text_bytes > kMaxTextBytes) {
    return false;
  }
  net_header_rec stored = header;
  stored.list_len = static_cast<uint16_t>(list.size());
  stored.length = static_cast<uint32_t>(text_bytes);
  const size_t at = out->size();
  out->resize(at + kHeaderSize + 2 * list.size());
  std::memcpy(out->data() + at, &stored, kHeaderSize);
  // host_records.h checks that this machine's order is the stored one.
  if (!list.empty()) {
    std::memcpy(out->data() + at + kHeaderSize, list.data(), 2 * list.size());
  }
  return true;
}

bool EncodePacket(const net_header_rec& header, std::span<const uint16_t> list,
                  std::string_view text, std::vector<char>* out) {
  if (!EncodePacketStart(header, list, text.size(), out)) {
    return false;
  }
  out->insert(out->end(), text.begin(), text.end());
  return true;
}

}  // namespace packet
