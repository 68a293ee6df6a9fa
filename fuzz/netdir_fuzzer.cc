// Fuzz target: arbitrary CONFIG.DAT and NETWORKS.DAT contents, TELV_NET and
// ".N" arguments through every NETDIR operation.
// Input: a flags byte, then TELV_NET, the arguments (split at tabs) and the
// data directory, each ended by a line feed, then the bytes of NETWORKS.DAT.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/QUORP.h"
#include "fuzz/fuzz_host.h"
#include "netdir/NETDIR.h"
#include "platform/dos_path.h"

namespace {

constexpr uint8_t kNoConfig = 1;     // no CONFIG.DAT
constexpr uint8_t kNoNetworks = 2;   // no NETWORKS.DAT
constexpr uint8_t kNoTelvNet = 4;    // TELV_NET unset
constexpr uint8_t kShortConfig = 8;  // CONFIG.DAT ends behind datadir's text

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

// The network number by the selection rule, worked out on its own.
int16_t DecimalValue(std::string_view text) {
  size_t pos = text.find_first_not_of(" \t\n\v\f\r");
  if (pos == std::string_view::npos) {
    return 0;
  }
  bool negative = false;
  if (text[pos] == '+' || text[pos] == '-') {
    negative = text[pos] == '-';
    ++pos;
  }
  int32_t low = 0;  // the value modulo 65536
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    low = (low * 10 + (text[pos] - '0')) % 65536;
  }
  if (negative) {
    low = (65536 - low) % 65536;
  }
  return static_cast<int16_t>(low >= 32768 ? low - 65536 : low);
}

std::string ConfigBytes(std::string_view datadir, bool cut_short) {
  std::string bytes(sizeof(configrec), '\0');
  const size_t field = sizeof(configrec::datadir);
  const size_t copied = std::min(datadir.size(), field);
  bytes.replace(offsetof(configrec, datadir), copied,
                datadir.substr(0, copied));
  if (cut_short) {
    bytes.resize(offsetof(configrec, datadir) + copied);
  }
  return bytes;
}

// The record that the lookup of `netnum` must give, and in `used` the
// number of the record it reads: read here from the same file without
// NETDIR's code. Bytes the file lacks are zero.
net_networks_rec ExpectedRecord(const std::string& list_path, int16_t netnum,
                                int16_t* used) {
  net_networks_rec record{};
  *used = 0;
  std::ifstream in(platform::NativePath(list_path), std::ios::binary);
  if (!in) {
    return record;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
  const int64_t records = static_cast<int64_t>(bytes.size() / sizeof record);
  const int64_t index = netnum < 0 || netnum >= records ? 0 : netnum;
  *used = static_cast<int16_t>(index);
  const size_t offset = static_cast<size_t>(index) * sizeof record;
  if (offset < bytes.size()) {
    std::memcpy(&record, bytes.data() + offset,
                std::min(sizeof record, bytes.size() - offset));
  }
  return record;
}

std::string DirText(const net_networks_rec& record) {
  return std::string(record.dir, strnlen(record.dir, sizeof record.dir));
}

void CheckDirBuffer(const std::vector<char>& buf, const std::string& dir) {
  Check(std::memchr(buf.data(), '\0', buf.size()) != nullptr);
  Check(dir == buf.data());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) {
    return 0;
  }
  const uint8_t flags = static_cast<uint8_t>(input[0]);
  input.remove_prefix(1);
  const std::string telv_net(fuzz::TakeUntil(input, '\n'));
  std::string_view arg_text = fuzz::TakeUntil(input, '\n');
  const std::string datadir_line(fuzz::TakeUntil(input, '\n'));

  fuzz::ResetHost();
  if ((flags & kNoTelvNet) != 0) {
    unsetenv("TELV_NET");
  } else {
    setenv("TELV_NET", telv_net.c_str(), 1);
  }
  std::vector<std::string> args = {"netdir_fuzzer"};
  while (!arg_text.empty()) {
    args.emplace_back(fuzz::TakeUntil(arg_text, '\t'));
  }
  std::vector<const char*> av;
  for (const std::string& arg : args) {
    av.push_back(arg.c_str());
  }
  av.push_back(nullptr);
  if ((flags & kNoConfig) == 0) {
    fuzz::WriteHostFile("CONFIG.DAT",
                        ConfigBytes(datadir_line, (flags & kShortConfig) != 0));
  }
  if ((flags & kNoNetworks) == 0) {
    fuzz::WriteHostFile("DATA/NETWORKS.DAT", input);
  }

  int16_t expected_num = 0;
  if ((flags & kNoTelvNet) == 0) {
    expected_num = DecimalValue(telv_net);
  }
  for (size_t i = 1; i < args.size(); ++i) {
    if (!args[i].empty() && args[i][0] == '.') {
      expected_num = DecimalValue(std::string_view(args[i]).substr(1));
    }
  }
  const int16_t num = GetDefNetNum(av.data());
  Check(num == expected_num);

  // The data directory as NETDIR takes it: the field up to its first NUL.
  const std::string datadir =
      ConfigBytes(datadir_line, false)
          .substr(offsetof(configrec, datadir), sizeof(configrec::datadir))
          .c_str();
  const std::string list_path = (flags & kNoConfig) != 0
                                    ? "DATA/NETWORKS.DAT"
                                    : datadir + "/NETWORKS.DAT";
  int16_t expected_used = 0;
  const net_networks_rec expected =
      ExpectedRecord(list_path, num, &expected_used);

  net_networks_rec record;
  std::memset(&record, 0xA5, sizeof record);  // stale bytes must all go
  Check(GetNetRec(&record, num) == &record);
  Check(std::memcmp(&record, &expected, sizeof record) == 0);
  net_networks_rec* allocated = GetNetRec(nullptr, num);
  Check(allocated != nullptr);
  Check(std::memcmp(allocated, &expected, sizeof expected) == 0);
  std::free(allocated);
  int16_t used = -1;
  std::memset(&record, 0xA5, sizeof record);
  Check(GetNetRecUsed(&record, num, &used) == &record);
  Check(std::memcmp(&record, &expected, sizeof record) == 0);
  Check(used == expected_used);

  // None of the directory operations may touch the global record.
  std::memset(&Net, 0x5A, sizeof Net);
  const net_networks_rec net_before = Net;
  const std::string dir = DirText(expected);
  std::vector<char> buf(kNetDirSize, '\x7f');
  Check(GetNetDir(buf.data(), num) == buf.data());
  CheckDirBuffer(buf, dir);
  std::fill(buf.begin(), buf.end(), '\x7f');
  Check(GetDefNetDir(buf.data(), av.data()) == buf.data());
  CheckDirBuffer(buf, dir);
  Check(GetNetDir(nullptr, num) == nullptr);
  (void)CdToNetDir(num);  // always 1: what counts is that Net stays
  Check(std::memcmp(&Net, &net_before, sizeof Net) == 0);

  Net = {};
  netnum = 0;
  return 0;
}
