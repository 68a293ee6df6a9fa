// Host file bytes for tests.
#include "tests/host_files.h"

#include <algorithm>
#include <cstring>

namespace testing_support {

// Each record is zeroed as a whole, filled field by field and copied out as raw memory, so the
// bytes have the layout and byte order of the structs in host_records.h. Texts are cut to their
// field, and shorter ones leave zeros behind them. Packets are built in layers: MailPacket sets
// the addresses, Packet the lengths, and HeaderBytes turns the header into bytes.
std::string ConfigDat(std::string_view datadir) {
  configrec cfg;
  std::memset(&cfg, 0, sizeof cfg);
  std::memcpy(cfg.datadir, datadir.data(),
              std::min(datadir.size(), sizeof cfg.datadir));
  return std::string(reinterpret_cast<const char*>(&cfg), sizeof cfg);
}

std::string NetworkRecord(std::string_view name, std::string_view dir,
                          uint16_t sysnum) {
  net_networks_rec rec;
  std::memset(&rec, 0, sizeof rec);
  std::memcpy(rec.name, name.data(), std::min(name.size(), sizeof rec.name));
  std::memcpy(rec.dir, dir.data(), std::min(dir.size(), sizeof rec.dir));
  rec.sysnum = sysnum;
  return std::string(reinterpret_cast<const char*>(&rec), sizeof rec);
}

std::string HeaderBytes(const net_header_rec& header) {
  return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

// The lengths overwrite whatever the caller's header held, in a copy of it: a list of 6 bytes
// gives list_len 3.
std::string Packet(net_header_rec header, std::string_view list,
                   std::string_view text) {
  header.list_len = static_cast<uint16_t>(list.size() / 2);
  header.length = static_cast<uint32_t>(text.size());
  return HeaderBytes(header) + std::string(list) + std::string(text);
}

net_header_rec MailHeader(uint16_t fromuser) {
  net_header_rec header{};
  header.fromuser = fromuser;
  header.main_type = kMainTypeNameMail;
  return header;
}

// The list is empty, so the text follows the header directly; "hello" makes a packet with length
// 5.
std::string MailPacket(std::string_view text) {
  net_header_rec header{};
  header.tosys = 1;
  header.touser = 0;
  header.fromsys = 2;
  header.fromuser = 1;
  header.main_type = kMainTypeNameMail;
  return Packet(header, "", text);
}

}  // namespace testing_support
