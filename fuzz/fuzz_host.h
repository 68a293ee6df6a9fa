// A scratch host directory for fuzz targets: one per process, emptied and
// entered afresh for every input, removed when the process ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

// Empties the process's scratch directory (made on first use under
// $TMPDIR), enters it and returns its absolute path.
const std::string& ResetHost();

// Writes `bytes` to `rel` below the scratch directory, making parents.
void WriteHostFile(std::string_view rel, std::string_view bytes);

// The bytes of `rel` below the scratch directory, or nullopt.
std::optional<std::string> ReadHostFile(std::string_view rel);

// Sends the modules' console output to /dev/null, for speed while fuzzing.
void SilenceStdout();

// Splits `data` at the first `separator`: returns the part before it and
// leaves the rest (after it) in `data`; without one, all of it and "".
std::string_view TakeUntil(std::string_view& data, char separator);

}  // namespace fuzz
