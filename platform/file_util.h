// Open files beyond OpenFile: what kind of file one is, an unnamed
// temporary file, standard input as a File; and directories made, looked
// into and given their modes.
#pragma once

#include <optional>
#include <string_view>

#include "platform/file.h"

namespace platform {

// kStream: a pipe, a FIFO or a socket, whose bytes come once, in order.
// kOther: a device, and anything else.
enum class FileKind { kRegular, kDirectory, kStream, kOther };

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

// A new open file description of the very file `file` is open on, with
// `access`, positioned at its start: reopened through the kernel's link to
// the open file (/proc/self/fd), never through a name, so nothing put at
// the file's name meanwhile can stand in for it. It shares neither the
// position nor a lock of `file`. Not open on failure (no /proc, no
// permission for `access`), with errno set.
[[nodiscard]] File Reopen(const File& file, Access access);

// Standard input as a File of its own (a duplicate of descriptor 0), or a
// File that is not open on failure, with errno set.
[[nodiscard]] File OpenStandardInput();

// Makes the directory `host_path` (translated with NativePath) and every
// missing directory above it, mode 0755 less umask: host directories that
// others could change would be refused or warned of by quorp. True when it
// stands as a directory afterwards, made here or not; false with errno set.
[[nodiscard]] bool MakeDirectories(std::string_view host_path);

// True when `host_path` names a directory without entries; false when it
// holds one, is no directory, or cannot be read (errno set).
bool IsEmptyDirectory(std::string_view host_path);

// Sets the permission bits of what `host_path` names to `mode` (0777 at
// most, set-id and sticky bits aside). False with errno set.
[[nodiscard]] bool SetPermissions(std::string_view host_path, unsigned mode);

}  // namespace platform
