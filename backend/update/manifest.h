// The update manifest: version comparison, the platform identifiers and their
// fallback order, the default file names, the public key file, the RS256
// signature check (OpenSSL), validation of the signed payload, the choice of
// the artifact for this machine, and the update status the web interface
// shows (GET /api/update). Every failure is an AppError with the message the
// interface shows, status 502 unless stated.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace halvane {

// The first three runs of decimal digits of a version text, missing ones 0,
// each without leading zeros ("v1.02.3-rc1" -> 1, 2, 3). Digit runs of any
// length compare exactly.
using VersionTuple = std::array<std::string, 3>;
VersionTuple version_tuple(std::string_view text);
// Negative, zero or positive as a is older than, equal to or newer than b.
int compare_version_tuples(const VersionTuple& a, const VersionTuple& b);
bool version_is_newer(std::string_view candidate, std::string_view current);

// "linux-x64", "macos-arm64", ... for a system name as uname reports it
// ("Linux", "Darwin", "Windows"; others kept as they are) and a machine name.
std::string update_platform_identifier(std::string_view system, std::string_view machine);
std::string current_update_platform();
std::vector<std::string> update_platform_fallbacks(const std::string& platform);
std::string default_update_filename(const std::string& version, const std::string& platform);

// A version plain enough to be part of a file name: digits separated by dots
// ("1", "1.2.3"), a "v" in front allowed, then optionally "-" and "+" parts
// of letters, digits, dots and hyphens ("1.2.3-rc.1+build-5"); 64 characters
// at most. The manifest's version is free text that only has to be signed.
bool is_file_name_version(std::string_view version);
// A file name of letters, digits, ".", "_", "+" and "-", not "." or "..",
// 255 bytes at most: a name within the update cache folder.
bool is_safe_update_filename(std::string_view name);
// default_update_filename for a version that passes is_file_name_version;
// otherwise AppError "Update manifest contains an unsafe version", 502.
std::string versioned_update_filename(const std::string& version, const std::string& platform);

// Base64url with or without its "=" padding, surrounding blanks ignored.
// Throws std::invalid_argument on any other character or a bad length.
std::string b64url_decode(std::string_view text);
std::string b64url_encode(std::string_view bytes);

// The text form of a manifest value (big whole numbers as their digits).
std::string manifest_text(const Json& value);
// manifest_text of a member ("" when missing or not an object), and the
// truth of a member (false when missing).
std::string manifest_member_text(const Json& object, const char* key);
bool manifest_member_truthy(const Json& object, const char* key);

// The public key file UPDATE_PUBLIC_KEY_FILE: key_id, n, e (base64url).
Json read_update_public_key();
// Checks an RS256 signature of the payload's canonical bytes against the
// public key file; returns the key identifier.
std::string verify_rs256_signature(const Json& payload, const Json& signature);

Json validate_update_artifact(const Json& artifact, const std::string& platform);
Json validate_update_payload(const Json& payload);
// A manifest document -> the verified manifest: the payload's members plus
// signature_verified and signature_key_id.
Json verify_update_manifest(const Json& manifest);
// GET UPDATE_MANIFEST_URL (12 seconds), parse and verify.
Json fetch_update_manifest();

// The verified manifest's version, "0.0.0" when empty.
std::string manifest_version(const Json& manifest);
// The artifact for this machine (its fallback order, else the top-level
// installer), with `platform` and `filename` filled in, validated.
Json select_update_artifact(const Json& manifest);
Json select_update_artifact(const Json& manifest, const std::string& running_platform);

// The artifact's size_bytes as a whole number: absent or null counts as 0;
// nullopt when it is not a whole number. Values beyond 64 bits saturate.
std::optional<std::int64_t> artifact_size(const Json& artifact);

// The answer of GET /api/update; never raises an AppError.
Json update_status();

}  // namespace halvane
