#pragma once
// What the key and envelope code shares of OpenSSL: owned handles, a shared key, the reason of the
// last failure, and the bytes of a text.

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/owned.hpp"

namespace orvel::models::detail {

using Pkey = base::Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = base::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using BioPtr = base::Owned<BIO, BIO_free>;
using DecoderCtx = base::Owned<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;
using EncoderCtx = base::Owned<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;

std::shared_ptr<EVP_PKEY> sharePkey(EVP_PKEY* key);

// The reason of the most recent OpenSSL error on this thread; the thread's error queue is left
// empty so that a later failure does not report a stale reason.
std::string takeOpensslReason(std::string_view fallback);

// An empty view may carry no pointer at all; OpenSSL copies from its input even when it is empty.
const unsigned char* bytesOf(std::string_view text);

}  // namespace orvel::models::detail
