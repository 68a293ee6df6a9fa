// Starting handler programs and waiting for them.
#pragma once

#include <span>

namespace platform {

// Starts `program` with the argument vector `args` (args[0] included; no
// terminating null needed), without a shell, inheriting environment and
// current directory, and waits for it. A bare name is found through PATH;
// a name with a '/' or '\' is a host path, translated with NativePath.
// Flushes stdout first so output stays in order. While it waits, Ctrl-C and
// Ctrl-\ end only the program, and SIGCHLD has its default action.
// Returns its exit code, 128 + the signal number if a signal ended it, or
// -1 if it could not be started (not found, not executable).
[[nodiscard]] int SpawnAndWait(const char* program,
                               std::span<const char* const> args);

}  // namespace platform
