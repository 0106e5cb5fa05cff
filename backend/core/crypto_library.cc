#include "core/crypto_library.h"

#include <dlfcn.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace halvane {

namespace {

std::mutex crypto_load_mutex;
std::string crypto_library_name = DEFAULT_CRYPTO_LIBRARY;  // guarded by crypto_load_mutex
std::atomic<const CryptoApi*> crypto_loaded{nullptr};
// Every table ever loaded stays, never freed: a caller may still hold one
// after set_crypto_library.
std::vector<std::unique_ptr<CryptoApi>>* const crypto_tables = new std::vector<std::unique_ptr<CryptoApi>>;

template <typename Fn>
void resolve(void* library, const char* name, Fn& out) {
  void* symbol = ::dlsym(library, name);
  if (!symbol) throw CryptoUnavailable(std::string("no function ") + name);
  out = reinterpret_cast<Fn>(symbol);
}

}  // namespace

const CryptoApi& crypto_api() {
  if (const CryptoApi* api = crypto_loaded.load(std::memory_order_acquire)) return *api;
  std::lock_guard<std::mutex> lock(crypto_load_mutex);
  if (const CryptoApi* api = crypto_loaded.load(std::memory_order_acquire)) return *api;
  std::string failure;
  void* library = ::dlopen(crypto_library_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* text = ::dlerror();
    failure = text ? text : "unknown failure";
  } else {
    try {
      auto api = std::make_unique<CryptoApi>();
      resolve(library, "EVP_MD_CTX_new", api->md_ctx_new);
      resolve(library, "EVP_MD_CTX_free", api->md_ctx_free);
      resolve(library, "EVP_sha256", api->sha256);
      resolve(library, "EVP_DigestInit_ex", api->digest_init);
      resolve(library, "EVP_DigestUpdate", api->digest_update);
      resolve(library, "EVP_DigestFinal_ex", api->digest_final);
      resolve(library, "EVP_DigestVerifyInit_ex", api->digest_verify_init);
      resolve(library, "EVP_DigestVerify", api->digest_verify);
      resolve(library, "EVP_PKEY_free", api->pkey_free);
      resolve(library, "EVP_PKEY_CTX_new_from_name", api->pkey_ctx_new_from_name);
      resolve(library, "EVP_PKEY_CTX_free", api->pkey_ctx_free);
      resolve(library, "EVP_PKEY_CTX_set_rsa_padding", api->pkey_ctx_set_rsa_padding);
      resolve(library, "EVP_PKEY_fromdata_init", api->pkey_fromdata_init);
      resolve(library, "EVP_PKEY_fromdata", api->pkey_fromdata);
      resolve(library, "BN_bin2bn", api->bn_bin2bn);
      resolve(library, "BN_num_bits", api->bn_num_bits);
      resolve(library, "BN_free", api->bn_free);
      resolve(library, "OSSL_PARAM_BLD_new", api->param_bld_new);
      resolve(library, "OSSL_PARAM_BLD_push_BN", api->param_bld_push_bn);
      resolve(library, "OSSL_PARAM_BLD_to_param", api->param_bld_to_param);
      resolve(library, "OSSL_PARAM_BLD_free", api->param_bld_free);
      resolve(library, "OSSL_PARAM_free", api->param_free);
      resolve(library, "ERR_clear_error", api->err_clear_error);
      // Kept for the life of the process, like the library itself.
      const CryptoApi* loaded = api.get();
      crypto_tables->push_back(std::move(api));
      crypto_loaded.store(loaded, std::memory_order_release);
      return *loaded;
    } catch (const CryptoUnavailable& e) {
      failure = e.what();
      ::dlclose(library);
    }
  }
  throw CryptoUnavailable("Cryptography library " + crypto_library_name + " could not be loaded: " + failure);
}

void set_crypto_library(const std::string& name) {
  std::lock_guard<std::mutex> lock(crypto_load_mutex);
  crypto_library_name = name;
  crypto_loaded.store(nullptr, std::memory_order_release);
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return diff == 0;
}

}  // namespace halvane
