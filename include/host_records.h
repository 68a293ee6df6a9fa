// The TELV host's records, held exactly as they are stored on disk.
// Little-endian, no padding: a read of the stored bytes fills a record whole.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "host records are stored little-endian and read byte for byte");

// A packet in LOCAL.NET (and in QUORP.NET and PQRPTMP.NET) is this header,
// then list_len 16-bit words, then length bytes of text. Packets follow one
// another with no gap. Read and write the header whole, as 24 bytes; never
// take the address of one field (it may be misaligned).
#pragma pack(push, 1)
struct net_header_rec {
  uint16_t tosys;       // system the packet is addressed to
  uint16_t touser;      // user on that system
  uint16_t fromsys;     // system that sent it
  uint16_t fromuser;    // user on the sending system
  uint16_t main_type;   // kind of packet, see kMainType* below
  uint16_t minor_type;  // sub-kind, only shown
  uint16_t list_len;    // 16-bit words of list behind the header
  uint32_t daten;       // carried unchanged
  uint32_t length;      // bytes of text behind the list
  uint16_t method;      // carried unchanged
};
#pragma pack(pop)
static_assert(sizeof(net_header_rec) == 24);
static_assert(offsetof(net_header_rec, tosys) == 0);
static_assert(offsetof(net_header_rec, touser) == 2);
static_assert(offsetof(net_header_rec, fromsys) == 4);
static_assert(offsetof(net_header_rec, fromuser) == 6);
static_assert(offsetof(net_header_rec, main_type) == 8);
static_assert(offsetof(net_header_rec, minor_type) == 10);
static_assert(offsetof(net_header_rec, list_len) == 12);
static_assert(offsetof(net_header_rec, daten) == 14);
static_assert(offsetof(net_header_rec, length) == 18);
static_assert(offsetof(net_header_rec, method) == 22);

inline constexpr size_t kHeaderSize = sizeof(net_header_rec);

// Offset of the text within the packet whose header is `nhr`: behind the
// header and the list. The sizes come from a file, so they are added in 64
// bits and nothing wraps.
constexpr uint64_t PacketTextOffset(const net_header_rec& nhr) {
  return kHeaderSize + 2 * uint64_t{nhr.list_len};
}

// Bytes the whole packet takes, header included: at most about 4 GiB.
constexpr uint64_t PacketSize(const net_header_rec& nhr) {
  return PacketTextOffset(nhr) + uint64_t{nhr.length};
}

// Values of main_type that this system acts on.
inline constexpr uint16_t kMainTypeNameMail = 7;  // dispatched to a handler
inline constexpr uint16_t kMainTypeSsm = 15;      // a notice packet
inline constexpr uint16_t kMainTypeProcessed = 65535;  // handled mail

// One network of NETWORKS.DAT: record k is bytes 100k to 100k+99 of the list.
// Texts are NUL-terminated inside their fields, but a field from disk may
// hold no NUL at all: bound every read by the field's size.
#pragma pack(push, 1)
struct net_networks_rec {
  uint8_t type;     // not interpreted
  char name[16];    // the network's name
  char dir[69];     // network directory, ending in a path separator
  uint16_t sysnum;  // this system's number in the network
  uint32_t con;     // in-memory pointers of the host: opaque as stored
  uint32_t ncn;
  int16_t num_con;
  int16_t num_ncn;
};
#pragma pack(pop)
static_assert(sizeof(net_networks_rec) == 100);
static_assert(offsetof(net_networks_rec, name) == 1);
static_assert(offsetof(net_networks_rec, dir) == 17);
static_assert(offsetof(net_networks_rec, sysnum) == 86);
static_assert(offsetof(net_networks_rec, num_ncn) == 98);

// The host's CONFIG.DAT: one record of 5,660 bytes, of which only datadir
// (the data directory, without a trailing separator) is used here.
#pragma pack(push, 1)
struct configrec {
  uint8_t abHead[204];  // the host's own fields, not interpreted
  char datadir[81];
  uint8_t abTail[5660 - 204 - 81];
};
#pragma pack(pop)
static_assert(sizeof(configrec) == 5660);
static_assert(offsetof(configrec, datadir) == 204);
