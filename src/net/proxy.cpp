/*
 * Picks the proxy for a request from environment variables, checks that a client can take it, and
 * removes proxy credentials from text. proxyRoute takes the first usable variable in a fixed
 * order, and noProxyNames, which tries the list entry by entry through entryNames, can overrule
 * the choice; checkRequestProxy passes what remains to checkProxy. Variables are read through an
 * Environment function, so another source can stand in for the process's own. Nothing is cached: a
 * changed variable counts from the next call on.
 */
#include "net/proxy.hpp"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>

#include "base/text.hpp"
#include "net/address.hpp"

namespace orvel::net {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::optional<uint32_t> ipv4(std::string_view text) {
  in_addr address{};
  if (inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return std::nullopt;
  // Host byte order puts the first octet in the top bits, where the network mask expects it.
  return ntohl(address.s_addr);
}

// Expects host in lower case and without a final dot, as noProxyNames prepares it; only the entry
// is lowered here.
bool entryNames(std::string_view entry, const std::string& host) {
  if (entry == "*") return true;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    auto network = ipv4(entry.substr(0, slash));
    auto address = ipv4(host);
    const std::string bitsText(entry.substr(slash + 1));
    // A malformed network, or a host that is not an IPv4 address, matches nothing.
    if (!network || !address || bitsText.empty() ||
        bitsText.find_first_not_of("0123456789") != std::string::npos || bitsText.size() > 2) {
      return false;
    }
    // At most two digits get this far, so stoi can neither fail nor overflow.
    const int bits = std::stoi(bitsText);
    if (bits > 32) return false;
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (*network & mask) == (*address & mask);
  }
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  // An entry of a single "." ends up here and names no host.
  if (entry.empty()) return false;
  const std::string name = lower(entry);
  if (host == name) return true;
  // The character before the suffix must be a dot: for the entry "example.com", "api.example.com"
  // has one at index 3 and matches, while "badexample.com" does not.
  return host.size() > name.size() && host.ends_with(name) &&
         host[host.size() - name.size() - 1] == '.';
}

constexpr const char* kProxyVariables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};

// What the libraries take as a proxy's scheme (libcurl's parse_proxy, libgit2's HTTP transport).
bool takesScheme(ProxyClient client, std::string_view scheme) {
  if (scheme == "http" || scheme == "https") return true;
  return client == ProxyClient::Http &&
         (scheme == "socks" || scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" ||
          scheme == "socks5h");
}

AddressForm formFor(ProxyClient client) {
  return client == ProxyClient::Http ? AddressForm::UrlOrHttp : AddressForm::Url;
}

}  // namespace

bool noProxyNames(std::string_view list, std::string_view host) {
  std::string name = lower(host);
  // A fully qualified name may end in a dot; without it "example.com." matches the entry
  // "example.com".
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t end = list.find_first_of(", \t", start);
    const std::string_view entry =
        list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Separators in a row leave empty entries: "a, b" splits into "a", "" and "b".
    if (!entry.empty() && entryNames(entry, name)) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

ProxyRoute proxyRoute(std::string_view scheme, std::string_view host,
                      const Environment& environment) {
  ProxyRoute route;
  auto value = [&](const std::string& name) -> std::optional<ProxySetting> {
    const char* text = environment(name.c_str());
    // A variable set to nothing counts as unset, so the choice falls through to the next name.
    if (text == nullptr || *text == '\0') return std::nullopt;
    return ProxySetting{name, text};
  };
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    // Collected whether or not the choice below uses them: HTTP_PROXY is listed here although it
    // never becomes the proxy.
    if (auto v = value(name)) route.set.push_back(*v);
  }
  // The scheme "https" gives "https_proxy" and, in the second attempt, "HTTPS_PROXY".
  const std::string own = lower(scheme) + "_proxy";
  std::optional<ProxySetting> chosen = value(own);
  // An upper-case HTTP_PROXY could be set by a request header in a CGI program; it is not read.
  if (!chosen && own != "http_proxy") chosen = value(upper(own));
  if (!chosen) chosen = value("all_proxy");
  if (!chosen) chosen = value("ALL_PROXY");
  if (!chosen) return route;
  std::optional<ProxySetting> noProxy = value("no_proxy");
  // A no_proxy that is not empty hides NO_PROXY; the two lists are not joined.
  if (!noProxy) noProxy = value("NO_PROXY");
  if (noProxy && noProxyNames(noProxy->value, host)) {
    // The proxy field stays empty, and the exclusion tells this case from that of no proxy being
    // set.
    route.exclusion = noProxy;
    return route;
  }
  route.proxy = chosen;
  return route;
}

