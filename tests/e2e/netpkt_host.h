// What the end-to-end tests of netpkt share: the built program run in a
// temporary directory, bash scripts that run it in the background, and
// packet headers built field by field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "include/host_records.h"
#include "tests/host_files.h"
#include "tests/run_program.h"
#include "tests/temp_host.h"

namespace e2e {

// A header from fromuser@fromsys to touser@tosys; list_len and length are
// set by testing_support::Packet.
inline net_header_rec Header(uint16_t fromuser, uint16_t fromsys,
                             uint16_t touser, uint16_t tosys,
                             uint16_t main_type, uint16_t minor_type = 0) {
  net_header_rec h{};
  h.fromuser = fromuser;
  h.fromsys = fromsys;
  h.touser = touser;
  h.tosys = tosys;
  h.main_type = main_type;
  h.minor_type = minor_type;
  return h;
}

// Mail with a list, processed mail, a notice with a high and a control
// byte, a packet of another kind, and a cut-short header of 10 bytes: at
// offsets 0, 40, 73, 139 and 164.
inline std::string KnownFile() {
  using namespace std::string_literals;
  using testing_support::Packet;
  return Packet(Header(1, 2, 0, 1, 7), "\1\0\2\0\3\0"s, "ALICE\0Hi\r\n"s) +
         Packet(Header(1, 2, 5, 1, 65535, 3), "", "BOB\nhello") +
         Packet(Header(0, 1, 1, 1, 15), "",
                "QUORP 1.0: 3 error execing caf\x82\tx for BOB\0"s) +
         Packet(Header(65535, 65535, 9, 8, 2, 1), "", "x") +
         std::string(10, '\xee');
}

// Runs the bash `script` in the current directory with $NETPKT and $QUORP
// naming the built programs, and `env` added.
inline testing_support::RunResult Bash(
    const std::string& script, std::string stdin_bytes = "",
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  testing_support::RunOptions options;
  options.args = {"-c", script};
  options.env = std::move(env);
  options.env.push_back({"NETPKT", NETPKT_BIN});
  options.env.push_back({"QUORP", QUORP_BIN});
  options.stdin_bytes = std::move(stdin_bytes);
  return testing_support::RunProgram("/bin/bash", options);
}

class NetpktTest : public testing_support::TempHost {
 protected:
  static testing_support::RunResult Netpkt(std::vector<std::string> args,
                                           std::string stdin_bytes = "") {
    testing_support::RunOptions options;
    options.args = std::move(args);
    options.stdin_bytes = std::move(stdin_bytes);
    return testing_support::RunProgram(NETPKT_BIN, options);
  }
};

}  // namespace e2e
