/*
 * Fetches the update manifest, checks its signature and picks the artifact for a platform. Data
 * flows one way: the response body is parsed, its signed payload is verified and returned with two
 * members about the signature, and the selection works on that payload. The installer uses the
 * same steps and lets their errors pass, while update_status turns an AppError from them into an
 * answer with "ok" false.
 */
#include "update/manifest.h"

#include "core/app_error.h"
#include "core/app_version.h"
#include "core/http_client.h"
#include "core/settings.h"
#include "core/text.h"
#include "update/canonical_json.h"

namespace halvane {

namespace {

constexpr double MANIFEST_TIMEOUT_SECONDS = 12;

// The default status 502 puts the blame on the manifest server; a missing URL setting passes 404
// instead.
AppError bad(const std::string& message, int status = 502) { return AppError(message, status); }

}  // namespace

Json verify_update_manifest(const Json& manifest) {
  const Json* payload = manifest_member(manifest, "payload");
  const Json* signature = manifest_member(manifest, "signature");
  if (!payload || !payload->is_object() || !signature || !signature->is_object())
    throw bad("Update manifest is not signed");
  validate_update_payload(*payload);
  std::string key_id = verify_rs256_signature(*payload, *signature);
  // The two members go into a copy after the check, because the signature covers the payload
  // without them. Assigning them also overwrites members of the same names that the payload itself
  // carried.
  Json verified = *payload;
  verified["signature_verified"] = true;
  verified["signature_key_id"] = key_id;
  return verified;
}

Json fetch_update_manifest() {
  const std::string& url = settings().update_manifest_url;
  if (url.empty()) throw bad("Update manifest URL is not configured", 404);
  HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}};
  request.timeout_seconds = MANIFEST_TIMEOUT_SECONDS;
  request.follow_redirects = true;
  HttpResponse response;
  try {
    response = http_send(request);
  } catch (const HttpConnectError& e) {
    throw bad(std::string("Update manifest is not reachable: ") + e.what());
  }
  // The body is repaired to valid UTF-8 because this message can end up in the JSON answer of
  // update_status, and the JSON library refuses to serialize invalid UTF-8.
  if (response.status < 200 || response.status >= 300)
    throw bad("Update manifest HTTP " + std::to_string(response.status) + ": " + utf8_repair(response.body));
  std::string_view body(response.body);
  // Drops a UTF-8 byte order mark; only the view moves, the response stays as received.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  Json document;
  try {
    // This parser keeps oversized whole numbers digit for digit. As doubles they would be written
    // differently in the canonical form, and the signature would no longer match.
    document = parse_manifest_json(utf8_repair(body));
  } catch (const JsonSyntaxError&) {
    throw bad("Update manifest returned invalid JSON");
  }
  if (!document.is_object()) throw bad("Update manifest must be a JSON object");
  return verify_update_manifest(document);
}

// A version that is empty after trimming counts as "0.0.0", so comparisons and file names have
// something to work with.
std::string manifest_version(const Json& manifest) {
  std::string version = trim(manifest_member_text(manifest, "version"));
  return version.empty() ? "0.0.0" : version;
}

Json select_update_artifact(const Json& manifest) { return select_update_artifact(manifest, current_update_platform()); }

