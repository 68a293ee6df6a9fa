// The program's three globals, defined once.
#include "dispatcher/QUORP_globals.h"

TELVini wini;
net_networks_rec Net;
int16_t netnum;
