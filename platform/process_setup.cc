// Signal dispositions set once at start-up.
#include "platform/process_setup.h"

#include <signal.h>

namespace platform {

void IgnoreFileSizeSignal() { (void)signal(SIGXFSZ, SIG_IGN); }

}  // namespace platform
