// The progress line formatted by hand, held against the printf format it
// stands for.
#include "dispatcher/QUORP_report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace {

// Both helpers render the same header to a string, one through snprintf and the other through
// FormatProgressLine, and the test compares the two for chosen edge values and then for random
// headers. The casts make the unsigned fields print as signed 16-bit numbers, so 65535 shows as
// -1. The longest line, with -32768 in all six fields, is 52 characters, so szLine never truncates
// it.
std::string ByPrintf(const net_header_rec& nhr) {
  char szLine[96];
  const int cb = std::snprintf(
      szLine, sizeof szLine, "\r%5d@%d -> %5d@%5d type %5d/%d \r",
      static_cast<int16_t>(nhr.fromuser), static_cast<int16_t>(nhr.fromsys),
      static_cast<int16_t>(nhr.touser), static_cast<int16_t>(nhr.tosys),
      static_cast<int16_t>(nhr.main_type),
      static_cast<int16_t>(nhr.minor_type));
  return std::string(szLine, static_cast<size_t>(cb));
}

std::string ByHand(const net_header_rec& nhr) {
  char acLine[kProgressLineMax];
  const size_t cb = FormatProgressLine(nhr, acLine);
  EXPECT_LE(cb, kProgressLineMax);
  // The string is built from the returned length, so acLine needs no terminating zero.
  return std::string(acLine, cb);
}

// Every field at each width its digits and sign can take, the others at
// their widest, and then headers at random.
TEST(FormatProgressLine, EqualsThePrintfFormat) {
  // Values from 32768 up are the negative ones: 32768 gives -32768, 55536 gives -10000 and 65526
  // gives -10.
  const uint16_t kValues[] = {0,     1,     9,     10,    99,    100,
                              999,   1000,  9999,  10000, 32767, 32768,
                              32769, 55536, 55535, 65436, 65526, 65535};
  uint16_t net_header_rec::*const kFields[] = {
      &net_header_rec::fromuser,  &net_header_rec::fromsys,
      &net_header_rec::touser,    &net_header_rec::tosys,
      &net_header_rec::main_type, &net_header_rec::minor_type};
  for (uint16_t net_header_rec::*field : kFields) {
    for (const uint16_t value : kValues) {
      for (const uint16_t others : {uint16_t{0}, uint16_t{32768}}) {
        net_header_rec nhr{};
        for (uint16_t net_header_rec::*other : kFields) {
          nhr.*other = others;
        }
        // Set after the inner loop, which fills every field, this one included.
        nhr.*field = value;
        EXPECT_EQ(ByPrintf(nhr), ByHand(nhr)) << value;
      }
    }
  }
  // The fixed seed repeats the same headers on each run, so a mismatch can be reproduced.
  std::mt19937 random(22);
  std::uniform_int_distribution<int> any(0, 65535);
  for (int i = 0; i < 20000; ++i) {
    net_header_rec nhr{};
    for (uint16_t net_header_rec::*field : kFields) {
      nhr.*field = static_cast<uint16_t>(any(random));
    }
    ASSERT_EQ(ByPrintf(nhr), ByHand(nhr));
  }
}

}  // namespace
