// Names in a directory changed in one step: a file renamed over another,
// renamed only where nothing stands, and the directory's entries flushed.
#pragma once

#include <string_view>

namespace platform {

// Renames `from` to `to` (host paths, translated with NativePath), replacing
// whatever stands at `to` in one step: another process sees the old file or
// the new one, never neither. A symbolic link at `from` is renamed itself.
// Returns false on failure, with errno set.
[[nodiscard]] bool RenameFile(std::string_view from, std::string_view to);

// Renames `from` to `to` only when nothing stands at `to`, in one step.
// Returns 0 when renamed, 1 when something stands at `to` (nothing changed),
// -1 on any other error (errno set). Where the file system cannot rename
// without replacing, a link at the new name and the removal of the old one
// do it, which a crash between the two may leave as two names.
[[nodiscard]] int RenameNoReplace(std::string_view from, std::string_view to);

// Flushes the entries of the directory `host_dir` (empty: the current one)
// to the disk (fsync), so that a rename or a new file in it survives a
// crash. Returns false on failure, with errno set.
[[nodiscard]] bool SyncDirectory(std::string_view host_dir);

}  // namespace platform
