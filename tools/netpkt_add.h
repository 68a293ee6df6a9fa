// netpkt add: appends one packet to a packet file, whole or not at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "include/host_records.h"

namespace netpkt {

inline constexpr uint64_t kMaxListWords = UINT16_MAX;  // list_len
inline constexpr uint64_t kMaxTextBytes = UINT32_MAX;  // length

struct AddRequest {
  std::string file;         // the packet file; made when missing
  net_header_rec header{};  // all fields but list_len and length
  std::vector<uint16_t> list;
  std::string text;  // the text's first bytes, as given
  // Then the bytes of this file ("-": standard input), read while writing.
  std::optional<std::string> text_file;
};

// Appends the packet of `request` to its file, setting list_len and length
// from the list and the text. Refuses, before writing anything, sizes that
// do not fit those fields and a file whose last packet is cut short (a
// packet behind it would never be found). When a write fails the file is
// put back as it was, or removed if this call made it. Throws UsageError for
// a list or given text that is too long, std::runtime_error otherwise.
void AppendPacket(const AddRequest& request);

}  // namespace netpkt
