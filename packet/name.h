// The recipient name of name-addressed mail: the first bytes of the
// packet's text, up to the first control byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "include/host_records.h"
#include "platform/file.h"

namespace packet {

// Bytes of text a recipient name may take.
inline constexpr size_t kNameMax = 60;

// Length of the recipient name at the start of `text`, a name-addressed
// packet's text of which `size` bytes are at hand: it ends at the first
// byte of value 0 to 13, and takes at most kNameMax bytes.
size_t CutRecipientName(const unsigned char* text, size_t size);

// The recipient name of the packet whose header `header` lies at `offset`
// of `file`, read from the start of its text: at most kNameMax bytes and
// never beyond the text's `length` bytes, so no byte of the next packet
// becomes part of it. Into `name`, NUL-terminated. Returns false, with
// `name` empty and errno set, when the read failed; a text cut short by
// the end of the file gives what there is.
bool ReadRecipientName(platform::File& file, int64_t offset,
                       const net_header_rec& header,
                       char (&name)[kNameMax + 1]);

// As ReadRecipientName, but from `held`, the bytes of the file from the
// start of the packet's text on that a reader holds already, when they
// cover all the name may take; only otherwise is the file read.
bool ReadRecipientName(platform::File& file, int64_t offset,
                       const net_header_rec& header,
                       std::span<const unsigned char> held,
                       char (&name)[kNameMax + 1]);

}  // namespace packet
