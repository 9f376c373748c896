#pragma once
// Looking at eight bytes of a text at once: each test sets the high bit of a byte of the result
// when that byte passes it. The results say whether any byte passes, not which one (a byte
// after one that passes may be marked too): a caller that finds something looks byte by byte.

#include <bit>
#include <cstddef>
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

// How many bytes of the word come before the first one that a result marks (result not 0), so
// that a look byte by byte can start there. Borrows run towards the high end of the word, so a
// false mark never comes before the first true one in a little-endian load; in a big-endian one
// it may, and the look starts at the word's first byte.
inline size_t firstMarked(uint64_t result) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<size_t>(std::countr_zero(result)) / 8;
  } else {
    return 0;
  }
}

// Copies a text of a few bytes with moves of fixed size, which the compiler makes inline, where a
// call of memcpy would cost more than the copy (longer texts are better left to memcpy).
inline void copyShort(char* to, const char* from, size_t n) {
  if (n >= 8) {
    for (size_t k = 0; k + 8 < n; k += 8) std::memcpy(to + k, from + k, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

}  // namespace orvel::base::bytes
