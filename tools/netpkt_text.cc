// Code page 437 to UTF-8, and escaping of control bytes, backslashes and
// double quotes for display.
#include "tools/netpkt_text.h"

#include <cstdint>

#include "include/cp437.h"

namespace netpkt {
namespace {

// Turns packet bytes into UTF-8 one byte at a time, through Cp437Char and AppendUtf8, with
// ShowText escaping some bytes first. No state passes between bytes, so text shown in pieces reads
// the same as text shown whole.
bool IsControl(unsigned char b) { return b < 0x20 || b == 0x7F; }

}  // namespace

std::string ShowText(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    // Where char is signed, 0x80 would be negative and pass for a control byte.
    const auto b = static_cast<unsigned char>(ch);
    if (b == '\\' || b == '"') {
      out += '\\';
      out += ch;
    } else if (IsControl(b)) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else if (b < 0x80) {
      out += ch;
    } else {
      AppendUtf8(out, Cp437Char(b));
    }
  }
  return out;
}

}  // namespace netpkt
