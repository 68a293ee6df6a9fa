// netpkt add: appends one packet to a packet file, whole or not at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "include/host_records.h"
#include "packet/writer.h"

namespace netpkt {

using packet::kMaxListWords;
using packet::kMaxTextBytes;

struct AddRequest {
  std::string file;         // the packet file; made when missing
  net_header_rec header{};  // all fields but list_len and length
  std::vector<uint16_t> list;
  std::string text;  // the text's first bytes, as given
  // Then the bytes of this file ("-": standard input): a regular file, or
  // a pipe, a device or anything else read to its end.
  std::optional<std::string> text_file;
  // The most bytes the text may have; only tests set less.
  uint64_t max_text_bytes = kMaxTextBytes;
};

// Appends the packet of `request` to its file, setting list_len and length
// from the list and the text, so that the header announces the packet's
// final size from its first byte on. A text file whose size is not known
// ahead (standard input, a pipe, a device, a regular file of size 0 such as
// those of /proc) is first read to its end into an unnamed temporary file;
// a regular file is taken at the size it has when it is opened.
//
// The packet goes out with O_APPEND, in writes of up to 1 MiB, under an
// exclusive lock on the packet file that every add takes, so adds to one
// file never mix their bytes. A process killed while it writes leaves at
// most a packet whose text is cut short.
//
// Refuses, before writing anything: sizes that do not fit list_len and
// length, a packet file that is not a regular file, and one whose last
// packet is cut short (a packet behind it would never be found; checked
// under the lock). A failed read or write, a text file that gets shorter
// while it is read, and a hang-up, interrupt, quit or termination signal
// that came once the text was read put the file back as it was, or
// remove it if this call made it. Throws UsageError for a list or given
// text that is too long, std::runtime_error otherwise.
void AppendPacket(const AddRequest& request);

}  // namespace netpkt
