/*
 * Converts between bytes and Base64 text. Encoding is left to OpenSSL, while decoding uses its own
 * loop over a table built at compile time, because it must keep the bytes decoded before a fault.
 */
#include "models/base64.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

namespace orvel::models::detail {

void appendBase64(const unsigned char* bytes, std::size_t size, std::string& text) {
  // For 5 bytes the text grows by 4 * ((5 + 2) / 3) + 1 = 9: eight characters and the terminator,
  // which the last resize cuts off again. size must fit an int.
  const std::size_t start = text.size();
  text.resize(start + 4 * ((size + 2) / 3) + 1);  // EVP_EncodeBlock adds a terminator
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + start), bytes,
                                      static_cast<int>(size));
  text.resize(start + static_cast<std::size_t>(written));
}

namespace {

// Real values run from 0 to 63, so this one cannot be mistaken for a character of the alphabet.
constexpr std::uint8_t kNotBase64 = 0xff;

constexpr std::array<std::uint8_t, 256> makeBase64Table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotBase64);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}
constexpr auto kBase64Table = makeBase64Table();

}  // namespace

std::size_t decodeBase64Prefix(std::string_view text, unsigned char* out) {
  std::size_t written = 0;
  std::uint32_t group = 0;
  int filled = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') continue;
    if (c == '=') {
      // "xx==" holds one byte, "xxx=" two; padding ends the text.
      if (filled == 2) {
        // Line breaks may also stand between the two padding signs. Without the second sign the
        // leftover byte is dropped.
        std::size_t j = i + 1;
        while (j < text.size() && (text[j] == '\n' || text[j] == '\r')) ++j;
        if (j < text.size() && text[j] == '=')
          out[written++] = static_cast<unsigned char>(group >> 4);
      } else if (filled == 3) {
        // Three characters hold 18 bits, of which the lowest 2 are filler. "TWE=" gives 77 from
        // the shift by 10 and 97 from the shift by 2.
        out[written++] = static_cast<unsigned char>(group >> 10);
        out[written++] = static_cast<unsigned char>(group >> 2);
      }
      return written;
    }
    const std::uint8_t value = kBase64Table[c];
    if (value == kNotBase64) return written;
    // Each character adds 6 bits, and the reset after four keeps group within 24: "TWFu" gives 77,
    // 97 and 110.
    group = (group << 6) | value;
    if (++filled == 4) {
      out[written++] = static_cast<unsigned char>(group >> 16);
      out[written++] = static_cast<unsigned char>(group >> 8);
      out[written++] = static_cast<unsigned char>(group);
      group = 0;
      filled = 0;
    }
  }
  return written;
}

}  // namespace orvel::models::detail
