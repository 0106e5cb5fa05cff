// The publisher's side of update manifests: RSA keys in PEM form, the public
// key file the program ships, and RS256 signatures over the same canonical
// payload bytes the program verifies. Used by the release tool and the tests;
// the backend itself never signs.
#pragma once

#include <string>

#include "core/json.h"

namespace halvane {

// A new RSA private key (PKCS#8 PEM).
std::string generate_rsa_private_key_pem(int bits = 3072);

// The public key file ({"key_id", "n", "e"}) of a PEM private or public key.
Json update_public_key_json(const std::string& pem, const std::string& key_id);

// {"payload": payload, "signature": {"alg": "RS256", "key_id", "value"}}.
// Throws std::runtime_error when the key cannot be read or used.
Json sign_update_manifest(const Json& payload, const std::string& private_key_pem, const std::string& key_id);

}  // namespace halvane
