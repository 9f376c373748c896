/*
 * Builds the service's base address: a non-empty environment override wins, then a site beginning
 * with http, else an https host from the site or default.
 */
#include "models/constants.hpp"

#include <cstdlib>

namespace orvel::models {

std::string GetOrvelHost(const std::string* site) {
  if (const char* override = std::getenv("ORVEL_HOST_OVERRIDE"); override && *override) {
    return override;
  }
  if (site != nullptr && site->size() >= 4 && site->compare(0, 4, "http") == 0) return *site;
  std::string host = "https://";
  host += site != nullptr ? *site : std::string(kDefaultSite);
  host += '.';
  host += kServiceDomain;
  return host;
}

}  // namespace orvel::models
