/*
 * Wraps libcrypto's digest and HMAC calls, taking each function from the crypto_api table and
 * turning a failed call into a runtime_error.
 */
#include "core/digest.h"

#include <memory>
#include <stdexcept>

#include "common/hex.h"
#include "core/crypto_library.h"

namespace halvane {

std::string hex_lower(std::string_view bytes) { return hex_encode(bytes); }

// `api` must stay declared before `md`, whose initialiser calls through it.
struct Sha256::Context {
  const CryptoApi& api = crypto_api();
  EVP_MD_CTX* md = api.md_ctx_new();
  ~Context() { api.md_ctx_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  // If this throws, the already built `ctx_` still frees its context.
  if (!ctx_->md || ctx_->api.digest_init(ctx_->md, ctx_->api.sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
}

// Defined here because unique_ptr needs the complete Context to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (ctx_->api.digest_update(ctx_->md, bytes.data(), bytes.size()) != 1) throw std::runtime_error("SHA-256 failed");
}

std::string Sha256::hex() {
  // The buffer fits OpenSSL's largest digest; SHA-256 sets `len` to 32, which gives 64 hexadecimal
  // digits.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (ctx_->api.digest_final(ctx_->md, md, &len) != 1) throw std::runtime_error("SHA-256 failed");
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex();
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  // The one-shot HMAC needs no context of its own, so nothing has to be freed on failure.
  const CryptoApi& api = crypto_api();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!api.hmac(api.sha256(), key.data(), static_cast<int>(key.size()),
                reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len))
    throw std::runtime_error("HMAC-SHA-256 failed");
  return hex_lower(std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace halvane
