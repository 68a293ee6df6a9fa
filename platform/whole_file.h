// Files that come into being whole: written under no name, then linked at
// their name in one step, so no other process ever sees them in part.
#pragma once

#include <string_view>

namespace platform {

enum class NewFile {
  kCreated,       // the file stands at its name, holding every byte
  kExists,        // something stood at the name already; nothing changed
  kCannotCreate,  // no file could be made there (errno tells why)
  kWriteFailed,   // made, but not every byte could be written (errno)
};

// Creates `host_path` (translated with NativePath), mode 0644 less umask,
// holding exactly `bytes`. The bytes go into an unnamed file in the same
// directory (O_TMPFILE), which is then linked at the name; the link fails,
// changing nothing, when anything (a symbolic link included) stands there,
// so of two processes creating the same file at once one gets kCreated and
// the other kExists. A file that was not written whole is never linked. On
// a file system without unnamed files or links, the file is made
// exclusively (O_EXCL) at its name and written there, where others may see
// it while it is written; a write failure then leaves it as far as written.
[[nodiscard]] NewFile CreateWholeFile(std::string_view host_path,
                                      std::string_view bytes);

// Puts a file holding exactly `bytes` at `host_path` (translated with
// NativePath), mode `mode` less umask, replacing whatever stands there in
// one step: a reader sees the old file or the new one, whole. The bytes go
// into a new file of a name of its own beside it ("NAME.PID-N.tmp", made
// exclusively, so through no link another put there), which is then
// renamed over `host_path`; a symbolic link at `host_path` is replaced
// itself, never followed. Not flushed to the disk: for files that the next
// run writes again. Returns false, with errno set and nothing left behind,
// when it cannot.
[[nodiscard]] bool ReplaceWholeFile(std::string_view host_path,
                                    std::string_view bytes, unsigned mode);

}  // namespace platform
