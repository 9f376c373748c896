// The keys as text: PEM blocks, the DER shape of a PKCS #1 private key, and a new key pair written
// out.

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <limits>
#include <string>
#include <utility>

#include "models/envelope.hpp"
#include "models/openssl_support.hpp"

namespace orvel::models {
namespace {

using namespace detail;

// One PEM block as OpenSSL hands it out. The buffers may come from the secure heap (they can
// hold a private key) and are wiped when released.
struct PemBlock {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;

  PemBlock() = default;
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  ~PemBlock() {
    OPENSSL_secure_free(name);
    OPENSSL_secure_free(header);
    if (data) OPENSSL_secure_clear_free(data, static_cast<std::size_t>(length));
  }
};

enum class PemOutcome { Found, NoBlock, Damaged };

// The first block of the text; lines before its BEGIN line are skipped, its label is not checked.
PemOutcome readFirstPemBlock(std::string_view text, PemBlock& block, std::string& damage) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    damage = "PEM text too long";
    return PemOutcome::Damaged;
  }
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) {
    damage = takeOpensslReason("out of memory");
    return PemOutcome::Damaged;
  }
  if (PEM_read_bio_ex(bio.get(), &block.name, &block.header, &block.data, &block.length,
                      PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE) == 1) {
    return PemOutcome::Found;
  }
  const unsigned long code = ERR_peek_last_error();
  if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
    return PemOutcome::NoBlock;
  }
  damage = takeOpensslReason("malformed PEM block");
  return PemOutcome::Damaged;
}

// Reads one DER header (tag, definite length) at `pos`; returns the content's offset and length.
bool readDerHeader(const unsigned char* der, std::size_t size, std::size_t pos, unsigned char& tag,
                   std::size_t& contentStart, std::size_t& contentLength) {
  if (pos + 2 > size) return false;
  tag = der[pos];
  std::size_t length = der[pos + 1];
  std::size_t next = pos + 2;
  if (length & 0x80) {
    const std::size_t octets = length & 0x7f;
    if (octets == 0 || octets > sizeof(std::size_t) || next + octets > size) return false;
    length = 0;
    for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | der[next + i];
    next += octets;
  }
  if (length > size - next) return false;
  contentStart = next;
  contentLength = length;
  return true;
}

// OpenSSL's RSA decoder also unwraps PKCS #8 PrivateKeyInfo; only the PKCS #1 form is a valid
// private key here. PKCS #1 opens with SEQUENCE { INTEGER version, INTEGER modulus, ... } where
// PKCS #8 has the algorithm SEQUENCE second.
bool hasPkcs1PrivateKeyShape(const unsigned char* der, std::size_t size) {
  unsigned char tag = 0;
  std::size_t start = 0;
  std::size_t length = 0;
  if (!readDerHeader(der, size, 0, tag, start, length) || tag != 0x30) return false;
  const std::size_t end = start + length;
  if (!readDerHeader(der, end, start, tag, start, length) || tag != 0x02) return false;
  return readDerHeader(der, end, start + length, tag, start, length) && tag == 0x02;
}

Error privateKeyError(std::string_view reason) {
  return Error::wrap("error parsing private key", Error(std::string(reason)));
}

}  // namespace

Result<RsaPublicKey> parsePublicKeyPem(std::string_view pemText) {
  const Error failure("error parsing public key");
  PemBlock block;
  std::string damage;
  if (readFirstPemBlock(pemText, block, damage) != PemOutcome::Found) return failure;
  const unsigned char* der = block.data;
  EVP_PKEY* parsed = d2i_PUBKEY(nullptr, &der, block.length);
  ERR_clear_error();
  if (!parsed) return failure;
  auto key = sharePkey(parsed);
  if (der != block.data + block.length || !EVP_PKEY_is_a(parsed, "RSA")) return failure;
  return RsaPublicKey(std::move(key));
}

Result<RsaPrivateKey> parsePrivateKeyPem(std::string_view pemText) {
  PemBlock block;
  std::string damage;
  switch (readFirstPemBlock(pemText, block, damage)) {
    case PemOutcome::Found:
      break;
    case PemOutcome::NoBlock:
      return Error("no PEM block found in private key");
    case PemOutcome::Damaged:
      return privateKeyError(damage);
  }
  const auto size = static_cast<std::size_t>(block.length);
  if (!hasPkcs1PrivateKeyShape(block.data, size)) {
    return privateKeyError("not a PKCS #1 RSA private key");
  }
  EVP_PKEY* parsed = nullptr;
  DecoderCtx decoder(OSSL_DECODER_CTX_new_for_pkey(&parsed, "DER", "type-specific", "RSA",
                                                   EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!decoder) return privateKeyError(takeOpensslReason("cannot set up key decoder"));
  const unsigned char* der = block.data;
  std::size_t remaining = size;
  const bool decoded = OSSL_DECODER_from_data(decoder.get(), &der, &remaining) == 1;
  auto key = sharePkey(parsed);
  if (!decoded || !parsed) {
    // The decoder's own reason only says that no decoder took the data ("unsupported").
    ERR_clear_error();
    return privateKeyError("malformed PKCS #1 RSA private key");
  }
  if (remaining != 0) return privateKeyError("trailing data after RSA private key");
  return RsaPrivateKey(std::move(key));
}

Result<std::pair<std::string, std::string>> generateKeyPair(int bits) {
  if (bits <= 0) return Error("invalid RSA key size " + std::to_string(bits));
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)));
  if (!key) return Error(takeOpensslReason("RSA key generation failed"));

  auto toText = [](BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
  };

  BioPtr publicBio(BIO_new(BIO_s_mem()));
  if (!publicBio || PEM_write_bio_PUBKEY(publicBio.get(), key.get()) != 1) {
    return Error(takeOpensslReason("cannot write RSA public key"));
  }
  // The private key passes through the secure heap where one is set up, and is wiped on release.
  BioPtr privateBio(BIO_new(BIO_s_secmem()));
  EncoderCtx encoder(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
  if (!privateBio || !encoder || OSSL_ENCODER_to_bio(encoder.get(), privateBio.get()) != 1) {
    return Error(takeOpensslReason("cannot write RSA private key"));
  }
  return std::make_pair(toText(publicBio.get()), toText(privateBio.get()));
}

}  // namespace orvel::models
