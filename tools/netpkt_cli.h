// The command line of netpkt: its subcommands, options and help texts.
#pragma once

namespace netpkt {

// Runs netpkt for `argc` and `argv` as main receives them. Prints results
// on standard output and messages on standard error. Returns the exit
// status: 0 done, 1 failed, 2 the command line was wrong.
int RunNetpkt(int argc, char** argv);

}  // namespace netpkt
