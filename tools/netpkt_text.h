// Text from packet files made safe to show. Packet bytes are code page 437;
// a terminal wants UTF-8 and must never receive a control byte from a file.
#pragma once

#include <string>
#include <string_view>

namespace netpkt {

// `bytes` as a terminal may show them: decoded like Cp437ToUtf8
// (include/cp437.h), with every
// control byte (below 0x20, and 0x7f) written as \xNN in lower-case hex,
// and '\' and '"' as \\ and \", so that a shown text reads back one way
// even between double quotes.
std::string ShowText(std::string_view bytes);

}  // namespace netpkt
