#pragma once
// RSA keys and the encrypted envelope: a payload cut into 245-byte pieces, each sealed with RSA
// PKCS #1 v1.5 under a 2048-bit key and written as one 344-character Base64 block, the blocks
// concatenated with nothing between them.
//
// OpenSSL stays behind this header: callers see key handles and texts only.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace orvel::models {

// Sizes fixed by a 2048-bit modulus; pieces and blocks do not adapt to other key sizes.
inline constexpr std::size_t kEnvelopePieceBytes = 245;
inline constexpr std::size_t kEnvelopeBlockChars = 344;

// Shared, immutable handle to a parsed key; copies share the key. A default-constructed handle
// holds no key and every operation on it fails.
class RsaPublicKey {
 public:
  RsaPublicKey() = default;
  explicit RsaPublicKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  bool valid() const { return key_ != nullptr; }
  evp_pkey_st* native() const { return key_.get(); }

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

class RsaPrivateKey {
 public:
  RsaPrivateKey() = default;
  explicit RsaPrivateKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  bool valid() const { return key_ != nullptr; }
  evp_pkey_st* native() const { return key_.get(); }

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

// The first PEM block of the text (anything before it skipped, its type label ignored) as an
// X.509 SubjectPublicKeyInfo holding an RSA key. Every failure: "error parsing public key".
Result<RsaPublicKey> parsePublicKeyPem(std::string_view pemText);

// The first PEM block of the text as a PKCS #1 RSAPrivateKey. Failure: "no PEM block found in
// private key", or the parser's reason for refusing the block's content.
Result<RsaPrivateKey> parsePrivateKeyPem(std::string_view pemText);

// One piece (at most 245 bytes) sealed with fresh random padding: one 344-character block.
// Failure: the encryption error's reason.
Result<std::string> encryptBlock(const RsaPublicKey& key, std::string_view piece);

// The whole plaintext as an envelope; an empty plaintext still gives one block.
Result<std::string> encryptEnvelope(const RsaPublicKey& key, std::string_view plaintext);

// One Base64-decoded block opened to its piece. Failure: "error decrypting data - <reason>".
Result<std::string> decryptBlock(const RsaPrivateKey& key, std::string_view cipher);

// The whole envelope opened to its plaintext. The empty envelope opens to the empty text without
// touching the key; otherwise the key text is parsed once (its errors returned unchanged) and the
// blocks are opened in order, on up to `maxThreads` threads (0: one per hardware thread) when the
// envelope is large enough to gain from it. Any failure fails the whole opening.
Result<std::string> decryptEnvelope(std::string_view privateKeyPem, std::string_view envelope,
                                    unsigned maxThreads = 0);

// Same, with a key parsed beforehand.
Result<std::string> decryptEnvelope(const RsaPrivateKey& key, std::string_view envelope,
                                    unsigned maxThreads = 0);

// A fresh key pair as PEM texts: {public key as SubjectPublicKeyInfo ("PUBLIC KEY"),
// private key as PKCS #1 ("RSA PRIVATE KEY")}.
Result<std::pair<std::string, std::string>> generateKeyPair(int bits = 2048);

}  // namespace orvel::models
