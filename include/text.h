// Fixed-capacity texts as the host keeps them: bounded copies, fields that
// need not hold a NUL, the ASCII-only case fold of names and keys, and the
// escape of bytes that must not reach a terminal.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

// Copies `src` into `dst`, cut to fit, and always terminates it. Returns
// false when it had to cut.
template <size_t N>
bool CopyText(char (&dst)[N], std::string_view src) {
  static_assert(N > 0);
  const size_t n = std::min(src.size(), N - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
  return n == src.size();
}

// The text in a host record's field, up to its NUL or, when it holds none,
// to the field's end.
template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

// Only a-z fold onto A-Z: names and keys are bytes, not text of a locale.
constexpr char FoldAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// True when `a` and `b` are equal but for the case of ASCII letters.
constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return FoldAscii(x) == FoldAscii(y);
  });
}

// A byte that can drive a terminal or break a line of output: below 0x20,
// 0x7F, and 0x80 to 0x9F, which a terminal in an 8-bit mode takes as
// control codes (0x9B alone starts a control sequence, as ESC [ does).
constexpr bool IsControlByte(unsigned char c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

enum class Escape {
  kControl,    // the control bytes
  kQuotesToo,  // those, and '"' and '\', for a text shown between quotes
};

// `sv` with each byte of `escape` written as \xNN (upper-case hex): text
// from the host files or the mail can then neither drive a terminal, nor
// break a line of the output, nor end the quotes it stands in.
inline std::string EscapeControlBytes(std::string_view sv,
                                      Escape escape = Escape::kControl) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(sv.size());
  for (const char ch : sv) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsControlByte(c) ||
        (escape == Escape::kQuotesToo && (c == '"' || c == '\\'))) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// Where a program's messages go.
enum class Output { kTerminal, kFileOrPipe };

// `sv` as a message may print it to `output`: on a terminal with its
// control bytes escaped as EscapeControlBytes does, so that no name or path
// from the mail or the host files can drive it; into a file or a pipe as
// it is, byte for byte.
inline std::string EscapeOnTerminal(std::string_view sv, Output output) {
  return output == Output::kTerminal ? EscapeControlBytes(sv) : std::string(sv);
}
