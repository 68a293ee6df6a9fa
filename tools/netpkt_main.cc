// netpkt: the packet tool. Everything but main lives in netpkt_cli.cc, so
// the tests can link it.
#include "tools/netpkt_cli.h"

int main(int argc, char** argv) { return netpkt::RunNetpkt(argc, argv); }
