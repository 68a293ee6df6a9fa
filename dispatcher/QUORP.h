// QUORP: the packet dispatcher. Scans a network's LOCAL.NET, hands each
// packet of name-addressed mail to the handler program that TELV.INI names
// for its recipient, and records the outcome.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/host_records.h"
#include "platform/file.h"
#include "profile/TELVINI.h"

// The program's globals: zero at start, written once during start-up.
extern TELVini wini;          // the one profile object
extern net_networks_rec Net;  // the selected network's record
extern int16_t netnum;        // the selected network number

// "QUORP 1.0". Static; not to be freed.
const char* longversion();

// The whole run of the program for the argument vector `av` (av[0] the
// program's name, ended by a null entry): banner, profile section, network
// selection, scan of LOCAL.NET with dispatch of name-addressed mail.
// Returns the exit status: 1 when LOCAL.NET cannot be opened, else 0.
int RunQuorp(const char* const* av);

// Length of the recipient name at the start of `pText`, a name-addressed
// packet's text of which `cbText` bytes are at hand: it ends at the first
// byte of value 0 to 13, and takes at most 60 bytes.
size_t CutRecipientName(const unsigned char* pText, size_t cbText);

// Dispatches the name-addressed packet whose header `pnhr` was read at
// `lBeginHdr` of `hFile` (LOCAL.NET, positioned just behind the header):
// runs its handler, then marks the packet processed or appends a notice to
// PQRPTMP.NET. Prints its own messages. Returns 1 once the handler has run
// or its start was attempted, 0 when the dispatch ended before. Leaves the
// position of `hFile` anywhere, and list_len and length as they were.
int process_msg(net_header_rec* pnhr, int64_t lBeginHdr, platform::File& hFile);
