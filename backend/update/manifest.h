// The update manifest as the program uses it: fetching and verifying it
// (signature, then the checks of its payload), the choice of the artifact for
// this machine, and the update status the web interface shows
// (GET /api/update). Every failure is an AppError with the message the
// interface shows, status 502 unless stated. Keeps no state: every call
// fetches the manifest anew.
//
// It includes the parts a manifest is read with, so one include gives the
// whole of it: versions (update_version.h), platforms and file names
// (update_platform.h), base64url (core/base64.h), member values
// (manifest_values.h), the signature (manifest_signature.h) and the payload
// checks (manifest_validation.h).
#pragma once

#include <string>

#include "core/base64.h"
#include "core/json.h"
#include "update/manifest_signature.h"
#include "update/manifest_validation.h"
#include "update/manifest_values.h"
#include "update/update_platform.h"
#include "update/update_version.h"

namespace halvane {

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

// The answer of GET /api/update; never raises an AppError.
Json update_status();

}  // namespace halvane
