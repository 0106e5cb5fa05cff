/*
 * Checks that an update manifest's payload was signed with the private half of the key in the
 * public key file. verify_rs256_signature reads that file, matches the algorithm and key
 * identifier, decodes the key's two numbers and the signature, and compares lengths; only then
 * does it build an OpenSSL key and check the payload's canonical bytes. OpenSSL is reached through
 * the function table of crypto_api(). A refusal is thrown, so a returned key identifier means the
 * signature matched.
 */
#include "update/manifest_signature.h"

#include <memory>
#include <stdexcept>
#include <system_error>

#include "core/app_error.h"
#include "core/base64.h"
#include "core/crypto_library.h"
#include "core/fs_util.h"
#include "core/settings.h"
#include "core/text.h"
#include "update/canonical_json.h"
#include "update/manifest_values.h"

namespace halvane {

namespace {

AppError bad(const std::string& message, int status = 502) { return AppError(message, status); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { crypto_api().pkey_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { crypto_api().bn_free(p); }
};

using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Reads the bytes as one big-endian number: 01 00 01 gives 65537.
BnPtr to_bn(const std::string& bytes) {
  return BnPtr(crypto_api().bn_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                         nullptr));
}

// An RSA public key from its modulus and exponent; null when OpenSSL refuses them.
std::unique_ptr<EVP_PKEY, PkeyFree> rsa_public_key(const BIGNUM* n, const BIGNUM* e) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  const CryptoApi& api = crypto_api();
  OSSL_PARAM_BLD* bld = api.param_bld_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  // Each step runs only if the one before it succeeded; what was made by then is freed below,
  // where OpenSSL accepts null. The builder holds mere pointers to n and e until
  // param_bld_to_param, so both must live that long.
  if (bld && api.param_bld_push_bn(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      api.param_bld_push_bn(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 && (params = api.param_bld_to_param(bld)) &&
      (ctx = api.pkey_ctx_new_from_name(nullptr, "RSA", nullptr)) && api.pkey_fromdata_init(ctx) == 1) {
    EVP_PKEY* raw = nullptr;
    if (api.pkey_fromdata(ctx, &raw, EVP_PKEY_PUBLIC_KEY, params) == 1) key.reset(raw);
  }
  api.pkey_ctx_free(ctx);
  api.param_free(params);
  api.param_bld_free(bld);
  return key;
}

bool rs256_valid(EVP_PKEY* key, const std::string& signature, const std::string& data) {
  const CryptoApi& api = crypto_api();
  EVP_MD_CTX* md = api.md_ctx_new();
  bool ok = false;
  EVP_PKEY_CTX* pctx = nullptr;
  // RS256 means PKCS#1 v1.5 padding, so it is set explicitly. pctx belongs to md and is freed with
  // it.
  if (md && api.digest_verify_init(md, &pctx, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
      api.pkey_ctx_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1) {
    // Only 1 is a match: OpenSSL answers 0 for a mismatch and can answer a negative number for an
    // error.
    ok = api.digest_verify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  }
  api.md_ctx_free(md);
  // A failed check leaves entries in the thread's error queue, which a later OpenSSL call could
  // take for its own.
  api.err_clear_error();
  return ok;
}

}  // namespace

Json read_update_public_key() {
  const fs::path& file = settings().update_public_key_file;
  std::string data;
  try {
    data = read_file(file);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) throw bad("Update public key is missing", 500);
    throw bad("Update public key is unreadable", 500);
  }
  std::string_view view(data);
  if (view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
  if (!utf8_valid(view)) throw bad("Update public key is unreadable", 500);
  Json key;
  try {
    key = parse_manifest_json(view);
  } catch (const JsonSyntaxError&) {
    throw bad("Update public key is unreadable", 500);
  }
  if (!key.is_object()) throw bad("Update public key must be a JSON object", 500);
  return key;
}

std::string verify_rs256_signature(const Json& payload, const Json& signature) {
  Json key = read_update_public_key();
  if (manifest_member_text(signature, "alg") != "RS256") throw bad("Update manifest uses an unsupported signature algorithm");
  std::string key_id = manifest_member_text(signature, "key_id");
  // Without the test for empty, a manifest and a key file that both lack key_id would match as ""
  // and "".
  if (key_id.empty() || key_id != manifest_member_text(key, "key_id")) throw bad("Update manifest was signed by an unknown key");
  std::string n_bytes, e_bytes, sig;
  try {
    // A missing member would otherwise read as "" and reach the decoder like a real value.
    if (!manifest_member(key, "n") || !manifest_member(key, "e") || !manifest_member(signature, "value"))
      throw std::invalid_argument("missing member");
    n_bytes = b64url_decode(manifest_member_text(key, "n"));
    e_bytes = b64url_decode(manifest_member_text(key, "e"));
    sig = b64url_decode(manifest_member_text(signature, "value"));
  } catch (const std::invalid_argument&) {
    throw bad("Update signature is malformed");
  }
  BnPtr n = to_bn(n_bytes), e = to_bn(e_bytes);
  if (!n || !e) throw std::runtime_error("out of memory");
  // The modulus length in whole bytes, rounded up: 3072 bits give (3072 + 7) / 8 = 384. An RSA
  // signature has exactly this length. For a zero modulus k is 0, which is why an empty signature
  // is refused separately.
  auto k = static_cast<std::size_t>((crypto_api().bn_num_bits(n.get()) + 7) / 8);
  if (sig.empty() || sig.size() != k) throw bad("Update signature size does not match the public key");
  auto pkey = rsa_public_key(n.get(), e.get());
  crypto_api().err_clear_error();
  if (!pkey || !rs256_valid(pkey.get(), sig, canonical_update_payload_bytes(payload)))
    throw bad("Update manifest signature is invalid");
  return key_id;
}

}  // namespace halvane
