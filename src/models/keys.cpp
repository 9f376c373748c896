#include "models/keys.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace orvel::models {

Result<KeyPairReport> inspectKeyPair(const RsaPublicKey& publicKey,
                                     const RsaPrivateKey& privateKey) {
  if (!publicKey.valid()) return Error("no public key");
  if (!privateKey.valid()) return Error("no private key");
  KeyPairReport report;
  report.publicIsRsa = EVP_PKEY_is_a(publicKey.native(), "RSA") == 1;
  report.privateIsRsa = EVP_PKEY_is_a(privateKey.native(), "RSA") == 1;
  report.publicBits = EVP_PKEY_get_bits(publicKey.native());
  report.privateBits = EVP_PKEY_get_bits(privateKey.native());
  // Compares the public components; a private key carries its public half.
  report.match = EVP_PKEY_eq(publicKey.native(), privateKey.native()) == 1;
  // A refused comparison leaves reasons behind that a later failure must not report.
  ERR_clear_error();
  return report;
}

}  // namespace orvel::models
