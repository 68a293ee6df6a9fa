// The demo host: host records built from host_records.h, and handler
// scripts that read the extract on their standard input.
#include "tools/netpkt_mkhost.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "include/host_records.h"
#include "include/text.h"
#include "packet/writer.h"
#include "platform/checked_open.h"
#include "platform/file.h"
#include "platform/file_util.h"
#include "tools/netpkt_error.h"
#include "tools/netpkt_text.h"

namespace netpkt {
namespace {

// The networks' directories as the host names them (DOS form) and as they
// are made on disk: quorp finds the lower-case directories by their names
// without regard to case.
constexpr std::string_view kDataDir = "DATA";
struct DemoNet {
  const char* name;
  const char* host_dir;
  const char* disk_dir;
  uint16_t sysnum;
};
constexpr DemoNet kNets[] = {
    {"ALPHANET", "NETS\\ALPHA\\", "nets/alpha", 1},
    {"BETANET", "NETS\\BETA\\", "nets/beta", 2},
};

// Handlers start in the host directory; quorp tells them where the extract
// lies, whatever network number they were run for.
constexpr std::string_view kFileMail =
    "#!/bin/sh\n"
    "# Demo handler of QUORP: files the message into mailbox/ and succeeds.\n"
    "# QUORP starts it in the host directory with the extract on standard\n"
    "# input. The message is read there, never by the extract's name: "
    "another\n"
    "# user of the network directory may put another file at that name.\n"
    "[ -n \"$QUORP_EXTRACT\" ] || { echo \"filemail: run me from quorp\" >&2; "
    "exit 2; }\n"
    "mkdir -p mailbox || exit 1\n"
    "n=1\n"
    "while [ -e \"mailbox/$n.net\" ]; do n=$((n + 1)); done\n"
    "# Safe before the exit status says so: a copy written and flushed.\n"
    "cat >\"mailbox/$n.net.tmp\" || exit 1\n"
    "sync \"mailbox/$n.net.tmp\" 2>/dev/null || sync\n"
    "mv \"mailbox/$n.net.tmp\" \"mailbox/$n.net\" || exit 1\n"
    "# The name comes from the packet: only printable ASCII of it is shown.\n"
    "name=$(printf '%s' \"$QUORP_RECIPIENT\" | LC_ALL=C tr -c ' -~' '?')\n"
    "printf 'filemail: filed the message for %s from %s as mailbox/%s.net\\n' "
    "\\\n"
    "  \"$name\" \"$QUORP_FROM\" \"$n\"\n";

constexpr std::string_view kFailMail =
    "#!/bin/sh\n"
    "# Demo handler of QUORP that always fails: QUORP keeps the message\n"
    "# pending and appends a notice to PQRPTMP.NET in the network directory.\n"
    "name=$(printf '%s' \"$QUORP_RECIPIENT\" | LC_ALL=C tr -c ' -~' '?')\n"
    "printf 'failmail: not taking the message for %s of network %s (this "
    "handler always fails)\\n' \\\n"
    "  \"$name\" \"$QUORP_NETWORK\"\n"
    "exit 3\n";

// TELV.INI is CR LF text. Each key is the whole recipient name, and none
// begins another one, since a key also matches a longer key.
constexpr std::string_view kProfile =
    "; TELV.INI of the demo host made by netpkt mkhost\r\n"
    "; [quorp]: recipient name, '=', handler program (path or name in "
    "PATH)\r\n"
    "\r\n"
    "[quorp]\r\n"
    "ALICE=./filemail\r\n"
    "BOB=./failmail\r\n";

template <typename Record>
std::string_view Bytes(const Record& record) {
  return {reinterpret_cast<const char*>(&record), sizeof record};
}

std::string ConfigBytes() {
  configrec config{};
  (void)CopyText(config.datadir, kDataDir);  // the demo's texts all fit
  return std::string(Bytes(config));
}

std::string NetworksBytes() {
  std::string bytes;
  for (const DemoNet& net : kNets) {
    net_networks_rec record{};
    (void)CopyText(record.name, net.name);
    (void)CopyText(record.dir, net.host_dir);
    record.sysnum = net.sysnum;
    bytes += Bytes(record);
  }
  return bytes;
}

std::string Packet(uint16_t fromuser, uint16_t fromsys, uint16_t touser,
                   uint16_t main_type, std::span<const uint16_t> list,
                   std::string_view text) {
  net_header_rec header{};
  header.tosys = kNets[0].sysnum;
  header.touser = touser;
  header.fromsys = fromsys;
  header.fromuser = fromuser;
  header.main_type = main_type;
  std::vector<char> bytes;
  // A demo packet of a few words and bytes: always within a header's sizes.
  (void)packet::EncodePacket(header, list, text, &bytes);
  return std::string(bytes.begin(), bytes.end());
}

// Name-addressed mail begins with the recipient name, ended here by a NUL.
std::string LocalNetBytes() {
  using namespace std::string_view_literals;
  constexpr uint16_t kListOfOne[] = {3};
  return Packet(5, 2, 1, kMainTypeNameMail, kListOfOne,
                "ALICE\0Welcome\r\nHello Alice, this message reached you "
                "through QUORP and the filemail handler.\r\n"sv) +
         Packet(6, 2, 2, kMainTypeNameMail, {},
                "BOB\0Lunch\r\nBob, your handler fails on purpose.\r\n"sv) +
         Packet(7, 2, 3, kMainTypeNameMail, {},
                "CAROL\0Hello\r\nNo handler serves Carol yet.\r\n"sv) +
         Packet(1, 2, 0, 2, {},
                "A packet of another kind: QUORP passes it over.\r\n"sv);
}

// The directory part of `path`, empty when it has none.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void MakeDirectories(const std::string& dir) {
  if (!dir.empty() && !platform::MakeDirectories(dir)) {
    throw std::runtime_error(ShowText(dir) + ": " + std::strerror(errno));
  }
}

// The host's files are written by their owner alone, whatever the umask:
// quorp warns of a profile or a host record that its group may change, on
// every run, and a host made under the umask 002 of a private group would
// otherwise start out so.
void WriteBytes(const std::string& path, std::string_view bytes) {
  MakeDirectories(ParentOf(path));
  platform::CheckedFile opened =
      platform::OpenRegular(path, platform::Access::kWriteOnly,
                            platform::Create::kYes, platform::Empty::kYes);
  if (opened.check != platform::OpenCheck::kOk) {
    throw SystemError("cannot open", path);
  }
  platform::File& out = opened.file;
  if (out.Write(bytes.data(), bytes.size()) !=
          static_cast<int64_t>(bytes.size()) ||
      !out.Close()) {
    throw SystemError("cannot write", path);
  }
}

void WriteScript(const std::string& path, std::string_view body) {
  WriteBytes(path, body);
  if (!platform::SetPermissions(path, 0755)) {
    throw SystemError("cannot make executable", path);
  }
}

}  // namespace

void MakeDemoHost(const std::string& dir) {
  const std::string root = dir.ends_with('/') ? dir : dir + "/";
  if (platform::KindOfPath(dir) && !platform::IsEmptyDirectory(dir)) {
    throw std::runtime_error(
        ShowText(dir) +
        ": not an empty directory; mkhost makes a host only in a new "
        "or empty one");
  }
  MakeDirectories(dir);
  WriteBytes(root + "CONFIG.DAT", ConfigBytes());
  WriteBytes(root + std::string(kDataDir) + "/NETWORKS.DAT", NetworksBytes());
  WriteBytes(root + kNets[0].disk_dir + "/LOCAL.NET", LocalNetBytes());
  WriteBytes(root + kNets[1].disk_dir + "/LOCAL.NET", "");
  WriteBytes(root + "TELV.INI", kProfile);
  WriteScript(root + "filemail", kFileMail);
  WriteScript(root + "failmail", kFailMail);
}

}  // namespace netpkt
