// A temporary TELV host for runs of the built quorp: CONFIG.DAT with data
// directory DATA, one network TESTNET (system 7) in NET\, and TELV.INI.
#pragma once

#include <string>
#include <vector>

#include "tests/host_files.h"
#include "tests/run_program.h"
#include "tests/temp_host.h"

namespace e2e {

inline const std::string kBanner =
    "\xCD\xCDQUORP 1.0 - name-addressed mail dispatcher\xCD\xCD\n";

// The progress lines of MailPacket (from 1@2 to 0@1) and of a packet of
// kind 2 between the same users.
inline const std::string kMailLine = "\r    1@2 ->     0@    1 type     7/0 \r";
inline const std::string kOtherLine =
    "\r    1@2 ->     0@    1 type     2/0 \r";

// `bytes` with the processed mark on the header at `offset`.
inline std::string Marked(std::string bytes, size_t offset) {
  bytes[offset + 8] = '\xff';
  bytes[offset + 9] = '\xff';
  return bytes;
}

// The SSM packet that system 7 of the host below appends for `notice`.
inline std::string Ssm(const std::string& notice) {
  net_header_rec nhr{};
  nhr.tosys = 7;
  nhr.touser = 1;
  nhr.fromsys = 7;
  nhr.main_type = kMainTypeSsm;
  return testing_support::Packet(nhr, "", notice + std::string(1, '\0'));
}

// The message that starts the handler `handler` for `to`.
inline std::string Invoking(const std::string& to, const std::string& handler) {
  return "\nProcessing message for \"" + to + "\": Invoking " + handler + "\n";
}

class QuorpHost : public testing_support::TempHost {
 protected:
  void SetUp() override {
    TempHost::SetUp();
    WriteFile("CONFIG.DAT", testing_support::ConfigDat("DATA"));
    WriteFile("TELV.INI", "[quorp]\r\n");
    SetNetworks({testing_support::NetworkRecord("TESTNET", "NET\\", 7)});
    MakeDir("NET");
  }

  void SetNetworks(const std::vector<std::string>& records) {
    std::string bytes;
    for (const std::string& record : records) {
      bytes += record;
    }
    WriteFile("DATA/NETWORKS.DAT", bytes);
  }

  // Runs quorp in the host directory with $TELV_NET unset unless `options`
  // sets it.
  testing_support::RunResult Run(testing_support::RunOptions options = {}) {
    options.env.insert(options.env.begin(), {"TELV_NET", std::nullopt});
    return testing_support::RunProgram(quorp_, options);
  }

  // The quorp that Run starts: the built one, or a copy that an
  // unprivileged user can reach.
  std::string quorp_ = QUORP_BIN;

  // The output of a start-up that reached the scan.
  static std::string Start(const std::string& path = "NET\\LOCAL.NET",
                           const std::string& name = "TESTNET") {
    return kBanner + "Processing file " + path + " for " + name + "...\n";
  }
};

}  // namespace e2e
