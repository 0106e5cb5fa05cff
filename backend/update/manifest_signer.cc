/*
 * Makes RSA keys, exports their public half as the JSON key file, and signs payloads. read_pem
 * turns PEM text into an owned key for both the export and the signing. What is written here has
 * to suit verify_rs256_signature: the same key_id in key file and manifest, unpadded numbers in
 * base64url, and a signature over canonical_update_payload_bytes. OpenSSL failures become
 * std::runtime_error.
 */
#include "update/manifest_signer.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

#include "update/canonical_json.h"
#include "core/base64.h"

namespace halvane {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Takes the oldest queued error, usually the root cause, then empties the queue so that the next
// failure doesn't report this one.
std::runtime_error openssl_error(const std::string& what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return std::runtime_error(what + (code ? std::string(": ") + buf : std::string()));
}

PkeyPtr read_pem(const std::string& pem, bool want_private) {
  // The BIO reads straight from pem's memory without copying it, so pem must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) throw openssl_error("cannot read the key");
  EVP_PKEY* key = want_private ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  // A public key is tried first, then a private one, which contains the public numbers too. The
  // first attempt consumes the BIO, so it is rewound before the second.
  if (!key && !want_private) {
    key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    if (!key) {
      ERR_clear_error();
      (void)BIO_reset(bio);
      key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    }
  }
  BIO_free(bio);
  if (!key) throw openssl_error("not an RSA key in PEM form");
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    // No PkeyPtr owns the key yet, so it is freed by hand before the throw.
    EVP_PKEY_free(key);
    throw std::runtime_error("the key is not an RSA key");
  }
  return PkeyPtr(key);
}

std::string bn_param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw openssl_error("cannot read the key");
  // BN_num_bytes leaves out leading zeros, so the exponent 65537 is the three bytes 01 00 01,
  // "AQAB" in base64url.
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

}  // namespace

std::string generate_rsa_private_key_pem(int bits) {
  PkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) throw openssl_error("cannot generate an RSA key");
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio || PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(bio);
    throw openssl_error("cannot write the key");
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the text is copied before the BIO is freed.
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

Json update_public_key_json(const std::string& pem, const std::string& key_id) {
  PkeyPtr key = read_pem(pem, false);
  Json out = Json::object();
  out["key_id"] = key_id;
  out["n"] = b64url_encode(bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N));
  out["e"] = b64url_encode(bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E));
  return out;
}

Json sign_update_manifest(const Json& payload, const std::string& private_key_pem, const std::string& key_id) {
  PkeyPtr key = read_pem(private_key_pem, true);
  // The canonical form is signed but the payload is stored as given; the verifier derives the same
  // bytes again with the same function. An empty key_id would be signed here and refused there.
  std::string data = canonical_update_payload_bytes(payload);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  std::size_t size = 0;
  std::string signature;
  bool ok = md && EVP_DigestSignInit_ex(md, &pctx, "SHA256", nullptr, nullptr, key.get(), nullptr) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestSign(md, nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    // The first call gave only the largest possible size, 384 for a 3072-bit key. The second
    // writes the signature and sets size to the length used, to which the string is then cut.
    signature.resize(size);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(signature.data()), &size,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    signature.resize(size);
  }
  EVP_MD_CTX_free(md);
  if (!ok) throw openssl_error("cannot sign the payload");
  Json out = Json::object();
  out["payload"] = payload;
  out["signature"] = Json::object({{"alg", "RS256"}, {"key_id", key_id}, {"value", b64url_encode(signature)}});
  return out;
}

}  // namespace halvane
