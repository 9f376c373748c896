#pragma once
// What can be told about a stored key pair without using it: the kind and size of each key and
// whether the two belong together. OpenSSL stays behind this header as behind envelope.hpp.

#include "base/error.hpp"
#include "models/envelope.hpp"

namespace orvel::models {

struct KeyPairReport {
  bool publicIsRsa = false;
  bool privateIsRsa = false;
  int publicBits = 0;
  int privateBits = 0;
  bool match = false;  // the private key's public half is the public key
};

// Fails only for a handle that holds no key.
Result<KeyPairReport> inspectKeyPair(const RsaPublicKey& publicKey,
                                     const RsaPrivateKey& privateKey);

}  // namespace orvel::models
