#pragma once
// The proxy libgit2 takes for a transfer, found the way it finds it, so that our own address
// reader reads it before libgit2 does: libgit2 quotes an address it cannot read whole in its
// message. And every proxy value of the configuration and the environment, which are cleared from
// libgit2's messages.

#include <git2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "net/proxy.hpp"

namespace orvel::utils::git {

// A value of the Git configuration by its name, nothing when it is not set.
using ConfigLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The proxy of a transfer of the remote "origin" from url, as libgit2 chooses it: the Git settings
// remote.origin.proxy, then http.<address>.proxy for the longest address that url starts with (at
// a "/"), then http.proxy; then, for https, https_proxy or HTTPS_PROXY, and for http, http_proxy or
// HTTP_PROXY, unless no_proxy names the host. Only http and https transfers go through one.
std::optional<net::ProxySetting> proxyFor(std::string_view url, const ConfigLookup& config,
                                          const net::Environment& environment);

// Fails, naming the setting, when the proxy of a transfer of origin from url is one libgit2
// would not read as our reader does.
Status checkTransferProxy(git_repository* repo, std::string_view url);

// Every proxy setting of the repository's Git configuration and of the environment.
std::vector<net::ProxySetting> proxySettings(git_repository* repo);

}  // namespace orvel::utils::git
