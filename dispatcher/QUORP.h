// QUORP: the packet dispatcher. Scans a network's LOCAL.NET, hands each
// packet of name-addressed mail to the handler program that TELV.INI names
// for its recipient, and records the outcome.
#pragma once

#include <cstdint>

#include "dispatcher/QUORP_globals.h"
#include "dispatcher/QUORP_options.h"
#include "include/host_records.h"
#include "include/version.h"
#include "platform/file.h"
#include "profile/TELVINI.h"

// The whole program for the argument vector `av` (av[0] the program's
// name, ended by a null entry): reads the options, then makes the run or
// the check. Returns the exit status.
int RunQuorp(const char* const* av);

// The run for the options `opts` and the operands `av` (av[0] first, then
// the .N ones among others, ended by a null entry): banner, profile
// section, network selection, scan of LOCAL.NET with dispatch of
// name-addressed mail. Returns the exit status: 1 when LOCAL.NET cannot be
// opened or read, 75 when another run holds the network, 78 when the
// profile is one that others may change (kExitConfig), 128 + N
// when signal N stopped the run, else 0.
int RunDispatcher(const QuorpOptions& opts, const char* const* av);

// Dispatches the name-addressed packet whose header `pnhr` was read at
// `lBeginHdr` of `hFile` (LOCAL.NET, positioned just behind the header):
// runs its handler, then marks the packet processed or appends a notice to
// PQRPTMP.NET. Prints its own messages. Returns 1 once the handler has run
// or its start was attempted, 0 when the dispatch ended before. Leaves the
// position of `hFile` anywhere, and list_len and length as they were.
int process_msg(net_header_rec* pnhr, int64_t lBeginHdr, platform::File& hFile);
