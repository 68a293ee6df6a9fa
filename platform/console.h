// Standard output as the progress display sees it: a terminal or not.
#pragma once

namespace platform {

// True when standard output is a terminal.
bool StdoutIsTerminal();

}  // namespace platform
