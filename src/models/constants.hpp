#pragma once
// The service base address and the two user-agent texts of direct requests.

#include <string>
#include <string_view>

namespace orvel::models {

// The DNS domain under which every site of the service is one host; fixed at build time.
inline constexpr std::string_view kServiceDomain = ORVEL_SERVICE_DOMAIN;

inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:127.0) Gecko/20100101 Firefox/127.0";
// Sent literally, placeholder words included: the service keys on it as it stands.
inline constexpr std::string_view kPlaceholderUserAgent =
    "Mozilla/5.0 (platform; rv:gecko-version) Gecko/gecko-trail Firefox/firefox-version";

inline constexpr std::string_view kDefaultSite = "app";

// The service base address for a site (nullptr: no site). ORVEL_HOST_OVERRIDE, when set and not
// empty, wins; a site that already is an address ("http...") is used as it stands.
std::string GetOrvelHost(const std::string* site);

}  // namespace orvel::models
