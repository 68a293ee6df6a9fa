// The bytes of host files, built for tests: CONFIG.DAT, NETWORKS.DAT
// records and packets, exactly as the host stores them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "include/host_records.h"

namespace testing_support {

// A whole 5,660-byte CONFIG.DAT whose datadir holds `datadir` (cut to the
// field's 81 bytes; no NUL is added when it fills the field).
std::string ConfigDat(std::string_view datadir);

// One 100-byte NETWORKS.DAT record.
std::string NetworkRecord(std::string_view name, std::string_view dir,
                          uint16_t sysnum);

// The 24 bytes of `header`.
std::string HeaderBytes(const net_header_rec& header);

// A whole packet: `header` with list_len and length set from `list` (in
// 16-bit words; its size must be even) and `text`, then the list and text.
std::string Packet(net_header_rec header, std::string_view list,
                   std::string_view text);

// The header of name-addressed mail (main_type 7) from user `fromuser`,
// every other field zero.
net_header_rec MailHeader(uint16_t fromuser);

// A packet of name-addressed mail (main_type 7) from 1@2 to 0@1.
std::string MailPacket(std::string_view text);

}  // namespace testing_support
