// quorp's command line: the options, read with getopt_long (short options
// bundle, values follow as "-t5", "-t 5", "--log=FILE" or "--log FILE", and
// "--" ends the options), and the usage text.
#pragma once

#include <cstdint>
#include <vector>

#include "packet/retry_schedule.h"

// The choices of the command line, made once before the run.
struct QuorpOptions {
  bool bQuiet = false;              // only trouble is printed, one line each
  bool bCheck = false;              // show what a run would do, write nothing
  int iTimeout = 0;                 // seconds a handler may run; 0: no limit
  int iJobs = 1;                    // handlers that may run side by side
  const char* szLog = nullptr;      // the delivery log, or none
  bool bRetry = false;              // --retry: failing mail waits, backing off
  packet::RetrySchedule rs;         // its waits and the give-up time
  int64_t lOnly = -1;               // --only: the one message's offset, or -1
  const char* szMetrics = nullptr;  // --metrics: the file, or none
};

enum class Parse {
  kRun,   // go on with the run or the check
  kDone,  // --help or --version answered: exit status 0
  kBad,   // the command line is wrong, said on stderr: exit status 2
};

// Reads the options of `av` (av[0] the program, ended by a null entry) into
// `pOpts`, and the operands, the .N ones among them, into `papszRest` in
// their order: av[0] first and a null at the end, the shape GetDefNetNum
// takes. Answers --help and --version itself on stdout, without touching
// any file; an unknown option, a lone "-" or a bad value is refused with a
// message on stderr.
Parse ParseOptions(const char* const* av, QuorpOptions* pOpts,
                   std::vector<const char*>* papszRest);
