// libcrypto (OpenSSL), opened on first use instead of linked: a start of the
// backend then neither loads nor relocates it, and only a digest or an
// update's signature check pays for it. The headers still give the types,
// constants and signatures; each function is found by name once.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace halvane {

inline constexpr const char* DEFAULT_CRYPTO_LIBRARY = "libcrypto.so.3";

// The library could not be opened or lacks a function; the text names the
// library and the reason.
class CryptoUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The functions of libcrypto the backend calls.
struct CryptoApi {
  decltype(&::EVP_MD_CTX_new) md_ctx_new;
  decltype(&::EVP_MD_CTX_free) md_ctx_free;
  decltype(&::EVP_sha256) sha256;
  decltype(&::EVP_DigestInit_ex) digest_init;
  decltype(&::EVP_DigestUpdate) digest_update;
  decltype(&::EVP_DigestFinal_ex) digest_final;
  decltype(&::HMAC) hmac;
  decltype(&::EVP_DigestVerifyInit_ex) digest_verify_init;
  decltype(&::EVP_DigestVerify) digest_verify;
  decltype(&::EVP_PKEY_free) pkey_free;
  decltype(&::EVP_PKEY_CTX_new_from_name) pkey_ctx_new_from_name;
  decltype(&::EVP_PKEY_CTX_free) pkey_ctx_free;
  decltype(&::EVP_PKEY_CTX_set_rsa_padding) pkey_ctx_set_rsa_padding;
  decltype(&::EVP_PKEY_fromdata_init) pkey_fromdata_init;
  decltype(&::EVP_PKEY_fromdata) pkey_fromdata;
  decltype(&::BN_bin2bn) bn_bin2bn;
  decltype(&::BN_num_bits) bn_num_bits;
  decltype(&::BN_free) bn_free;
  decltype(&::OSSL_PARAM_BLD_new) param_bld_new;
  decltype(&::OSSL_PARAM_BLD_push_BN) param_bld_push_bn;
  decltype(&::OSSL_PARAM_BLD_to_param) param_bld_to_param;
  decltype(&::OSSL_PARAM_BLD_free) param_bld_free;
  decltype(&::OSSL_PARAM_free) param_free;
  decltype(&::ERR_clear_error) err_clear_error;
};

// The library's functions, opened once; throws CryptoUnavailable (tried again
// on the next call) when it cannot be opened.
const CryptoApi& crypto_api();

// Opens `name` instead from the next call on (tests: a library that is
// missing or lacks functions).
void set_crypto_library(const std::string& name);

// Equal byte strings, compared in time that does not depend on where they differ.
bool equal_in_constant_time(std::string_view a, std::string_view b);

}  // namespace halvane
