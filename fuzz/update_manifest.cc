// An update manifest as the program fetches it: text read with the manifest
// parser (big whole numbers kept), its payload put in canonical form and the
// document verified against a key made once per process.
// Asserts: canonical bytes read back to the same canonical bytes; nothing
// the fuzzer wrote verifies (it never saw the private key); a payload that
// validates, once signed with that key, verifies; failures are AppErrors 502.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "core/app_error.h"
#include "core/fs_util.h"
#include "fuzz_support.h"
#include "update/canonical_json.h"
#include "update/manifest.h"
#include "update/manifest_signer.h"

using namespace halvane;

namespace {
std::string private_key;
const char* const KEY_ID = "fuzz-key";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path key_file = fuzz::scratch_dir() / "update_public_key.json";
  fuzz::install_scratch_settings({{"MORVA_LITE_UPDATE_PUBLIC_KEY_FILE", key_file.string()}});
  private_key = generate_rsa_private_key_pem(2048);
  write_file(key_file, json_dumps(update_public_key_json(private_key, KEY_ID)));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Json document;
  try {
    document = parse_manifest_json(utf8_repair(text));
  } catch (const JsonSyntaxError&) {
    return 0;
  }

  if (document.is_object()) {
    try {
      verify_update_manifest(document);
      fuzz::check(false, "a document the fuzzer wrote verified", text);
    } catch (const AppError& e) {
      fuzz::check(e.status() == 502, "a refused manifest is a 502", e.what());
    }
  }

  const Json* payload = &document;
  if (document.is_object() && document.contains("payload")) payload = &document["payload"];
  if (!payload->is_object()) return 0;
  std::string bytes = canonical_update_payload_bytes(*payload);
  Json again;
  try {
    again = parse_manifest_json(bytes);
  } catch (const JsonSyntaxError& e) {
    fuzz::check(false, "canonical bytes are JSON", bytes);
  }
  fuzz::check(canonical_update_payload_bytes(again) == bytes, "canonical bytes are stable", bytes);

  try {
    validate_update_payload(*payload);
  } catch (const AppError& e) {
    fuzz::check(e.status() == 502, "a refused payload is a 502", e.what());
    return 0;
  }
  Json signed_manifest = sign_update_manifest(*payload, private_key, KEY_ID);
  Json verified;
  try {
    verified = verify_update_manifest(signed_manifest);
  } catch (const AppError& e) {
    fuzz::check(false, "a signed valid payload verifies", e.what());
  }
  fuzz::check(verified.value("signature_verified", false) && verified.value("signature_key_id", "") == KEY_ID,
              "verified with the process key", bytes);
  return 0;
}
