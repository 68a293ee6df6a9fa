// quorp's options on getopt_long, in order and with operands returned in
// place ("-" first in the short options), so .N operands keep their order
// whatever POSIXLY_CORRECT says. Long options are taken only by their whole
// name (long_options.h): an abbreviation is an unknown option.
#include "dispatcher/QUORP_options.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "include/long_options.h"
#include "include/version.h"

namespace {

const char kUsage[] =
    "Usage: quorp [OPTION]... [.N]\n"
    "Scans LOCAL.NET of network N and hands each name-addressed message to\n"
    "the handler program that section [quorp] of TELV.INI names for its\n"
    "recipient. Run it in the directory that holds the host's CONFIG.DAT.\n"
    "\n"
    "  .N                 work for network N (default: $TELV_NET, else 0);\n"
    "                     the last such argument wins\n"
    "      --check        show what a run would do, and write nothing\n"
    "  -q, --quiet        print only what went wrong, one line each\n"
    "      --log=FILE     append one JSON line per dispatch and per run\n"
    "                     to FILE ('-': standard output; with -q the only\n"
    "                     thing there)\n"
    "  -t, --timeout=SECONDS\n"
    "                     stop a handler that runs longer than SECONDS\n"
    "  -j, --jobs=N       run up to N handlers side by side (1 to 64,\n"
    "                     default 1), never one program twice at once nor\n"
    "                     one recipient's mail out of order\n"
    "      --retry=FIRST[:MAX]\n"
    "                     let failing mail wait FIRST, doubling up to MAX\n"
    "                     (default 4h) after each failure, with one notice\n"
    "                     for its first failure; durations as 5m, 4h, 2d\n"
    "      --give-up=DURATION\n"
    "                     with --retry: hold mail failing this long since\n"
    "                     its first failure, with a last notice (default 5d)\n"
    "      --only=OFFSET  dispatch only the pending mail at OFFSET, now\n"
    "      --metrics=FILE replace FILE at the end of every run with the\n"
    "                     queue's and the run's metrics, for Prometheus\n"
    "  -h, --help         show this text and exit\n"
    "  -V, --version      show the version and exit\n"
    "\n"
    "Exit status: 0 done, 1 LOCAL.NET cannot be used (with --check also:\n"
    "mail that no handler can take; with --only: no pending mail there),\n"
    "2 bad command line, 75 another run holds the network, 78 TELV.INI may\n"
    "not be trusted, 128+N stopped by signal N.\n";

// Options that have no short form.
enum : int {
  kOptCheck = 256,
  kOptLog,
  kOptRetry,
  kOptGiveUp,
  kOptOnly,
  kOptMetrics
};

// "-" first: operands come back in place as 1; ":" next: a missing value
// comes back as ':', so every message is quorp's own.
constexpr char kShortOptions[] = "-:hVqt:j:";
const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"quiet", no_argument, nullptr, 'q'},
    {"check", no_argument, nullptr, kOptCheck},
    {"log", required_argument, nullptr, kOptLog},
    {"timeout", required_argument, nullptr, 't'},
    {"jobs", required_argument, nullptr, 'j'},
    {"retry", required_argument, nullptr, kOptRetry},
    {"give-up", required_argument, nullptr, kOptGiveUp},
    {"only", required_argument, nullptr, kOptOnly},
    {"metrics", required_argument, nullptr, kOptMetrics},
    {nullptr, 0, nullptr, 0},
};

// A day: far beyond any handler's honest need, and far within an int.
constexpr int kMaxTimeout = 86400;

// As many handlers side by side as a run may have.
constexpr int kMaxJobs = 64;

// `szValue` as a whole number from 1 to `iMax`, digits only.
bool ParseCount(const char* szValue, int iMax, int* piValue) {
  if (szValue == nullptr || *szValue == '\0') {
    return false;
  }
  int iValue = 0;
  for (const char* p = szValue; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') {
      return false;
    }
    iValue = iValue * 10 + (*p - '0');
    if (iValue > iMax) {
      return false;
    }
  }
  if (iValue == 0) {
    return false;
  }
  *piValue = iValue;
  return true;
}

