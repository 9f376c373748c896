#include "models/envelope.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/owned.hpp"

namespace orvel::models {
namespace {

// From OpenSSL 3.2 on, a failed PKCS #1 v1.5 padding check yields deterministic random bytes
// instead of an error unless this is switched off. An envelope sealed for another key must fail
// to open, not open to noise; the tool is never a decryption oracle for anyone, so the timing
// side channel that the default guards against does not apply. Releases without the setting
// ignore it.
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
constexpr const char* kImplicitRejection = OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION;
#else
constexpr const char* kImplicitRejection = "implicit-rejection";
#endif

// The largest byte count one block can decode to (344 / 4 * 3).
constexpr std::size_t kMaxBlockBytes = kEnvelopeBlockChars / 4 * 3;

using Pkey = base::Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = base::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using BioPtr = base::Owned<BIO, BIO_free>;
using DecoderCtx = base::Owned<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;
using EncoderCtx = base::Owned<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;

std::shared_ptr<EVP_PKEY> sharePkey(EVP_PKEY* key) {
  return std::shared_ptr<EVP_PKEY>(key, base::Releaser<EVP_PKEY_free>{});
}

// The reason of the most recent OpenSSL error on this thread; the thread's error queue is left
// empty so that a later failure does not report a stale reason.
std::string takeOpensslReason(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  std::string reason(fallback);
  if (code != 0) {
    const char* text = ERR_reason_error_string(code);
    reason = text ? text : "error code " + std::to_string(ERR_GET_REASON(code));
  }
  ERR_clear_error();
  return reason;
}

// An empty view may carry no pointer at all; OpenSSL copies from its input even when it is empty.
const unsigned char* bytesOf(std::string_view text) {
  static const unsigned char kNothing = 0;
  return text.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(text.data());
}

Error decryptError(std::string_view reason) {
  return Error::wrap("error decrypting data", Error(std::string(reason)));
}

// ---- Base64 -------------------------------------------------------------------------------

void appendBase64(const unsigned char* bytes, std::size_t size, std::string& text) {
  const std::size_t start = text.size();
  text.resize(start + 4 * ((size + 2) / 3) + 1);  // EVP_EncodeBlock adds a terminator
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + start), bytes,
                                      static_cast<int>(size));
  text.resize(start + static_cast<std::size_t>(written));
}

constexpr std::uint8_t kNotBase64 = 0xff;

constexpr std::array<std::uint8_t, 256> makeBase64Table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotBase64);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}
constexpr auto kBase64Table = makeBase64Table();

// Standard Base64 with padding. A fault (a character outside the alphabet, padding in the wrong
// place, an unfinished group) is not reported: decoding stops there and the bytes of the whole
// groups before it are kept, so a damaged block still reaches the decryption, which then refuses
// it. Line breaks are skipped, as common decoders do. Returns the number of bytes written to
// `out`, which must hold text.size() / 4 * 3 bytes.
std::size_t decodeBase64Prefix(std::string_view text, unsigned char* out) {
  std::size_t written = 0;
  std::uint32_t group = 0;
  int filled = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') continue;
    if (c == '=') {
      // "xx==" holds one byte, "xxx=" two; padding ends the text.
      if (filled == 2) {
        std::size_t j = i + 1;
        while (j < text.size() && (text[j] == '\n' || text[j] == '\r')) ++j;
        if (j < text.size() && text[j] == '=')
          out[written++] = static_cast<unsigned char>(group >> 4);
      } else if (filled == 3) {
        out[written++] = static_cast<unsigned char>(group >> 10);
        out[written++] = static_cast<unsigned char>(group >> 2);
      }
      return written;
    }
    const std::uint8_t value = kBase64Table[c];
    if (value == kNotBase64) return written;
    group = (group << 6) | value;
    if (++filled == 4) {
      out[written++] = static_cast<unsigned char>(group >> 16);
      out[written++] = static_cast<unsigned char>(group >> 8);
      out[written++] = static_cast<unsigned char>(group);
      group = 0;
      filled = 0;
    }
  }
  return written;
}

// ---- PEM and DER --------------------------------------------------------------------------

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

