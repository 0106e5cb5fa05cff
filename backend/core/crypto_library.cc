/*
 * Keeps one process-wide table of libcrypto functions, filled by name when crypto_api is first
 * called and handed out by reference afterwards. Callers go through that table for every OpenSSL
 * call, so the library's name can still be changed at run time. The constant-time comparison
 * stands apart and needs no library.
 */
#include "core/crypto_library.h"

#include "core/lazy_library.h"

namespace halvane {

namespace {

LazyLibrary<CryptoApi>& crypto_library() {
  // Never destroyed: threads still running at exit may use the table.
  static auto* library = new LazyLibrary<CryptoApi>(DEFAULT_CRYPTO_LIBRARY);
  return *library;
}

// Each name must match the field it fills, since the field's type comes from the same function in
// the OpenSSL headers. A function added to CryptoApi needs its line here too, or its pointer is
// never looked up.
void fill(void* library, CryptoApi& api) {
  resolve_function(library, "EVP_MD_CTX_new", api.md_ctx_new);
  resolve_function(library, "EVP_MD_CTX_free", api.md_ctx_free);
  resolve_function(library, "EVP_sha256", api.sha256);
  resolve_function(library, "EVP_DigestInit_ex", api.digest_init);
  resolve_function(library, "EVP_DigestUpdate", api.digest_update);
  resolve_function(library, "EVP_DigestFinal_ex", api.digest_final);
  resolve_function(library, "HMAC", api.hmac);
  resolve_function(library, "EVP_DigestVerifyInit_ex", api.digest_verify_init);
  resolve_function(library, "EVP_DigestVerify", api.digest_verify);
  resolve_function(library, "EVP_PKEY_free", api.pkey_free);
  resolve_function(library, "EVP_PKEY_CTX_new_from_name", api.pkey_ctx_new_from_name);
  resolve_function(library, "EVP_PKEY_CTX_free", api.pkey_ctx_free);
  resolve_function(library, "EVP_PKEY_CTX_set_rsa_padding", api.pkey_ctx_set_rsa_padding);
  resolve_function(library, "EVP_PKEY_fromdata_init", api.pkey_fromdata_init);
  resolve_function(library, "EVP_PKEY_fromdata", api.pkey_fromdata);
  resolve_function(library, "BN_bin2bn", api.bn_bin2bn);
  resolve_function(library, "BN_num_bits", api.bn_num_bits);
  resolve_function(library, "BN_free", api.bn_free);
  resolve_function(library, "OSSL_PARAM_BLD_new", api.param_bld_new);
  resolve_function(library, "OSSL_PARAM_BLD_push_BN", api.param_bld_push_bn);
  resolve_function(library, "OSSL_PARAM_BLD_to_param", api.param_bld_to_param);
  resolve_function(library, "OSSL_PARAM_BLD_free", api.param_bld_free);
  resolve_function(library, "OSSL_PARAM_free", api.param_free);
  resolve_function(library, "ERR_clear_error", api.err_clear_error);
}

}  // namespace

const CryptoApi& crypto_api() {
  // The second callback only words the failure as a CryptoUnavailable, so callers can tell a
  // missing library from a failed digest.
  return crypto_library().get(fill, [](const std::string& name, const std::string& failure) {
    return CryptoUnavailable("Cryptography library " + name + " could not be loaded: " + failure);
  });
}

void set_crypto_library(const std::string& name) { crypto_library().set_name(name); }

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  // Lengths are compared openly; only the contents are kept out of the timing.
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from ending the loop early once a difference is known. Differences
  // pile up by OR: 0x41 against 0x43 leaves 0x02, which no later byte can clear.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return diff == 0;
}

}  // namespace halvane
