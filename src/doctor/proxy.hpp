#pragma once
// Which proxy a request to the service goes through, by the rules of the HTTP client: the
// scheme's own variable (only the lower-case http_proxy for http), then all_proxy, each unless
// no_proxy names the host.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::doctor {

struct ProxyVariable {
  std::string name;
  std::string value;
};

struct ProxyRoute {
  std::vector<ProxyVariable> set;          // every proxy variable that is set and not empty
  std::optional<ProxyVariable> proxy;      // the one a request to the host goes through
  std::optional<ProxyVariable> exclusion;  // the no_proxy variable that keeps the host direct
};

using Environment = std::function<const char*(const char*)>;

ProxyRoute proxyRoute(std::string_view scheme, std::string_view host,
                      const Environment& environment);

// Whether a no_proxy list names the host: "*" names every host; a name names itself and every
// host below it (a leading "." changes nothing); an IP address names itself, an IPv4 network
// written as address/bits every address in it. Entries are separated by commas or blanks;
// letter case does not matter.
bool noProxyNames(std::string_view list, std::string_view host);

}  // namespace orvel::doctor
