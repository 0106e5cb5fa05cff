// The checks a signed manifest payload must pass before anything of it is
// used: each artifact's digest, download URL, file name and size, and the
// payload's version and artifacts. Failures are AppErrors with the message
// the interface shows, status 502. Keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace halvane {

// The artifact's size_bytes as a whole number: absent or null counts as 0;
// nullopt when it is not a whole number. Values beyond 64 bits saturate.
std::optional<std::int64_t> artifact_size(const Json& artifact);

// Each returns its argument when it passes.
Json validate_update_artifact(const Json& artifact, const std::string& platform);
Json validate_update_payload(const Json& payload);

}  // namespace halvane
