// The packet writer, the reader's counterpart: it lays out a packet's bytes
// from its fields, exactly as they are stored. Where they go (an append
// under the file's lock) is append.h's part.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "include/host_records.h"

namespace packet {

// The most 16-bit words of list and bytes of text a packet can have: what
// the header's list_len and length hold.
inline constexpr uint64_t kMaxListWords = UINT16_MAX;
inline constexpr uint64_t kMaxTextBytes = UINT32_MAX;

// Appends to `out` the bytes a packet begins with: `header`, its list_len
// and length set to the words of `list` and to `text_bytes`, then the words
// as stored (little-endian). The `text_bytes` bytes of text are to follow.
// Returns false, appending nothing, when the list or the text is larger
// than the header can tell.
[[nodiscard]] bool EncodePacketStart(const net_header_rec& header,
                                     std::span<const uint16_t> list,
                                     uint64_t text_bytes,
                                     std::vector<char>* out);

// Appends the whole packet of `header`, `list` and `text` to `out`, as
// EncodePacketStart lays out its start, then the text. False, appending
// nothing, when it cannot be told in a header.
[[nodiscard]] bool EncodePacket(const net_header_rec& header,
                                std::span<const uint16_t> list,
                                std::string_view text, std::vector<char>* out);

}  // namespace packet
