#include "update/manifest.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <sys/utsname.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>

#include "common/hex.h"
#include "core/app_error.h"
#include "core/app_version.h"
#include "core/fs_util.h"
#include "core/http_client.h"
#include "core/settings.h"
#include "core/text.h"
#include "update/canonical_json.h"

namespace halvane {

namespace {

constexpr double MANIFEST_TIMEOUT_SECONDS = 12;

AppError bad(const std::string& message, int status = 502) { return AppError(message, status); }

std::string strip_zeros(std::string digits) {
  auto first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0" : digits.substr(first);
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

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

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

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
    if (overflow) continue;
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
      overflow = true;
      continue;
    }
    value = value * 10 + (c - '0');
  }
  if (overflow) return saturate(negative);
  return negative ? -value : value;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};

using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

BnPtr to_bn(const std::string& bytes) {
  return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                         nullptr));
}

// An RSA public key from its modulus and exponent; null when OpenSSL refuses them.
std::unique_ptr<EVP_PKEY, PkeyFree> rsa_public_key(const BIGNUM* n, const BIGNUM* e) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  if (bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 && (params = OSSL_PARAM_BLD_to_param(bld)) &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) && EVP_PKEY_fromdata_init(ctx) == 1) {
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(ctx, &raw, EVP_PKEY_PUBLIC_KEY, params) == 1) key.reset(raw);
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

bool rs256_valid(EVP_PKEY* key, const std::string& signature, const std::string& data) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = false;
  EVP_PKEY_CTX* pctx = nullptr;
  if (md && EVP_DigestVerifyInit_ex(md, &pctx, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1) {
    ok = EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  }
  EVP_MD_CTX_free(md);
  ERR_clear_error();
  return ok;
}

}  // namespace

VersionTuple version_tuple(std::string_view text) {
  VersionTuple out{"0", "0", "0"};
  std::size_t found = 0, i = 0;
  while (i < text.size() && found < 3) {
    if (text[i] >= '0' && text[i] <= '9') {
      std::size_t start = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      out[found++] = strip_zeros(std::string(text.substr(start, i - start)));
    } else {
      ++i;
    }
  }
  return out;
}

