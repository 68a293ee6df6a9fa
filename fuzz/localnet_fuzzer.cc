// Fuzz target: an arbitrary LOCAL.NET scanned and dispatched by RunQuorp in
// a small fixed host. No program starts: the stand-in handler checks each
// extract and ends with a status taken from the packet, and afterwards
// every file must hold exactly what the dispatch promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/QUORP.h"
#include "fuzz/fake_spawn.h"
#include "fuzz/fuzz_host.h"

namespace {

constexpr size_t kHeaderSize = sizeof(net_header_rec);
constexpr uint16_t kSysnum = 7;

// The section's entry lines. The names of the dictionary, a name with
// bytes above 127, a line whose separator is such a byte, and a key that a
// shorter name or one running into its value must not match.
const char* const kEntryLines[] = {
    "BOB=hbob",
    "ALICE=halice",
    "A=ha",
    "J\xC9R\xD4ME=hjerome",
    "NOBODY=hnone",
    ";COMMENT=hcomment",
    "CAROL hcarol",
    "EMPTY=",
    "NEWS-ROBOT=hrobot",
};

std::string Profile() {
  std::string text = "; fuzz host\r\n[other]\r\nBOB=hother\r\n[quorp]\r\n";
  for (const char* line : kEntryLines) {
    text += std::string(line) + "\r\n";
  }
  return text + "[after]\r\nDAVE=hdave\r\n";
}

void Check(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

char Fold(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z');
}

bool SameFolded(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return Fold(x) == Fold(y); });
}

// The handler that the fixed profile names for `name`: the first entry line
// whose key is the name (a-z folded). A line with a '=' has the whole text
// ahead of its first '=' as key and the rest behind it as value; any other
// line begins with the name, followed by a separator that is no letter or
// digit, and the rest behind that separator is the value.
std::string HandlerFor(const std::string& name) {
  if (name.empty()) {
    return "";
  }
  for (std::string_view line : kEntryLines) {
    if (line[0] == ';') {
      continue;
    }
    const size_t equals = line.find('=');
    if (equals != std::string_view::npos) {
      if (SameFolded(line.substr(0, equals), name)) {
        return std::string(line.substr(equals + 1));
      }
      continue;
    }
    if (name.size() <= line.size() &&
        SameFolded(line.substr(0, name.size()), name) &&
        (name.size() == line.size() || !IsAlnum(line[name.size()]))) {
      return std::string(line.substr(std::min(name.size() + 1, line.size())));
    }
  }
  return "";
}

net_header_rec HeaderAt(std::string_view bytes, size_t offset) {
  net_header_rec nhr;
  std::memcpy(&nhr, bytes.data() + offset, kHeaderSize);
  return nhr;
}

struct Dispatch {
  size_t offset;  // of the packet's header in LOCAL.NET
  size_t size;    // of the whole packet
  std::string name;
  std::string handler;
  int status = 0;  // what the stand-in answered
};

// The packets that the scan must hand to a handler, in file order: each
// whole packet of name-addressed mail whose recipient has a handler.
std::vector<Dispatch> ExpectedDispatches(std::string_view bytes) {
  std::vector<Dispatch> dispatches;
  uint64_t offset = 0;
  while (offset + kHeaderSize <= bytes.size()) {
    const net_header_rec nhr = HeaderAt(bytes, static_cast<size_t>(offset));
    const uint64_t text = offset + kHeaderSize + 2 * uint64_t{nhr.list_len};
    const uint64_t next = text + nhr.length;
    if (nhr.main_type == kMainTypeNameMail && next <= bytes.size()) {
      std::string name;
      for (uint64_t i = text; i < text + std::min<uint64_t>(nhr.length, 60);
           ++i) {
        const char c = bytes[static_cast<size_t>(i)];
        if (static_cast<unsigned char>(c) <= 13) {
          break;
        }
        name += c;
      }
      const std::string handler = HandlerFor(name);
      if (!handler.empty()) {
        dispatches.push_back({static_cast<size_t>(offset),
                              static_cast<size_t>(next - offset), name,
                              handler});
      }
    }
    offset = next;
  }
  return dispatches;
}

