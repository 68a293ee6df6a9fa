// Signal dispositions set once at start-up.
#include "platform/process_setup.h"

#include <signal.h>

#include "platform/signal_actions.h"

namespace platform {

void IgnoreFileSizeSignal() {
  if (signal(SIGXFSZ, SIG_IGN) != SIG_ERR) {
    NoteActionSet(SIGXFSZ);
  }
}

}  // namespace platform
