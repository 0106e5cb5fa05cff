// The signature of an update manifest: the public key file the program
// trusts (UPDATE_PUBLIC_KEY_FILE) and the RS256 check of the payload's
// canonical bytes (OpenSSL). Failures are AppErrors with the message the
// interface shows, status 502 unless stated. Keeps no state: the key file is
// read at every check.
#pragma once

#include <string>

#include "core/json.h"

namespace halvane {

// The public key file UPDATE_PUBLIC_KEY_FILE: key_id, n, e (base64url).
// Missing, unreadable or not an object: AppError 500.
Json read_update_public_key();
// Checks an RS256 signature of the payload's canonical bytes against the
// public key file; returns the key identifier.
std::string verify_rs256_signature(const Json& payload, const Json& signature);

}  // namespace halvane
