/*
 * Works out from the environment which proxy variable governs a request, or which no_proxy
 * variable keeps it direct. proxyRoute reads variables through the function it is given, picks a
 * candidate by precedence, and only then lets noProxyNames overrule it. noProxyNames splits the
 * list and passes each entry to entryNames, which relies on the host being in lower case and
 * without its closing dot by then.
 */
#include "doctor/proxy.hpp"

#include <arpa/inet.h>

#include <cstdint>

namespace orvel::doctor {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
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

// Gives the address in host byte order, so that the network part sits in the high bits, where the
// mask in entryNames expects it. Text that is not a full dotted address, a host name for instance,
// gives nullopt.
std::optional<uint32_t> ipv4(std::string_view text) {
  in_addr address{};
  if (inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

bool entryNames(std::string_view entry, const std::string& host) {
  if (entry == "*") return true;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    auto network = ipv4(entry.substr(0, slash));
    auto address = ipv4(host);
    const std::string bitsText(entry.substr(slash + 1));
    // At most two digits get through, so std::stoi below can neither throw nor overflow. A host
    // that is a name never matches a network.
    if (!network || !address || bitsText.empty() ||
        bitsText.find_first_not_of("0123456789") != std::string::npos || bitsText.size() > 2) {
      return false;
    }
    const int bits = std::stoi(bitsText);
    if (bits > 32) return false;
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (*network & mask) == (*address & mask);
  }
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty()) return false;
  const std::string name = lower(entry);
  if (host == name) return true;
  // The dot before the suffix is required: "example.org" names "a.example.org" but not
  // "myexample.org".
  return host.size() > name.size() && host.ends_with(name) &&
         host[host.size() - name.size() - 1] == '.';
}

}  // namespace

bool noProxyNames(std::string_view list, std::string_view host) {
  std::string name = lower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t end = list.find_first_of(", \t", start);
    const std::string_view entry =
        list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A comma followed by a blank yields an empty entry between the two, which is passed over.
    if (!entry.empty() && entryNames(entry, name)) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

ProxyRoute proxyRoute(std::string_view scheme, std::string_view host,
                      const Environment& environment) {
  ProxyRoute route;
  auto value = [&](const std::string& name) -> std::optional<ProxyVariable> {
    const char* text = environment(name.c_str());
    if (text == nullptr || *text == '\0') return std::nullopt;
    return ProxyVariable{name, text};
  };
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    if (auto v = value(name)) route.set.push_back(*v);
  }
  const std::string own = lower(scheme) + "_proxy";
  std::optional<ProxyVariable> chosen = value(own);
  // An upper-case HTTP_PROXY could be set by a request header in a CGI program; it is not read.
  if (!chosen && own != "http_proxy") chosen = value(upper(own));
  if (!chosen) chosen = value("all_proxy");
  if (!chosen) chosen = value("ALL_PROXY");
  if (!chosen) return route;
  // Read only once a proxy is chosen, so exclusion stays empty when the request would have gone
  // direct anyway.
  std::optional<ProxyVariable> noProxy = value("no_proxy");
  if (!noProxy) noProxy = value("NO_PROXY");
  if (noProxy && noProxyNames(noProxy->value, host)) {
    route.exclusion = noProxy;
    return route;
  }
  route.proxy = chosen;
  return route;
}

}  // namespace orvel::doctor