// `szValue` as whole seconds from 1 to kMaxTimeout, digits only.
bool ParseSeconds(const char* szValue, int* piSeconds) {
  return ParseCount(szValue, kMaxTimeout, piSeconds);
}

Parse UnknownOption(std::string_view svOption) {
  (void)std::fprintf(stderr,
                     "quorp: unknown option '%.*s'\n"
                     "Try 'quorp --help' for more information.\n",
                     static_cast<int>(svOption.size()), svOption.data());
  return Parse::kBad;
}

// `szOption` was given without its value, or with an empty one.
Parse NeedsValue(const char* szOption) {
  (void)std::fprintf(stderr,
                     "quorp: option '%s' needs a value\n"
                     "Try 'quorp --help' for more information.\n",
                     szOption);
  return Parse::kBad;
}

Parse BadTimeout(const char* szValue) {
  (void)std::fprintf(stderr,
                     "quorp: the time limit must be a whole number of "
                     "seconds from 1 to %d, not '%s'\n"
                     "Try 'quorp --help' for more information.\n",
                     kMaxTimeout, szValue == nullptr ? "" : szValue);
  return Parse::kBad;
}

Parse BadValue(const char* szOption, const char* szWhat, const char* szValue) {
  (void)std::fprintf(stderr,
                     "quorp: %s takes %s, not '%s'\n"
                     "Try 'quorp --help' for more information.\n",
                     szOption, szWhat, szValue == nullptr ? "" : szValue);
  return Parse::kBad;
}

// `szValue` as an offset in LOCAL.NET: decimal digits only.
bool ParseOffset(const char* szValue, int64_t* plOffset) {
  if (szValue == nullptr || *szValue == '\0') {
    return false;
  }
  int64_t lValue = 0;
  for (const char* p = szValue; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' ||
        lValue > (std::numeric_limits<int64_t>::max() - (*p - '0')) / 10) {
      return false;
    }
    lValue = lValue * 10 + (*p - '0');
  }
  *plOffset = lValue;
  return true;
}

// The option that `szArg` (the element it came from) held when getopt_long
// did not know it: a long one whole, a short one as "-c".
std::string Unknown(const char* szArg) {
  const std::string_view svArg(szArg);
  if (svArg.starts_with("--") || optopt == 0) {
    return std::string(svArg);
  }
  return std::string("-") + static_cast<char>(optopt);
}

// The file that `szOption` names by `szValue`, into `pszFile`. An empty
// name is no file at all: the option then lacks its value.
Parse TakeFileName(const char* szOption, const char* szValue,
                   const char** pszFile) {
  if (*szValue == '\0') {
    return NeedsValue(szOption);
  }
  *pszFile = szValue;
  return Parse::kRun;
}

// Takes the option `iId` with its value `szValue` into `pOpts`.
Parse TakeOption(int iId, const char* szValue, QuorpOptions* pOpts) {
  switch (iId) {
    case 'h':
      (void)std::fputs(kUsage, stdout);
      return Parse::kDone;
    case 'V':
      std::printf("%s\n", longversion());
      return Parse::kDone;
    case 'q':
      pOpts->bQuiet = true;
      return Parse::kRun;
    case kOptCheck:
      pOpts->bCheck = true;
      return Parse::kRun;
    case kOptLog:
      return TakeFileName("--log", szValue, &pOpts->szLog);
    case 't':
      return ParseSeconds(szValue, &pOpts->iTimeout) ? Parse::kRun
                                                     : BadTimeout(szValue);
    case 'j':
      return ParseCount(szValue, kMaxJobs, &pOpts->iJobs)
                 ? Parse::kRun
                 : BadValue("-j", "a whole number of handlers from 1 to 64",
                            szValue);
    case kOptRetry:
      pOpts->bRetry = packet::ParseRetry(szValue, &pOpts->rs);
      return pOpts->bRetry ? Parse::kRun
                           : BadValue("--retry",
                                      "FIRST or FIRST:MAX, durations such as "
                                      "5m, 4h or 2d with MAX not below FIRST",
                                      szValue);
    case kOptGiveUp: {
      const std::optional<int64_t> lGiveUp = packet::ParseDuration(szValue);
      if (!lGiveUp) {
        return BadValue("--give-up", "a duration such as 12h or 5d", szValue);
      }
      pOpts->rs.give_up = *lGiveUp;
      return Parse::kRun;
    }
    case kOptMetrics:
      return TakeFileName("--metrics", szValue, &pOpts->szMetrics);
    case kOptOnly:
      return ParseOffset(szValue, &pOpts->lOnly)
                 ? Parse::kRun
                 : BadValue("--only", "the offset of a packet", szValue);
    default:
      return Parse::kBad;
  }
}

