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
  // Then the bytes of this file ("-": standard input), read as a stream
  // while writing: a pipe or a device as well as a regular file.
  std::optional<std::string> text_file;
  // The most bytes the text may have; only tests set less.
  uint64_t max_text_bytes = kMaxTextBytes;
};

// Appends the packet of `request` to its file, setting list_len and length
// from the list and the text. Refuses, before writing anything, sizes that
// do not fit those fields (a regular text file is measured first) and a
// file whose last packet is cut short (a packet behind it would never be
// found). A text file that turns out too long while it is read, a failed
// read or write, and a hang-up, interrupt, quit or termination signal
// while writing put the file back as it was, or remove it if this call
// made it. Throws UsageError for a list or given text that is too long,
// std::runtime_error otherwise.
void AppendPacket(const AddRequest& request);

}  // namespace netpkt
