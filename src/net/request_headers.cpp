#include "net/request_headers.hpp"

#include <string_view>

#include "base/text.hpp"

namespace orvel::net::detail {

Slist headerList(const std::vector<Header>& headers, bool dropContentType, bool hasBody) {
  std::vector<Header> unique;
  for (const Header& h : headers) {
    if (dropContentType && base::equalFoldAscii(h.name, "Content-Type")) continue;
    bool replaced = false;
    for (Header& u : unique) {
      if (base::equalFoldAscii(u.name, h.name)) {
        u.value = h.value;
        replaced = true;
        break;
      }
    }
    if (!replaced) unique.push_back(h);
  }
  auto has = [&](std::string_view name) {
    for (const Header& u : unique) {
      if (base::equalFoldAscii(u.name, name)) return true;
    }
    return false;
  };
  Slist list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
  };
  for (const Header& u : unique) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    append(u.value.empty() ? u.name + ";" : u.name + ": " + u.value);
  }
  // libcurl would add a form Content-Type to bodies and wait for 100-continue on large ones;
  // the service expects neither.
  if (hasBody && !dropContentType && !has("Content-Type")) append("Content-Type:");
  if (!has("Expect")) append("Expect:");
  return list;
}

std::optional<std::string> invalidHeader(const std::vector<Header>& headers) {
  for (const Header& h : headers) {
    if (h.name.empty() || h.name.find_first_of(":\r\n \t") != std::string::npos) {
      return "invalid header field name \"" + h.name + "\"";
    }
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      // The value is left out: it may be a secret.
      return "invalid header field value for \"" + h.name + "\"";
    }
  }
  return std::nullopt;
}

}  // namespace orvel::net::detail
