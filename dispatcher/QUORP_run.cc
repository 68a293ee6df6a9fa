// RunQuorp: the command line chooses between the run and the check, which
// know nothing of each other.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dispatcher/QUORP.h"
#include "dispatcher/QUORP_check.h"
#include "dispatcher/QUORP_options.h"
#include "include/exit_status.h"

int RunQuorp(const char* const* av) {
  QuorpOptions opts;
  std::vector<const char*> apszArgs;
  switch (ParseOptions(av, &opts, &apszArgs)) {
    case Parse::kRun:
      break;
    case Parse::kDone:
      // The answer is all that was asked for: one that did not arrive in
      // full is a failure.
      if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        (void)std::fprintf(stderr,
                           "quorp: cannot write to standard output: %s\n",
                           std::strerror(errno));
        return 1;
      }
      return 0;
    case Parse::kBad:
      return kExitUsage;
  }
  return opts.bCheck ? RunCheck(apszArgs.data(), opts.iJobs)
                     : RunDispatcher(opts, apszArgs.data());
}
