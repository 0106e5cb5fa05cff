#include "core/digest.h"

#include <initializer_list>
#include <memory>
#include <stdexcept>

#include "common/hex.h"
#include "core/crypto_library.h"

namespace halvane {

std::string hex_lower(std::string_view bytes) { return hex_encode(bytes); }

struct Sha256::Context {
  const CryptoApi& api = crypto_api();
  EVP_MD_CTX* md = api.md_ctx_new();
  ~Context() { api.md_ctx_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  if (!ctx_->md || ctx_->api.digest_init(ctx_->md, ctx_->api.sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (ctx_->api.digest_update(ctx_->md, bytes.data(), bytes.size()) != 1) throw std::runtime_error("SHA-256 failed");
}

std::string Sha256::hex() {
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

namespace {

constexpr std::size_t SHA256_BLOCK = 64;
constexpr std::size_t SHA256_SIZE = 32;

// The raw SHA-256 of the pieces one after the other.
std::string sha256_raw(std::initializer_list<std::string_view> pieces) {
  const CryptoApi& api = crypto_api();
  std::unique_ptr<EVP_MD_CTX, decltype(api.md_ctx_free)> md(api.md_ctx_new(), api.md_ctx_free);
  if (!md || api.digest_init(md.get(), api.sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 is not available");
  for (std::string_view piece : pieces)
    if (api.digest_update(md.get(), piece.data(), piece.size()) != 1) throw std::runtime_error("SHA-256 failed");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (api.digest_final(md.get(), out, &len) != 1 || len != SHA256_SIZE) throw std::runtime_error("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  // A key longer than a block is hashed first; the block is the key padded
  // with zeros.
  std::string block = key.size() > SHA256_BLOCK ? sha256_raw({key}) : std::string(key);
  block.resize(SHA256_BLOCK, '\0');
  std::string inner_pad(block), outer_pad(block);
  for (std::size_t i = 0; i < SHA256_BLOCK; ++i) {
    inner_pad[i] = static_cast<char>(inner_pad[i] ^ 0x36);
    outer_pad[i] = static_cast<char>(outer_pad[i] ^ 0x5c);
  }
  std::string inner = sha256_raw({inner_pad, message});
  return hex_lower(sha256_raw({outer_pad, inner}));
}

}  // namespace halvane
