// RunQuorp: the command line chooses between the run and the check, which
// know nothing of each other.
#include <cstdio>
#include <vector>

#include "dispatcher/QUORP.h"
#include "dispatcher/QUORP_check.h"
#include "dispatcher/QUORP_options.h"

int RunQuorp(const char* const* av) {
  QuorpOptions opts;
  std::vector<const char*> apszArgs;
  switch (ParseOptions(av, &opts, &apszArgs)) {
    case Parse::kRun:
      break;
    case Parse::kDone:
      (void)std::fflush(stdout);
      return 0;
    case Parse::kBad:
      return 2;
  }
  return opts.bCheck ? RunCheck(apszArgs.data())
                     : RunDispatcher(opts, apszArgs.data());
}