Json select_update_artifact(const Json& manifest, const std::string& running_platform) {
  std::string version = manifest_version(manifest);
  const Json* platforms = manifest_member(manifest, "platforms");
  if (platforms && platforms->is_object()) {
    // The first fallback whose entry is an object decides. If its validation throws, the error
    // goes to the caller and later fallbacks are not tried.
    for (const auto& id : update_platform_fallbacks(running_platform)) {
      const Json* entry = manifest_member(*platforms, id.c_str());
      if (!entry || !entry->is_object()) continue;
      Json artifact = *entry;
      artifact["platform"] = id;
      // Presence alone counts, even with an empty or null value: a name given by the manifest is
      // validated as it stands and not replaced.
      if (artifact.contains("filename")) return validate_update_artifact(artifact, id);
      // Validation sees the default name; the versioned one replaces it afterwards. The installer
      // checks the final name again before making a path of it.
      artifact["filename"] = default_update_filename(version, id);
      validate_update_artifact(artifact, id);
      artifact["filename"] = versioned_update_filename(version, id);
      return artifact;
    }
  }
  // With no usable platform entry, the manifest's top-level members are read as one Windows
  // installer, whatever running_platform is.
  Json artifact = Json::object();
  artifact["platform"] = "windows-x64";
  artifact["filename"] = "HalvaneInstall_" + version + ".exe";
  // The first truthy URL wins, and it is stored as "installer_url" whichever member it came from.
  if (manifest_member_truthy(manifest, "versioned_installer_url"))
    artifact["installer_url"] = manifest.at("versioned_installer_url");
  else if (manifest_member_truthy(manifest, "installer_url"))
    artifact["installer_url"] = manifest.at("installer_url");
  else
    artifact["installer_url"] = manifest.value("url", Json());
  // A missing size or hash becomes null, so it reaches the validation as a member instead of being
  // absent.
  artifact["size_bytes"] = manifest.value("size_bytes", Json());
  artifact["sha256"] = manifest.value("sha256", Json());
  artifact["kind"] = "installer";
  validate_update_artifact(artifact, "windows-x64");
  artifact["filename"] = versioned_update_filename(version, "windows-x64");
  return artifact;
}

Json update_status() {
  const Settings& s = settings();
  // `latest` is null when no manifest could be obtained; the answer then has no "latest_version".
  auto failure = [&](const std::string& error, const std::string* latest) {
    Json out = Json::object();
    out["ok"] = false;
    out["current_version"] = app_version();
    if (latest) out["latest_version"] = *latest;
    out["manifest_url"] = s.update_manifest_url;
    out["update_available"] = false;
    out["error"] = error;
    return out;
  };
  Json manifest;
  try {
    manifest = fetch_update_manifest();
  } catch (const AppError& e) {
    return failure(e.what(), nullptr);
  }
  std::string latest = manifest_version(manifest);
  bool available = version_is_newer(latest, app_version());
  Json artifact;
  try {
    // Selected even when nothing newer exists, so an unusable artifact gives a failure answer on
    // an up-to-date copy too, this time with the latest version known.
    artifact = select_update_artifact(manifest);
  } catch (const AppError& e) {
    return failure(e.what(), &latest);
  }
  bool has_url = manifest_member_truthy(artifact, "installer_url") || manifest_member_truthy(artifact, "url");
  // Clients get this backend's own download path, not the manifest's URL, and an empty string when
  // there is nothing to fetch.
  std::string download = available && has_url ? "/api/update/download" : "";
  Json out = Json::object();
  out["ok"] = true;
  out["current_version"] = app_version();
  out["latest_version"] = latest;
  out["platform"] = manifest_member_truthy(artifact, "platform") ? manifest_member_text(artifact, "platform") : current_update_platform();
  out["manifest_url"] = s.update_manifest_url;
  out["update_available"] = available;
  out["installer_url"] = download;
  out["download_url"] = download;
  out["filename"] = manifest_member_truthy(artifact, "filename") ? plain_json(artifact.at("filename")) : Json("");
  // Without plain_json a big integer would be serialized as an object of raw bytes, since it is
  // stored as a binary value.
  out["size_bytes"] = plain_json(artifact.value("size_bytes", Json()));
  out["sha256"] = plain_json(artifact.value("sha256", Json()));
  // The members from here on are present in each successful answer: a missing date becomes null,
  // missing notes an empty string, and changes that are not an array an empty array.
  out["published_at"] = manifest.contains("published_at") ? plain_json(manifest.at("published_at")) : Json(nullptr);
  out["notes"] = manifest_member_truthy(manifest, "notes") ? plain_json(manifest.at("notes")) : Json("");
  out["changes"] = manifest_member(manifest, "changes") && manifest.at("changes").is_array() ? plain_json(manifest.at("changes"))
                                                                                   : Json::array();
  out["signature"] = Json::object(
      {{"verified", json_truthy(manifest.value("signature_verified", Json(false)))},
       {"key_id", manifest_member_truthy(manifest, "signature_key_id") ? manifest_member_text(manifest, "signature_key_id") : ""}});
  return out;
}

}  // namespace halvane
