#pragma once
// Which redirects are followed: only within the same scheme, host and port, so that the setup
// token never goes to another origin.

#include <optional>
#include <string>

namespace orvel::net::detail {

inline constexpr int kMaxRedirects = 10;

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(const std::string& url);
bool isFollowable(int status);

}  // namespace orvel::net::detail
