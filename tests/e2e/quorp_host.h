// A temporary TELV host for runs of the built quorp: CONFIG.DAT with data
// directory DATA, one network TESTNET (system 7) in NET\, and TELV.INI.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/host_files.h"
#include "tests/run_program.h"
#include "tests/temp_host.h"
#include "tests/unprivileged.h"

namespace e2e {

inline const std::string kBanner =
    "\xCD\xCDQUORP 1.0 - name-addressed mail dispatcher\xCD\xCD\n";

// The progress lines of MailPacket (from 1@2 to 0@1) and of a packet of
// kind 2 between the same users.
inline const std::string kMailLine = "\r    1@2 ->     0@    1 type     7/0 \r";
inline const std::string kOtherLine =
    "\r    1@2 ->     0@    1 type     2/0 \r";

// A header from 1@2 to 0@1 (MailPacket's users) of kind `main_type`.
inline net_header_rec Kind(uint16_t main_type) {
  net_header_rec nhr{};
  nhr.tosys = 1;
  nhr.fromsys = 2;
  nhr.fromuser = 1;
  nhr.main_type = main_type;
  return nhr;
}

// The progress line of Kind(`main_type`), `type` right-aligned in 5.
inline std::string KindLine(const std::string& type) {
  return "\r    1@2 ->     0@    1 type " + type + "/0 \r";
}

// A packet of kind 2, passed over by every scan; its line is kOtherLine.
inline std::string Other(std::string_view text = "other") {
  return testing_support::Packet(Kind(2), "", text);
}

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

// The message for mail to `to`, who has no handler.
inline std::string NotFound(const std::string& to) {
  return "\nError: program for \"" + to + "\" not found.\n";
}

// True when scripts/valgrind-e2e runs the tests, with quorp under memcheck.
// There a handler that cannot be started shows as one that exited 127
// (valgrind runs the spawn's vfork-style child as a fork, whose report of
// a failed exec stays in its own memory, so only its exit is seen), and
// the kernel's counts of quorp's
// system calls include valgrind's own.
inline bool UnderValgrind() {
  return std::getenv("QUORP_E2E_VALGRIND") != nullptr;
}

class QuorpHost : public testing_support::TempHost {
 protected:
  void SetUp() override {
    TempHost::SetUp();
    WriteFile("CONFIG.DAT", testing_support::ConfigDat("DATA"));
    WriteFile("TELV.INI", "[quorp]\r\n");
    SetNetworks({testing_support::NetworkRecord("TESTNET", "NET\\", 7)});
    MakeDir("NET");
    ClearRecords();
  }

  // Section quorp of TELV.INI with `entries` (CR LF lines).
  void Profile(const std::string& entries) {
    WriteFile("TELV.INI", "[quorp]\r\n" + entries);
  }

  // A handler on PATH that records in rec/`name`/ its run, its arguments
  // (one a line), its working directory and a copy of the extract (looked
  // for in `net_dir`, seen from the working directory), then runs `body`.
  void Handler(const std::string& name, const std::string& body,
               const std::string& net_dir = "NET/") {
    WriteScript("bin/" + name, "r='" + Path("rec/" + name) +
                                   "'\n"
                                   "mkdir -p \"$r\"\n"
                                   "echo run >> \"$r/runs\"\n"
                                   "printf '%s\\n' \"$@\" > \"$r/args\"\n"
                                   "pwd > \"$r/cwd\"\n"
                                   "cat '" +
                                   net_dir + "'\"$1\" > \"$r/extract\"\n" +
                                   body);
  }

  // How often handler `name` ran.
  size_t Runs(const std::string& name) const {
    return ReadFile("rec/" + name + "/runs").value_or("").size() / 4;
  }

  // Forgets what the handlers recorded. Any user may record there.
  void ClearRecords() {
    std::filesystem::remove_all(Path("rec"));
    MakeDir("rec");
    std::filesystem::permissions(Path("rec"), std::filesystem::perms::all);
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

  // Run with the handlers of bin/ first on PATH.
  testing_support::RunResult RunWithHandlers(
      testing_support::RunOptions options = {}) {
    options.env.push_back({"PATH", Path("bin") + ":/usr/bin:/bin"});
    return Run(options);
  }

  // Switches `options` to an unprivileged user and quorp_ to a copy that
  // the user can reach. False (the test returns) where that cannot work.
  bool AsUnprivilegedUser(testing_support::RunOptions& options) {
    const std::optional<std::string> copy =
        testing_support::CopyForUnprivilegedUser(QUORP_BIN, dir(), "quorp",
                                                 options);
    if (copy) {
      quorp_ = *copy;
    }
    return copy.has_value();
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
