#pragma once
// The proxies a transfer goes through, as the libraries read them: libcurl from the environment
// (the scheme's own variable, only the lower-case http_proxy for http, then all_proxy, each unless
// no_proxy names the host), libgit2 from the Git configuration and then the environment. A proxy
// value is handed to a library only once our own address reader has read it: the libraries quote
// a value they cannot read whole in their messages, password and all. What they say is cleared of
// every proxy value before it reaches a message.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orvel::net {

struct ProxySetting {
  std::string name;  // as messages name it: "https_proxy", "the Git setting http.proxy"
  std::string value;
};

struct ProxyRoute {
  std::vector<ProxySetting> set;          // every proxy variable that is set and not empty
  std::optional<ProxySetting> proxy;      // the one a request to the host goes through
  std::optional<ProxySetting> exclusion;  // the no_proxy variable that keeps the host direct
};

using Environment = std::function<const char*(const char*)>;

// The process's own environment.
const char* processEnvironment(const char* name);

ProxyRoute proxyRoute(std::string_view scheme, std::string_view host,
                      const Environment& environment);

// Whether a no_proxy list names the host: "*" names every host; a name names itself and every
// host below it (a leading "." changes nothing); an IP address names itself, an IPv4 network
// written as address/bits every address in it. Entries are separated by commas or blanks;
// letter case does not matter.
bool noProxyNames(std::string_view list, std::string_view host);

// The proxy variables (not no_proxy) that are set and not empty.
std::vector<ProxySetting> proxyVariables(const Environment& environment = processEnvironment);

enum class ProxyClient {
  Http,  // libcurl: a value without a scheme is an http proxy; http, https and SOCKS proxies
  Git,   // libgit2: a scheme is needed, and only http and https proxies are known
};

// Fails, naming the setting and never its value, when the value is not an address the client
// takes as a proxy's.
Status checkProxy(const ProxySetting& setting, ProxyClient client);

// Fails as checkProxy when the proxy that a request to url would go through is not one the HTTP
// client takes; a url that is no address goes through no proxy.
Status checkRequestProxy(std::string_view url, const Environment& environment = processEnvironment);

// text with every setting's value that holds user information, and the credentials in it,
// replaced by marks: a library's message may quote the proxy it was given.
std::string withoutProxySettings(std::string text, std::span<const ProxySetting> settings);

}  // namespace orvel::net
