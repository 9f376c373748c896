/*
 * Reduces addresses to origins that can be compared and tells which status codes are followed as
 * redirects.
 */
#include "net/redirects.hpp"

#include "net/address.hpp"
#include "net/messages.hpp"

namespace orvel::net::detail {

std::optional<Origin> originOf(const std::string& url) {
  auto parts = splitAddress(url);
  if (!parts) return std::nullopt;
  // Host names ignore letter case but Origin compares exactly, so the host is lowered first.
  return Origin{parts->scheme, toLower(parts->host), parts->port};
}

bool isFollowable(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace orvel::net::detail
