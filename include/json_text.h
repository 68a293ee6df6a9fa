// Host bytes as JSON text, one way for every JSON that the programs write:
// the delivery log and netpkt --json.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "include/cp437.h"

// `bytes` as a JSON string, quotes included, in plain ASCII: '"' and '\\'
// escaped, each byte below 0x20 and 0x7F as \u00xx of its value, and each
// byte above 0x7F as \uxxxx of its character in code page 437 (0x81, u
// with diaeresis, as \u00fc), hex in lower case. A reader gets the text as
// the host shows it, and no byte from the mail reaches a terminal or a
// journal raw.
inline std::string JsonText(std::string_view bytes) {
  std::string out = "\"";
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (b < 0x20 || b >= 0x7F) {
      char escape[7];
      (void)std::snprintf(escape, sizeof escape, "\\u%04x",
                          unsigned{Cp437Char(b)});
      out += escape;
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}
