// Process set-up that a long unattended run needs before it writes a byte.
#pragma once

namespace platform {

// Makes a write beyond the file-size limit (ulimit -f) fail with an error
// instead of killing the process, so that it can be reported and nothing is
// left half done. Programs started by SpawnHandler get the default back.
void IgnoreFileSizeSignal();

}  // namespace platform
