// netpkt: the packet tool. Everything but main lives in netpkt_cli.cc, so
// the tests can link it.
#include "platform/process_setup.h"
#include "tools/netpkt_cli.h"

int main(int argc, char** argv) {
  // Beyond a file-size limit a write then fails and is undone, instead of
  // the program being killed with half a packet written.
  platform::IgnoreFileSizeSignal();
  return netpkt::RunNetpkt(argc, argv);
}
