// The version of QUORP, as the banner, the notices and netpkt show it.
#pragma once

// "QUORP 1.0". Static; not to be freed.
constexpr const char* longversion() { return "QUORP 1.0"; }
