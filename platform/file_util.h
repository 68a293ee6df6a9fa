// Open files beyond OpenFile: what kind of file one is, an unnamed
// temporary file, and standard input as a File.
#pragma once

#include <optional>
#include <string_view>

#include "platform/file.h"

namespace platform {

enum class FileKind { kRegular, kDirectory, kOther };

// What `file` is open on, or nullopt when it cannot be told (errno set).
std::optional<FileKind> KindOf(const File& file);

// What `host_path` (translated with NativePath, symbolic links followed)
// names, or nullopt when nothing is there or it cannot be told (errno set:
// ENOENT when nothing is there). A look before an open that could block,
// such as a FIFO's; check the open file with KindOf, as the name may change.
std::optional<FileKind> KindOfPath(std::string_view host_path);

// A new, empty file open for reading and writing that has no name, so it
// goes when it is closed, however the process ends. Made in $TMPDIR, or in
// /tmp when that is unset or empty. Not open on failure, with errno set.
[[nodiscard]] File OpenTemporaryFile();

// Standard input as a File of its own (a duplicate of descriptor 0), or a
// File that is not open on failure, with errno set.
[[nodiscard]] File OpenStandardInput();

}  // namespace platform
