#pragma once
// The headers a request goes out with.

#include <optional>
#include <string>
#include <vector>

#include "net/curl_handles.hpp"
#include "net/http.hpp"

namespace orvel::net::detail {

// The request headers, each name once (the last value given wins), in the form libcurl takes.
Slist headerList(const std::vector<Header>& headers, bool dropContentType, bool hasBody);

// Why a header cannot be sent, or nothing. A line break in a header would let a value smuggle in
// headers of its own.
std::optional<std::string> invalidHeader(const std::vector<Header>& headers);

}  // namespace orvel::net::detail
