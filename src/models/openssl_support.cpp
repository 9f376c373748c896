/*
 * Small helpers around OpenSSL's key ownership, per-thread error queue and byte pointers.
 */
#include "models/openssl_support.hpp"

#include <openssl/err.h>

namespace orvel::models::detail {

// Takes over the caller's reference, so the caller must not free the key afterwards.
std::shared_ptr<EVP_PKEY> sharePkey(EVP_PKEY* key) {
  return std::shared_ptr<EVP_PKEY>(key, base::Releaser<EVP_PKEY_free>{});
}

std::string takeOpensslReason(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  std::string reason(fallback);
  if (code != 0) {
    // Null for a code without a registered text; its number is reported then.
    const char* text = ERR_reason_error_string(code);
    reason = text ? text : "error code " + std::to_string(ERR_GET_REASON(code));
  }
  ERR_clear_error();
  return reason;
}

const unsigned char* bytesOf(std::string_view text) {
  static const unsigned char kNothing = 0;
  return text.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace orvel::models::detail
