// netpkt mkhost: a complete demo host to run quorp in.
#pragma once

#include <string>

namespace netpkt {

// Makes a demo host in `dir`, which must be missing or empty: CONFIG.DAT,
// DATA/NETWORKS.DAT with two networks, their directories, TELV.INI with a
// [quorp] section, two demo handler scripts (filemail files a message into
// mailbox/ and succeeds, failmail fails) and a LOCAL.NET in the first
// network with mail for each kind of recipient and a packet of another
// kind. Throws std::runtime_error when `dir` is not empty or a file cannot
// be written.
void MakeDemoHost(const std::string& dir);

}  // namespace netpkt
