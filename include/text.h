// Fixed-capacity texts as the host keeps them: bounded copies, fields that
// need not hold a NUL, and the ASCII-only case fold of names and keys.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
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
