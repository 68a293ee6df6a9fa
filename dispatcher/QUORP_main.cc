// The quorp program: all of its run lives in RunQuorp, so that tests and
// tools can link the dispatcher without this file.
#include <cstdio>

#include "dispatcher/QUORP.h"
#include "platform/console.h"
#include "platform/process_setup.h"

int main(int argc, char** argv) {
  (void)argc;
  // Into a file or a pipe the progress lines go in large blocks. A terminal
  // stays line-buffered, and the scan flushes the progress line (which has
  // no newline) itself, paced, rather than whenever a small buffer fills.
  // Beyond a file-size limit a write then fails and is reported, instead of
  // the run being killed half way through a dispatch.
  platform::IgnoreFileSizeSignal();
  static char acStdoutBuf[65536];
  (void)std::setvbuf(stdout, acStdoutBuf,
                     platform::StdoutIsTerminal() ? _IOLBF : _IOFBF,
                     sizeof acStdoutBuf);
  return RunQuorp(argv);
}