// ---- Sealing and opening ------------------------------------------------------------------

// One encryption context, reused for every piece of an envelope.
class Sealer {
 public:
  Status init(const RsaPublicKey& key) {
    if (!key.valid()) return Error("no RSA public key loaded");
    ctx_.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, key.native(), nullptr));
    if (!ctx_ || EVP_PKEY_encrypt_init(ctx_.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx_.get(), RSA_PKCS1_PADDING) <= 0) {
      return Error(takeOpensslReason("cannot set up RSA encryption"));
    }
    cipher_.resize(static_cast<std::size_t>(std::max(EVP_PKEY_get_size(key.native()), 1)));
    return ok();
  }

  Status sealInto(std::string_view piece, std::string& envelope) {
    std::size_t length = cipher_.size();
    if (EVP_PKEY_encrypt(ctx_.get(), cipher_.data(), &length, bytesOf(piece), piece.size()) <= 0) {
      return Error(takeOpensslReason("RSA encryption failed"));
    }
    appendBase64(cipher_.data(), length, envelope);
    return ok();
  }

 private:
  PkeyCtxPtr ctx_;
  std::vector<unsigned char> cipher_;
};

// One decryption context per thread; the key itself is shared.
class Opener {
 public:
  Status init(const RsaPrivateKey& key) {
    if (!key.valid()) return decryptError("no RSA private key loaded");
    ctx_.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, key.native(), nullptr));
    unsigned int implicitRejection = 0;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(kImplicitRejection, &implicitRejection),
                                 OSSL_PARAM_construct_end()};
    if (!ctx_ || EVP_PKEY_decrypt_init(ctx_.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx_.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_params(ctx_.get(), params) <= 0) {
      return decryptError(takeOpensslReason("cannot set up RSA decryption"));
    }
    return ok();
  }

  // Opens `cipher` into `out`, which holds outputCapacity(key) bytes; returns the plaintext size.
  Result<std::size_t> open(const unsigned char* cipher, std::size_t size, unsigned char* out,
                           std::size_t capacity) {
    std::size_t length = capacity;
    if (EVP_PKEY_decrypt(ctx_.get(), out, &length, cipher, size) <= 0) {
      return decryptError(takeOpensslReason("RSA decryption failed"));
    }
    return length;
  }

  // Opens one 344-character block as text.
  Result<std::size_t> openText(std::string_view block, unsigned char* out, std::size_t capacity) {
    std::array<unsigned char, kMaxBlockBytes> cipher;
    const std::size_t size = decodeBase64Prefix(block, cipher.data());
    return open(cipher.data(), size, out, capacity);
  }

 private:
  PkeyCtxPtr ctx_;
};

std::size_t outputCapacity(const RsaPrivateKey& key) {
  return static_cast<std::size_t>(std::max(EVP_PKEY_get_size(key.native()), 1));
}

// Where each block's plaintext lands: block i at slots[i * capacity], its size in sizes[i].
struct OpenedBlocks {
  std::size_t capacity = 0;
  std::vector<unsigned char> slots;
  std::vector<std::size_t> sizes;

  std::string join() const {
    std::size_t total = 0;
    for (std::size_t size : sizes) total += size;
    std::string text;
    text.reserve(total);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      text.append(reinterpret_cast<const char*>(slots.data() + i * capacity), sizes[i]);
    }
    return text;
  }
};

// Blocks are handed out in order, one at a time; a block costs far more than the hand-out. After
// a failure no later block is started, and the failure of the earliest block wins, so the error
// does not depend on the timing of the threads.
class ParallelOpening {
 public:
  ParallelOpening(const RsaPrivateKey& key, std::string_view envelope, OpenedBlocks& opened)
      : key_(key), envelope_(envelope), opened_(opened) {}

