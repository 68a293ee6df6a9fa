// FNV-1a, 64 bits: a small, well-known digest that tells one message's bytes
// from another's. Not a defence against a forger, only against a mix-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace packet {

// A digest that bytes are added to in pieces; the pieces' borders do not
// change the result.
class Fnv1a64 {
 public:
  static constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
  static constexpr uint64_t kPrime = 0x100000001b3ULL;

  void Add(const void* bytes, size_t size) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < size; ++i) {
      value_ = (value_ ^ p[i]) * kPrime;
    }
  }
  void Add(std::string_view bytes) { Add(bytes.data(), bytes.size()); }
  uint64_t value() const { return value_; }

 private:
  uint64_t value_ = kOffsetBasis;
};

// The digest of `bytes` in one piece.
inline uint64_t Fnv1a64Of(std::string_view bytes) {
  Fnv1a64 digest;
  digest.Add(bytes);
  return digest.value();
}

}  // namespace packet
