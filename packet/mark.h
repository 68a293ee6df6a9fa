// The processed mark and its undo: main_type of one packet's header in
// place, written only onto the very header that was read before.
#pragma once

#include <cstdint>

#include "include/host_records.h"
#include "platform/file.h"

namespace packet {

enum class MarkResult {
  kWritten,      // the header now carries the new main_type
  kAlreadySet,   // it carried it already (someone else set it)
  kChanged,      // the bytes at the offset are no longer `expected`
  kReadFailed,   // they could not be read back (errno)
  kWriteFailed,  // they could not be written (errno)
};

// Rewrites the header `expected` at `offset` of `file` with main_type
// `main_type`, the other 22 bytes as they were, when the 24 bytes there
// are still `expected`: another writer (a handler, say) may have changed
// the file, and the mark must never go into bytes that now belong to
// something else.
[[nodiscard]] MarkResult SetMainType(platform::File& file, int64_t offset,
                                     const net_header_rec& expected,
                                     uint16_t main_type);

// The processed mark: main_type 65535 on the mail `expected` at `offset`.
[[nodiscard]] inline MarkResult MarkProcessed(platform::File& file,
                                              int64_t offset,
                                              const net_header_rec& expected) {
  return SetMainType(file, offset, expected, kMainTypeProcessed);
}

// Writes the header `expected` back unchanged at `offset` of `file`, when
// the 24 bytes there are still `expected`: where this fails, the mark would
// fail there too (a file-size limit below the offset, a file system gone
// read-only), and a handler must not take a message whose mark cannot be
// written, as it would be handed out again at every run. kWritten when the
// bytes went back; no byte changes either way.
[[nodiscard]] MarkResult RewriteHeader(platform::File& file, int64_t offset,
                                       const net_header_rec& expected);

// The undo of the mark: the processed mail `expected` at `offset` is
// pending mail again, main_type 7.
[[nodiscard]] inline MarkResult Requeue(platform::File& file, int64_t offset,
                                        const net_header_rec& expected) {
  return SetMainType(file, offset, expected, kMainTypeNameMail);
}

}  // namespace packet
