#include "net/curl_handles.hpp"

#include <string>

namespace orvel::net::detail {

Status globalInit() {
  // libcurl counts its initialisations; one that stays for the whole process is enough.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    return Error(std::string("cannot initialise the HTTP client: ") + curl_easy_strerror(rc));
  }
  return ok();
}

}  // namespace orvel::net::detail
