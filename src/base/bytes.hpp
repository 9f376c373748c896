#pragma once
// Looking at eight bytes of a text at once: each test sets the high bit of a byte of the result
// when that byte passes it. The results say whether any byte passes, not which one (a byte
// after one that passes may be marked too): a caller that finds something looks byte by byte.

#include <cstdint>
#include <cstring>

namespace orvel::base::bytes {

inline constexpr uint64_t kOnes = 0x0101010101010101;
inline constexpr uint64_t kHighs = 0x8080808080808080;

inline uint64_t load(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// Bytes equal to c.
inline uint64_t equal(uint64_t word, unsigned char c) {
  const uint64_t x = word ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighs;
}

// Bytes below n (n at most 128).
inline uint64_t below(uint64_t word, unsigned char n) {
  return (word - kOnes * n) & ~word & kHighs;
}

// Bytes from 0x80 on.
inline uint64_t high(uint64_t word) { return word & kHighs; }

}  // namespace orvel::base::bytes
