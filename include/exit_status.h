// The exit statuses of quorp and netpkt beyond 0 (done) and 1 (failed),
// named after the sysexits they are, as mail programs use them.
#pragma once

// A command line that cannot be used. 2, as most tools exit on one, not
// sysexits' EX_USAGE (64).
inline constexpr int kExitUsage = 2;

// EX_TEMPFAIL: another run holds the network, or the packet file's lock
// is held; trying again later may succeed.
inline constexpr int kExitTempFail = 75;

// EX_CONFIG: the profile is refused, a configuration the program may not
// trust.
inline constexpr int kExitConfig = 78;