// A value missing at the end of the command line.
Parse MissingValue(const char* szArg) {
  if (optopt == 't') {
    return BadTimeout("");
  }

  return NeedsValue(szArg);
}

// The element that getopt_long took from the argument `szArg` as `iId`,
// with the value `szValue`: an operand kept in `papszRest`, an option
// taken into `pOpts` (--give-up noted in `pbGiveUp`), or the message of
// one that is not. Returns kRun to go on.
Parse TakeElement(int iId, const char* szArg, const char* szValue,
                  QuorpOptions* pOpts, std::vector<const char*>* papszRest,
                  bool* pbGiveUp) {
  if (iId == 1) {
    // A lone "-" names no file here, and quorp reads no standard input.
    if (std::strcmp(szValue, "-") == 0) {
      return UnknownOption("-");
    }
    papszRest->push_back(szValue);
    return Parse::kRun;
  }
  if (iId == '?') {
    return UnknownOption(Unknown(szArg));
  }
  if (iId == ':') {
    return MissingValue(szArg);
  }
  *pbGiveUp = *pbGiveUp || iId == kOptGiveUp;
  return TakeOption(iId, szValue, pOpts);
}

}  // namespace

Parse ParseOptions(const char* const* av, QuorpOptions* pOpts,
                   std::vector<const char*>* papszRest) {
  papszRest->clear();
  papszRest->push_back(av != nullptr && av[0] != nullptr ? av[0] : "quorp");
  if (av == nullptr || av[0] == nullptr) {
    papszRest->push_back(nullptr);
    return Parse::kRun;
  }
  // getopt_long wants writable pointers; in this order it moves none.
  std::vector<char*> apszArgv;
  for (const char* const* ppsz = av; *ppsz != nullptr; ++ppsz) {
    apszArgv.push_back(const_cast<char*>(*ppsz));
  }
  const int argc = static_cast<int>(apszArgv.size());
  apszArgv.push_back(nullptr);
  char** argv = apszArgv.data();
  bool bGiveUp = false;
  opterr = 0;
  optind = 0;  // a fresh start, also for a second run in one process
  for (;;) {
    // The element the next option comes from: the one it begins, or the
    // cluster of short options it is still inside.
    const int iAt = std::max(optind, 1);
    const char* szArg = iAt < argc ? argv[iAt] : "";
    int iLong = -1;
    const int iId =
        getopt_long(argc, argv, kShortOptions, kLongOptions, &iLong);
    if (iId == -1) {
      break;
    }
    if (iLong >= 0 && !NamesLongOptionWhole(szArg, kLongOptions[iLong].name)) {
      return UnknownOption(szArg);
    }
    if (const Parse parse =
            TakeElement(iId, szArg, optarg, pOpts, papszRest, &bGiveUp);
        parse != Parse::kRun) {
      return parse;
    }
  }
  for (int i = optind; i < argc; ++i) {
    papszRest->push_back(argv[i]);
  }
  papszRest->push_back(nullptr);
  if (bGiveUp && !pOpts->bRetry) {
    (void)std::fputs(
        "quorp: --give-up works only together with --retry\n"
        "Try 'quorp --help' for more information.\n",
        stderr);
    return Parse::kBad;
  }
  return Parse::kRun;
}
