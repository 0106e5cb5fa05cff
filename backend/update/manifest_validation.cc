/*
 * Decides whether a payload may be used, before an artifact is chosen from it.
 * validate_update_payload requires a version, then runs validate_update_artifact on each entry of
 * "platforms" and on the top-level installer if there is one; at least one of the two forms must
 * be present. Sizes go through artifact_size, which brings the JSON forms of a number to one
 * 64-bit value for the range check. The first failed check throws, so one bad artifact refuses the
 * whole payload.
 */
#include "update/manifest_validation.h"

#include <cmath>
#include <limits>

#include "common/hex.h"
#include "core/app_error.h"
#include "core/settings.h"
#include "core/text.h"
#include "update/canonical_json.h"
#include "update/manifest_values.h"
#include "update/update_platform.h"

namespace halvane {

namespace {

AppError bad(const std::string& message) { return AppError(message, 502); }

// Scheme "http" or "https" and a non-empty network location, the way a URL
// parser splits "scheme://netloc/path?query#fragment".
bool is_download_url(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return false;
  std::string scheme = ascii_lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = std::string_view(url).substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  return !rest.substr(0, rest.find_first_of("/?#")).empty();
}

std::int64_t saturate(bool negative) {
  return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// A decimal whole number with an optional sign; saturates beyond 64 bits.
std::optional<std::int64_t> parse_whole(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // After an overflow the loop still looks at the remaining characters, so a long number with a
    // letter in it is nullopt and not a saturated value.
    if (overflow) continue;
    // Tested before multiplying, because signed overflow is undefined. The bound is the largest
    // value for which value * 10 + digit still fits.
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
      overflow = true;
      continue;
    }
    value = value * 10 + (c - '0');
  }
  if (overflow) return saturate(negative);
  return negative ? -value : value;
}

}  // namespace

std::optional<std::int64_t> artifact_size(const Json& artifact) {
  const Json* v = manifest_member(artifact, "size_bytes");
  if (!v || v->is_null()) return 0;
  if (v->is_number_integer()) {
    // From 2^63 up, an unsigned value would turn negative in the conversion below.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
      return saturate(false);
    return v->get<std::int64_t>();
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    // The fraction is dropped, so 1024.7 counts as 1024.
    d = std::trunc(d);
    // 9.2e18 lies just under 2^63 (about 9.223e18); casting a double outside the 64-bit range
    // would be undefined.
    if (d >= 9.2e18 || d <= -9.2e18) return saturate(d < 0);
    return static_cast<std::int64_t>(d);
  }
  if (is_big_integer(*v)) return saturate(big_integer_digits(*v).rfind('-', 0) == 0);
  if (v->is_string()) return parse_whole(trim(v->get_ref<const std::string&>()));
  return std::nullopt;
}

// platform serves only the messages. The artifact is returned as given: blanks trimmed for the
// checks are still in its values, so a reader of them has to trim again.
Json validate_update_artifact(const Json& artifact, const std::string& platform) {
  if (!is_hex(trim(manifest_member_text(artifact, "sha256")), 64, 64, HexLetters::any_case))
    throw bad("Update manifest contains an invalid SHA-256 hash for " + platform);
  // An installer_url that is empty or null falls back to url.
  std::string url = manifest_member_truthy(artifact, "installer_url") ? manifest_member_text(artifact, "installer_url")
                                                             : manifest_member_text(artifact, "url");
  if (!is_download_url(trim(url))) throw bad("Update manifest contains an invalid installer URL for " + platform);
  std::string name = trim(manifest_member_text(artifact, "filename"));
  if (!name.empty() && !is_safe_update_filename(name))
    throw bad("Update manifest contains an unsafe filename for " + platform);
  auto size = artifact_size(artifact);
  if (!size) throw bad("Update manifest contains an invalid installer size for " + platform);
  // A missing size_bytes arrives here as 0 and is refused by the lower bound.
  if (*size < 1 || *size > settings().max_update_download_bytes)
    throw bad("Update manifest contains an unsupported installer size for " + platform);
  return artifact;
}

Json validate_update_payload(const Json& payload) {
  // Also stops a payload that isn't an object, since its version reads as "". The value() calls
  // below need an object and would throw a JSON error otherwise.
  if (trim(manifest_member_text(payload, "version")).empty()) throw bad("Update manifest does not contain a version");
  const Json* platforms = manifest_member(payload, "platforms");
  // A "platforms" of another type counts as absent, so the payload then needs a top-level
  // installer.
  bool has_platforms = platforms && platforms->is_object();
  if (has_platforms) {
    if (platforms->empty()) throw bad("Update manifest contains no platform artifacts");
    for (auto it = platforms->begin(); it != platforms->end(); ++it) {
      if (!it.value().is_object()) throw bad("Update manifest contains an invalid artifact for " + it.key());
      validate_update_artifact(it.value(), it.key());
    }
  }
  bool top_level = false;
  // One of these members is enough to demand a complete top-level artifact: a payload with only
  // "url" fails on its missing digest. A filename alone doesn't count.
  for (const char* key : {"installer_url", "url", "sha256", "size_bytes"})
    if (manifest_member_truthy(payload, key)) top_level = true;
  if (top_level) {
    Json artifact = Json::object();
    artifact["installer_url"] =
        manifest_member_truthy(payload, "installer_url") ? payload.at("installer_url") : payload.value("url", Json());
    artifact["size_bytes"] = payload.value("size_bytes", Json());
    artifact["sha256"] = payload.value("sha256", Json());
    artifact["filename"] = payload.value("filename", Json());
    validate_update_artifact(artifact, "windows-x64");
  } else if (!has_platforms) {
    throw bad("Update manifest does not contain a downloadable artifact");
  }
  return payload;
}

}  // namespace halvane
