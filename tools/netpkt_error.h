// The kinds of failure netpkt reports: a wrong command line (exit status
// 2), a network busy with a run (75), and everything else (1).
#pragma once

#include <stdexcept>
#include <string>

namespace netpkt {

// The command line is wrong: an unknown option, a missing argument, a value
// that is malformed or does not fit its field.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Another program holds what this command needs (a quorp run its network):
// trying again later may succeed. Exit status 75, EX_TEMPFAIL.
struct BusyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "`what` PATH: the text of errno", with the path shown escaped. Call it
// straight after the failed platform call, before errno can change.
std::runtime_error SystemError(const std::string& what,
                               const std::string& path);

}  // namespace netpkt
