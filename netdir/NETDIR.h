// NETDIR: which network a program works for, and that network's record and
// directory, from CONFIG.DAT (current directory) and its NETWORKS.DAT.
// Every call reads the files anew; nothing is kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "include/host_records.h"

// A buffer that holds any network directory: the whole `dir` field and a NUL.
inline constexpr size_t kNetDirSize = sizeof(net_networks_rec::dir) + 1;

// A buffer that holds a path in any network directory: the whole `dir`
// field, the longest file name appended to it (PQRPTMP.NET) and a NUL.
inline constexpr size_t kNetPathSize = sizeof(net_networks_rec::dir) + 11 + 1;

// `szFile` (at most 11 characters) appended directly to the directory of
// `nnr`, as the host does: nothing is put between them.
void FormNetPath(char (&szPath)[kNetPathSize], const net_networks_rec& nnr,
                 const char* szFile);

// Where the lookup finds the host's files, read anew on every call.
struct HostPaths {
  bool bConfigOpened = false;  // CONFIG.DAT could be opened
  std::string szConfigWhy;     // why it could not, unless it is missing:
                               // "not a regular file", the system's reason
  std::string szConfigOthers;  // why other users may write it, or empty
  std::string szDataDir;       // the data directory it names, else "DATA"
  std::string szNetsFile;      // the network list in the data directory
};

// The paths GetNetRec uses, found as it finds them but without its
// messages. CONFIG.DAT shorter than its record gives what it holds. Host
// files are opened without waiting and only when they are regular files
// (a FIFO or a device at the name is not opened), for reading.
HostPaths GetHostPaths();

// The network number selected by $TELV_NET (0 when unset) and then by each
// argument of `av` after av[0] that begins with '.', the last one winning.
// `av` ends with a null entry. The decimal value skips leading white space,
// takes one sign and the digits up to the first non-digit, and keeps the
// low 16 bits as a signed number; text without digits gives 0.
int16_t GetDefNetNum(const char* const* av);

// Clears `pnnrNet` (or a new record from std::malloc when it is null; the
// caller std::free()s it) and fills it with record `netnum` of the network
// list; a number that is negative or beyond the last whole record reads
// record 0. Prints a message when CONFIG.DAT or the list cannot be opened,
// with the reason unless the file is missing, and a warning line for each
// that users other than root, this process's user and the owner of the
// current directory may write ("Warning: %s may be written by other users:
// %s.\n"): they would choose the network worked for. Without the list the
// record stays all zero. Returns null only when allocation fails.
net_networks_rec* GetNetRec(net_networks_rec* pnnrNet, int16_t netnum);

// GetNetRec that also stores in `*pnetnumUsed` (when not null) the number of
// the record it read: `netnum`, or 0 when the list has no such record or
// none could be read.
net_networks_rec* GetNetRecUsed(net_networks_rec* pnnrNet, int16_t netnum,
                                int16_t* pnetnumUsed);

// Copies the directory of network `netnum` into `buf` (kNetDirSize bytes),
// the empty text when the lookup found nothing. Returns `buf` (null, and
// nothing looked up, when `buf` is null). Leaves `Net` alone.
char* GetNetDir(char* buf, int16_t netnum);

// GetNetDir for the network that GetDefNetNum(`av`) selects.
char* GetDefNetDir(char* buf, const char* const* av);

// Makes the directory of network `netnum` current, and its drive the
// current drive. Always returns 1; failures go unnoticed.
int16_t CdToNetDir(int16_t netnum);
