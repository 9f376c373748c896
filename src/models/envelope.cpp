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
#include <thread>
#include <vector>

#include "base/worker.hpp"
#include "models/base64.hpp"
#include "models/openssl_support.hpp"

namespace orvel::models {
namespace {

using namespace detail;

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

Error decryptError(std::string_view reason) {
  return Error::wrap("error decrypting data", Error(std::string(reason)));
}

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
  std::vector<base::Worker> helpers;
  helpers.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) {
    auto helper = base::Worker::start([&opening] { opening.work(); });
    if (!helper) break;  // fewer helpers; this thread opens what they would have
    helpers.push_back(std::move(*helper));
  }
  opening.work();
  helpers.clear();  // joins

  if (auto failure = opening.failure()) return *failure;
  return opened.join();
}

}  // namespace orvel::models
