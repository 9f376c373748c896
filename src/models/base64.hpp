#pragma once
// Standard Base64 of the envelope's blocks.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel::models::detail {

// Appends the Base64 form of the bytes, with padding.
void appendBase64(const unsigned char* bytes, std::size_t size, std::string& text);

// Standard Base64 with padding. A fault (a character outside the alphabet, padding in the wrong
// place, an unfinished group) is not reported: decoding stops there and the bytes of the whole
// groups before it are kept, so a damaged block still reaches the decryption, which then refuses
// it. Line breaks are skipped, as common decoders do. Returns the number of bytes written to
// `out`, which must hold text.size() / 4 * 3 bytes.
std::size_t decodeBase64Prefix(std::string_view text, unsigned char* out);

}  // namespace orvel::models::detail
