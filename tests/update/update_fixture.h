// Shared pieces of the update tests: one RSA key per test program, signed
// manifests, public key files and SHA-256 digests.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "core/json.h"
#include "support/temp_dir.h"
#include "update/canonical_json.h"
#include "update/manifest_signer.h"

namespace halvane::test {

inline const std::string& test_private_key() {
  static const std::string pem = generate_rsa_private_key_pem(2048);
  return pem;
}

inline const std::string& other_private_key() {
  static const std::string pem = generate_rsa_private_key_pem(2048);
  return pem;
}

inline constexpr const char* TEST_KEY_ID = "test-key-1";

inline Json test_public_key() { return update_public_key_json(test_private_key(), TEST_KEY_ID); }

inline void write_public_key(const std::filesystem::path& file) { write_text(file, json_pretty(test_public_key())); }

inline Json signed_manifest(const Json& payload, const std::string& key_id = TEST_KEY_ID) {
  return sign_update_manifest(payload, test_private_key(), key_id);
}

// Manifest text as a server sends it (big whole numbers kept).
inline std::string manifest_body(const Json& manifest) { return canonical_update_payload_bytes(manifest); }

inline std::string sha256_hex(const std::string& data) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), hash, &len, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += digits[hash[i] >> 4];
    out += digits[hash[i] & 15];
  }
  return out;
}

// A payload offering `data` for linux-x64 at `url`.
inline Json linux_payload(const std::string& version, const std::string& data, const std::string& url) {
  Json artifact = Json::object();
  artifact["url"] = url;
  artifact["size_bytes"] = data.size();
  artifact["sha256"] = sha256_hex(data);
  return Json::object({{"version", version}, {"platforms", Json::object({{"linux-x64", artifact}})}});
}

}  // namespace halvane::test
