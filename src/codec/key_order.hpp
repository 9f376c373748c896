#pragma once
// The order in which the keys of a free-form map are written: natural order (item2 before
// item10), by code point, so that a file comes out the same whatever order the keys arrived in.

#include <string>
#include <string_view>

namespace orvel::codec::detail {

// The code points of a UTF-8 text, U+FFFD for each invalid sequence.
std::u32string codePoints(std::string_view s);

// Code point by code point; a non-letter before a letter; where digits meet at the first
// difference, the digit runs from there on compare by value (item2 < item10).
bool naturalLess(const std::u32string& a, const std::u32string& b);

}  // namespace orvel::codec::detail
