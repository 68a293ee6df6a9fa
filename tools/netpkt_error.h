// The two kinds of failure netpkt reports: a wrong command line (exit
// status 2) and everything else (exit status 1).
#pragma once

#include <stdexcept>

namespace netpkt {

// The command line is wrong: an unknown option, a missing argument, a value
// that is malformed or does not fit its field.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace netpkt