// The stand-in's status for a packet, from its minor_type; bit 4 of it also
// makes the handler remove the extract, as some handlers do.
int StatusFor(const net_header_rec& nhr) {
  static const int kStatuses[] = {0, 3, -1, 128 + 9, 1, 255};
  return kStatuses[nhr.minor_type % std::size(kStatuses)];
}

std::string SsmPacket(const Dispatch& d) {
  char line[512];
  (void)std::snprintf(line, sizeof line, "%s: %d error execing %s for %s",
                      longversion(), d.status, d.handler.c_str(),
                      d.name.c_str());
  const std::string text = std::string(line).substr(0, 77);
  net_header_rec ssm{};
  ssm.tosys = kSysnum;
  ssm.touser = 1;
  ssm.fromsys = kSysnum;
  ssm.main_type = kMainTypeSsm;
  ssm.length = static_cast<uint32_t>(text.size() + 1);
  std::string packet(reinterpret_cast<const char*>(&ssm), kHeaderSize);
  return packet + text + '\0';
}

void SetUpHost() {
  std::string config(sizeof(configrec), '\0');
  config.replace(offsetof(configrec, datadir), 4, "DATA");
  fuzz::WriteHostFile("CONFIG.DAT", config);
  net_networks_rec net{};
  std::memcpy(net.name, "FUZZNET", 7);
  std::memcpy(net.dir, "NET\\", 4);
  net.sysnum = kSysnum;
  fuzz::WriteHostFile(
      "DATA/NETWORKS.DAT",
      std::string_view(reinterpret_cast<const char*>(&net), sizeof net));
  fuzz::WriteHostFile("TELV.INI", Profile());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::ResetHost();
  unsetenv("TELV_NET");
  wini = TELVini();
  Net = {};
  netnum = 0;
  SetUpHost();
  fuzz::WriteHostFile("NET/LOCAL.NET", input);

  std::vector<Dispatch> expected = ExpectedDispatches(input);
  size_t calls = 0;
  fake_spawn::SetHandler(
      [&](const char* program, std::span<const char* const> args) {
        Check(calls < expected.size());
        Dispatch& d = expected[calls++];
        Check(args.size() == 3 && d.handler == program &&
              d.handler == args[0] && std::strcmp(args[1], "QUORP.NET") == 0 &&
              std::strcmp(args[2], ".0") == 0);
        // The extract holds exactly the one packet, byte for byte.
        Check(fuzz::ReadHostFile("NET/QUORP.NET") ==
              input.substr(d.offset, d.size));
        const net_header_rec nhr = HeaderAt(input, d.offset);
        if ((nhr.minor_type & 0x10) != 0) {
          (void)std::remove("NET/QUORP.NET");
        }
        d.status = StatusFor(nhr);
        return d.status;
      });
  const char* const av[] = {"quorp", nullptr};
  Check(RunQuorp(av) == 0);
  (void)std::fflush(stdout);
  fake_spawn::SetHandler({});
  Check(calls == expected.size());

  // Only the handled packets changed, each in bytes 8 and 9 of its header.
  std::string local(input);
  std::string notices;
  for (const Dispatch& d : expected) {
    if (d.status == 0) {
      local[d.offset + 8] = '\xFF';
      local[d.offset + 9] = '\xFF';
    } else {
      notices += SsmPacket(d);
    }
  }
  Check(fuzz::ReadHostFile("NET/LOCAL.NET") == local);
  const std::optional<std::string> pqrptmp =
      fuzz::ReadHostFile("NET/PQRPTMP.NET");
  Check(notices.empty() ? !pqrptmp.has_value() : pqrptmp == notices);
  Check(!fuzz::ReadHostFile("NET/QUORP.NET").has_value());
  Check(fuzz::ReadHostFile("TELV.INI") == Profile());
  return 0;
}