// The pointer leads into the environment itself and may go stale when a variable is changed; the
// functions here copy the text at once.
const char* processEnvironment(const char* name) { return std::getenv(name); }

std::vector<ProxySetting> proxyVariables(const Environment& environment) {
  std::vector<ProxySetting> set;
  for (const char* name : kProxyVariables) {
    const char* value = environment(name);
    if (value != nullptr && *value != '\0') set.push_back({name, value});
  }
  return set;
}

Status checkProxy(const ProxySetting& setting, ProxyClient client) {
  // The form decides whether a value without a scheme can be read, so the same setting may pass
  // for one client and fail for the other.
  const auto parts = splitAddress(setting.value, formFor(client));
  if (!parts) {
    // A password with one of these characters unencoded is what usually makes an address
    // unreadable; the value itself may not be shown.
    return Error("the proxy address in " + setting.name +
                 " cannot be read (percent-encode the special characters of its user name and "
                 "password: # as %23, / as %2F, ? as %3F, @ as %40, a space as %20)");
  }
  if (!takesScheme(client, parts->scheme)) {
    return Error("the proxy address in " + setting.name + " has the scheme " + parts->scheme +
                 (client == ProxyClient::Http
                      ? "; the HTTP client takes http, https and socks proxies"
                      : "; Git takes http and https proxies only"));
  }
  return ok();
}

Status checkRequestProxy(std::string_view url, const Environment& environment) {
  const auto parts = splitAddress(url, AddressForm::Url);
  if (!parts) return ok();
  const ProxyRoute route = proxyRoute(parts->scheme, parts->host, environment);
  if (!route.proxy) return ok();
  return checkProxy(*route.proxy, ProxyClient::Http);
}

std::string withoutProxySettings(std::string text, std::span<const ProxySetting> settings) {
  constexpr std::string_view kRedacted = "***";
  for (const ProxySetting& setting : settings) {
    // A value without user information holds no secret, and its host name (often just "proxy")
    // is what tells the reader which proxy failed.
    if (setting.value.find('@') == std::string::npos) continue;
    // The whole value goes first: once a part of it had been replaced, the rest would no longer
    // match it.
    text =
        base::redactSecret(std::move(text), setting.value, "(the value of " + setting.name + ")");
    if (const auto parts = splitAddress(setting.value, AddressForm::UrlOrHttp)) {
      if (parts->hasPassword) {
        text = base::redactSecret(std::move(text), parts->user + ":" + parts->password, kRedacted);
        text = base::redactSecret(std::move(text), parts->password, kRedacted);
      }
      continue;
    }
    // Unread, the value gives no password of its own; all that could be one goes: what stands
    // before its last "@", after a scheme's "//".
    const std::string_view value = setting.value;
    const size_t at = value.rfind('@');
    if (at == std::string_view::npos) continue;
    const size_t slashes = value.find("//");
    const size_t start = slashes != std::string_view::npos && slashes < at ? slashes + 2 : 0;
    // Nothing stands before the "@", so there is nothing to replace.
    if (at <= start) continue;
    const std::string_view userInfo = value.substr(start, at - start);
    text = base::redactSecret(std::move(text), userInfo, kRedacted);
    // Split at the first colon, so a password with colons of its own is taken whole; "u:p@q" gives
    // "p@q".
    if (const size_t colon = userInfo.find(':'); colon != std::string_view::npos) {
      text = base::redactSecret(std::move(text), userInfo.substr(colon + 1), kRedacted);
    }
  }
  return text;
}

}  // namespace orvel::net