int compare_version_tuples(const VersionTuple& a, const VersionTuple& b) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
    if (int c = a[i].compare(b[i]); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

bool version_is_newer(std::string_view candidate, std::string_view current) {
  return compare_version_tuples(version_tuple(candidate), version_tuple(current)) > 0;
}

std::string update_platform_identifier(std::string_view system, std::string_view machine) {
  std::string m = ascii_lower(machine);
  bool arm = m == "arm64" || m == "aarch64" || m.rfind("arm", 0) == 0;
  std::string arch = arm ? "arm64" : "x64";
  if (system == "Windows") return "windows-" + arch;
  if (system == "Darwin") return "macos-" + arch;
  if (system == "Linux") return "linux-" + arch;
  return ascii_lower(system) + "-" + (m.empty() ? std::string("unknown") : m);
}

std::string current_update_platform() {
  struct utsname u {};
  if (::uname(&u) != 0) return update_platform_identifier("Linux", "");
  return update_platform_identifier(u.sysname, u.machine);
}

std::vector<std::string> update_platform_fallbacks(const std::string& platform) {
  std::vector<std::string> order{platform};
  auto add = [&](const std::string& id) {
    for (const auto& have : order)
      if (have == id) return;
    order.push_back(id);
  };
  if (platform == "windows-arm64") add("windows-x64");
  if (platform == "linux-arm64") add("linux-x64");
  if (platform == "macos-arm64") add("macos-x64");
  add("windows-x64");
  add("linux-x64");
  add("macos-x64");
  return order;
}

std::string default_update_filename(const std::string& version, const std::string& platform) {
  std::string arch = platform.ends_with("arm64") ? "arm64" : "x64";
  if (platform.rfind("windows", 0) == 0) return "HalvaneInstall_" + version + ".exe";
  if (platform.rfind("macos", 0) == 0) return "Halvane_macos_" + arch + "_" + version + ".tar.gz";
  if (platform.rfind("linux", 0) == 0) return "Halvane_linux_" + arch + "_" + version + ".tar.gz";
  return "Halvane_" + platform + "_" + version + ".tar.gz";
}

bool is_file_name_version(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  std::size_t i = 0;
  if (v[0] == 'v' || v[0] == 'V') ++i;
  auto digits = [&] {
    std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    return i > start;
  };
  if (!digits()) return false;
  while (i < v.size() && v[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  for (char mark : {'-', '+'}) {
    if (i == v.size() || v[i] != mark) continue;
    std::size_t start = ++i;
    while (i < v.size() && (ascii_alnum(v[i]) || v[i] == '.' || v[i] == '-')) ++i;
    if (i == start) return false;
  }
  return i == v.size();
}

bool is_safe_update_filename(std::string_view name) {
  // "." and ".." pass the character rule but name folders, not files.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char c : name)
    if (!ascii_alnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  return true;
}

std::string versioned_update_filename(const std::string& version, const std::string& platform) {
  if (!is_file_name_version(version)) throw bad("Update manifest contains an unsafe version");
  return default_update_filename(version, platform);
}

std::string b64url_decode(std::string_view text) {
  std::string t = trim(text);
  while (!t.empty() && t.back() == '=') t.pop_back();
  if (t.size() % 4 == 1) throw std::invalid_argument("base64url text has a bad length");
  std::string out;
  out.reserve(t.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : t) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else throw std::invalid_argument("not a base64url character");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string b64url_encode(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string manifest_text(const Json& value) {
  if (is_big_integer(value)) return big_integer_digits(value);
  return json_text(value);
}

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
  if (key_id.empty() || key_id != manifest_member_text(key, "key_id")) throw bad("Update manifest was signed by an unknown key");
  std::string n_bytes, e_bytes, sig;
  try {
    if (!member(key, "n") || !member(key, "e") || !member(signature, "value"))
      throw std::invalid_argument("missing member");
    n_bytes = b64url_decode(manifest_member_text(key, "n"));
    e_bytes = b64url_decode(manifest_member_text(key, "e"));
    sig = b64url_decode(manifest_member_text(signature, "value"));
  } catch (const std::invalid_argument&) {
    throw bad("Update signature is malformed");
  }
  BnPtr n = to_bn(n_bytes), e = to_bn(e_bytes);
  if (!n || !e) throw std::runtime_error("out of memory");
  auto k = static_cast<std::size_t>(BN_num_bytes(n.get()));
  if (sig.empty() || sig.size() != k) throw bad("Update signature size does not match the public key");
  auto pkey = rsa_public_key(n.get(), e.get());
  ERR_clear_error();
  if (!pkey || !rs256_valid(pkey.get(), sig, canonical_update_payload_bytes(payload)))
    throw bad("Update manifest signature is invalid");
  return key_id;
}

std::optional<std::int64_t> artifact_size(const Json& artifact) {
  const Json* v = member(artifact, "size_bytes");
  if (!v || v->is_null()) return 0;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
      return saturate(false);
    return v->get<std::int64_t>();
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    d = std::trunc(d);
    if (d >= 9.2e18 || d <= -9.2e18) return saturate(d < 0);
    return static_cast<std::int64_t>(d);
  }
  if (is_big_integer(*v)) return saturate(big_integer_digits(*v).rfind('-', 0) == 0);
  if (v->is_string()) return parse_whole(trim(v->get_ref<const std::string&>()));
  return std::nullopt;
}

Json validate_update_artifact(const Json& artifact, const std::string& platform) {
  if (!is_hex(trim(manifest_member_text(artifact, "sha256")), 64, 64, HexLetters::any_case))
    throw bad("Update manifest contains an invalid SHA-256 hash for " + platform);
  std::string url = manifest_member_truthy(artifact, "installer_url") ? manifest_member_text(artifact, "installer_url")
                                                             : manifest_member_text(artifact, "url");
  if (!is_download_url(trim(url))) throw bad("Update manifest contains an invalid installer URL for " + platform);
  std::string name = trim(manifest_member_text(artifact, "filename"));
  if (!name.empty() && !is_safe_update_filename(name))
    throw bad("Update manifest contains an unsafe filename for " + platform);
  auto size = artifact_size(artifact);
  if (!size) throw bad("Update manifest contains an invalid installer size for " + platform);
  if (*size < 1 || *size > settings().max_update_download_bytes)
    throw bad("Update manifest contains an unsupported installer size for " + platform);
  return artifact;
}

Json validate_update_payload(const Json& payload) {
  if (trim(manifest_member_text(payload, "version")).empty()) throw bad("Update manifest does not contain a version");
  const Json* platforms = member(payload, "platforms");
  bool has_platforms = platforms && platforms->is_object();
  if (has_platforms) {
    if (platforms->empty()) throw bad("Update manifest contains no platform artifacts");
    for (auto it = platforms->begin(); it != platforms->end(); ++it) {
      if (!it.value().is_object()) throw bad("Update manifest contains an invalid artifact for " + it.key());
      validate_update_artifact(it.value(), it.key());
    }
  }
  bool top_level = false;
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

Json verify_update_manifest(const Json& manifest) {
  const Json* payload = member(manifest, "payload");
  const Json* signature = member(manifest, "signature");
  if (!payload || !payload->is_object() || !signature || !signature->is_object())
    throw bad("Update manifest is not signed");
  validate_update_payload(*payload);
  std::string key_id = verify_rs256_signature(*payload, *signature);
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
  if (response.status < 200 || response.status >= 300)
    throw bad("Update manifest HTTP " + std::to_string(response.status) + ": " + utf8_repair(response.body));
  std::string_view body(response.body);
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  Json document;
  try {
    document = parse_manifest_json(utf8_repair(body));
  } catch (const JsonSyntaxError&) {
    throw bad("Update manifest returned invalid JSON");
  }
  if (!document.is_object()) throw bad("Update manifest must be a JSON object");
  return verify_update_manifest(document);
}

std::string manifest_version(const Json& manifest) {
  std::string version = trim(manifest_member_text(manifest, "version"));
  return version.empty() ? "0.0.0" : version;
}

Json select_update_artifact(const Json& manifest) { return select_update_artifact(manifest, current_update_platform()); }

Json select_update_artifact(const Json& manifest, const std::string& running_platform) {
  std::string version = manifest_version(manifest);
  const Json* platforms = member(manifest, "platforms");
  if (platforms && platforms->is_object()) {
    for (const auto& id : update_platform_fallbacks(running_platform)) {
      const Json* entry = member(*platforms, id.c_str());
      if (!entry || !entry->is_object()) continue;
      Json artifact = *entry;
      artifact["platform"] = id;
      if (artifact.contains("filename")) return validate_update_artifact(artifact, id);
      artifact["filename"] = default_update_filename(version, id);
      validate_update_artifact(artifact, id);
      artifact["filename"] = versioned_update_filename(version, id);
      return artifact;
    }
  }
  Json artifact = Json::object();
  artifact["platform"] = "windows-x64";
  artifact["filename"] = "HalvaneInstall_" + version + ".exe";
  if (manifest_member_truthy(manifest, "versioned_installer_url"))
    artifact["installer_url"] = manifest.at("versioned_installer_url");
  else if (manifest_member_truthy(manifest, "installer_url"))
    artifact["installer_url"] = manifest.at("installer_url");
  else
    artifact["installer_url"] = manifest.value("url", Json());
  artifact["size_bytes"] = manifest.value("size_bytes", Json());
  artifact["sha256"] = manifest.value("sha256", Json());
  artifact["kind"] = "installer";
  validate_update_artifact(artifact, "windows-x64");
  artifact["filename"] = versioned_update_filename(version, "windows-x64");
  return artifact;
}

Json update_status() {
  const Settings& s = settings();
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
    artifact = select_update_artifact(manifest);
  } catch (const AppError& e) {
    return failure(e.what(), &latest);
  }
  bool has_url = manifest_member_truthy(artifact, "installer_url") || manifest_member_truthy(artifact, "url");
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
  out["size_bytes"] = plain_json(artifact.value("size_bytes", Json()));
  out["sha256"] = plain_json(artifact.value("sha256", Json()));
  out["published_at"] = manifest.contains("published_at") ? plain_json(manifest.at("published_at")) : Json(nullptr);
  out["notes"] = manifest_member_truthy(manifest, "notes") ? plain_json(manifest.at("notes")) : Json("");
  out["changes"] = member(manifest, "changes") && manifest.at("changes").is_array() ? plain_json(manifest.at("changes"))
                                                                                   : Json::array();
  out["signature"] = Json::object(
      {{"verified", json_truthy(manifest.value("signature_verified", Json(false)))},
       {"key_id", manifest_member_truthy(manifest, "signature_key_id") ? manifest_member_text(manifest, "signature_key_id") : ""}});
  return out;
}

std::string manifest_member_text(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v ? manifest_text(*v) : std::string();
}

bool manifest_member_truthy(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && json_truthy(*v);
}

}  // namespace halvane
