// The program's three globals, apart from the rest of QUORP.h, so that the
// rooms of a dispatch can read them without standing on the run that
// calls them.
#pragma once

#include <cstdint>

#include "include/host_records.h"
#include "profile/TELVINI.h"

// The program's globals: zero at start, written once during start-up.
extern TELVini wini;          // the one profile object
extern net_networks_rec Net;  // the selected network's record
extern int16_t netnum;        // the selected network number
