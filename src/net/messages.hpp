#pragma once
// How the HTTP client words what went wrong: "Get \"address\": cause", with no credential of the
// address in either part, and sizes of limits in their units.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orvel::net::detail {

std::string toLower(std::string s);
// Without blanks around it, and without the line end of a header line.
std::string_view trim(std::string_view s);
// "POST" reads "Post" in messages, the way users of such clients know them.
std::string methodForMessage(std::string_view method);
Error transportError(std::string_view method, std::string_view url, std::string text);
// "64 MiB" rather than a count of bytes, for limits in messages.
std::string sizeText(uint64_t bytes);

}  // namespace orvel::net::detail
