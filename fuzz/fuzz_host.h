// A scratch host directory for fuzz targets: one per process, in memory-backed
// storage where the machine has it, removed when the process ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

// The process's scratch directory, made on first use under /dev/shm (a
// tmpfs, so no input waits for a disk), or under $TMPDIR where /dev/shm
// cannot be used. Its absolute path.
const std::string& HostDir();

// Empties the scratch directory, enters it and returns its absolute path.
const std::string& ResetHost();

// Enters the scratch directory as it stands, for a target that keeps a
// fixed host from one input to the next and rewrites only what changes.
void EnterHost();

// The file functions take `rel` below the scratch directory, or an absolute
// path as it is.

// Writes `bytes` to `rel`, making parents.
void WriteHostFile(std::string_view rel, std::string_view bytes);

// The bytes of `rel`, or nullopt.
std::optional<std::string> ReadHostFile(std::string_view rel);

// Removes the file `rel`, if it is there.
void RemoveHostFile(std::string_view rel);

// Sends the modules' console output to /dev/null, for speed while fuzzing.
void SilenceStdout();

// Sends the modules' console output to a file beside the scratch directory,
// emptied by each call, for a target that checks what a run printed.
void CaptureStdout();

// What was printed since the last CaptureStdout.
std::string CapturedStdout();

// Splits `data` at the first `separator`: returns the part before it and
// leaves the rest (after it) in `data`; without one, all of it and "".
std::string_view TakeUntil(std::string_view& data, char separator);

}  // namespace fuzz