  void work() {
    Opener opener;
    if (auto st = opener.init(key_); !st) {
      fail(0, st.error());
      return;
    }
    const std::size_t count = opened_.sizes.size();
    for (;;) {
      const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= count || i > firstFailure_.load(std::memory_order_relaxed)) return;
      auto size = opener.openText(envelope_.substr(i * kEnvelopeBlockChars, kEnvelopeBlockChars),
                                  opened_.slots.data() + i * opened_.capacity, opened_.capacity);
      if (!size) {
        fail(i, size.error());
        return;
      }
      opened_.sizes[i] = *size;
    }
  }

  std::optional<Error> failure() const { return failure_; }

 private:
  void fail(std::size_t block, const Error& error) {
    std::lock_guard lock(mutex_);
    if (!failure_ || block < firstFailure_.load(std::memory_order_relaxed)) {
      failure_ = error;
      firstFailure_.store(block, std::memory_order_relaxed);
    }
  }

  const RsaPrivateKey& key_;
  std::string_view envelope_;
  OpenedBlocks& opened_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> firstFailure_{std::numeric_limits<std::size_t>::max()};
  std::mutex mutex_;
  std::optional<Error> failure_;
};

unsigned threadsFor(std::size_t blocks, unsigned maxThreads) {
  unsigned threads =
      maxThreads != 0 ? maxThreads : std::max(1u, std::thread::hardware_concurrency());
  // A thread pays off once it has at least two blocks to open.
  return static_cast<unsigned>(
      std::min<std::size_t>(threads, std::max<std::size_t>(1, blocks / 2)));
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

Result<std::string> encryptBlock(const RsaPublicKey& key, std::string_view piece) {
  Sealer sealer;
  if (auto st = sealer.init(key); !st) return st.error();
  std::string block;
  if (auto st = sealer.sealInto(piece, block); !st) return st.error();
  return block;
}

Result<std::string> encryptEnvelope(const RsaPublicKey& key, std::string_view plaintext) {
  Sealer sealer;
  if (auto st = sealer.init(key); !st) return st.error();
  const std::size_t pieces =
      std::max<std::size_t>(1, (plaintext.size() + kEnvelopePieceBytes - 1) / kEnvelopePieceBytes);
  std::string envelope;
  envelope.reserve(pieces * kEnvelopeBlockChars + 1);
  for (std::size_t i = 0; i < pieces; ++i) {
    if (auto st = sealer.sealInto(plaintext.substr(i * kEnvelopePieceBytes, kEnvelopePieceBytes),
                                  envelope);
        !st) {
      return st.error();
    }
  }
  return envelope;
}

Result<std::string> decryptBlock(const RsaPrivateKey& key, std::string_view cipher) {
  Opener opener;
  if (auto st = opener.init(key); !st) return st.error();
  std::vector<unsigned char> plain(outputCapacity(key));
  auto size = opener.open(bytesOf(cipher), cipher.size(), plain.data(), plain.size());
  if (!size) return size.error();
  return std::string(reinterpret_cast<const char*>(plain.data()), *size);
}

Result<std::string> decryptEnvelope(std::string_view privateKeyPem, std::string_view envelope,
                                    unsigned maxThreads) {
  if (envelope.empty()) return std::string();
  auto key = parsePrivateKeyPem(privateKeyPem);
  if (!key) return key.error();
  return decryptEnvelope(*key, envelope, maxThreads);
}

Result<std::string> decryptEnvelope(const RsaPrivateKey& key, std::string_view envelope,
                                    unsigned maxThreads) {
  if (envelope.empty()) return std::string();
  if (envelope.size() % kEnvelopeBlockChars != 0) {
    return decryptError("envelope length " + std::to_string(envelope.size()) +
                        " is not a multiple of " + std::to_string(kEnvelopeBlockChars));
  }
  if (!key.valid()) return decryptError("no RSA private key loaded");

  const std::size_t blocks = envelope.size() / kEnvelopeBlockChars;
  OpenedBlocks opened;
  opened.capacity = outputCapacity(key);
  opened.slots.resize(blocks * opened.capacity);
  opened.sizes.assign(blocks, 0);

  ParallelOpening opening(key, envelope, opened);
  const unsigned threads = threadsFor(blocks, maxThreads);
  std::vector<std::jthread> helpers;
  helpers.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back([&opening] { opening.work(); });
    } catch (const std::system_error&) {
      break;  // fewer helpers; this thread opens what they would have
    }
  }
  opening.work();
  helpers.clear();  // joins

  if (auto failure = opening.failure()) return *failure;
  return opened.join();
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
