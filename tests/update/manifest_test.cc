// Versions, platforms, the public key, the signature check, payload
// validation, the artifact choice and the update status.
#include <gtest/gtest.h>

#include "core/app_version.h"
#include "support/http_client.h"
#include "support/scripted_server.h"
#include "support/settings_fixture.h"
#include "support/test_helpers.h"
#include "update/manifest.h"
#include "update_fixture.h"

namespace halvane {
namespace {

using test::ScriptedReply;
using test::ScriptedServer;
using test::SettingsFixture;
using test::status_of;
using test::write_text;

// 64 characters, the length of a SHA-256 value in hex, so that only the cases that alter it fail
// the hash check.
const std::string HASH(64, 'a');

TEST(Versions, CompareTheirFirstThreeNumbers) {
  // Missing numbers count as zero, leading zeros are dropped, and anything after the third number
  // is ignored. The parts stay text, so they have no size limit.
  EXPECT_EQ(version_tuple("1.2"), (VersionTuple{"1", "2", "0"}));
  EXPECT_EQ(version_tuple("v1.02.3-rc1"), (VersionTuple{"1", "2", "3"}));
  EXPECT_EQ(version_tuple("1.2.3.4"), (VersionTuple{"1", "2", "3"}));
  EXPECT_EQ(version_tuple("beta"), (VersionTuple{"0", "0", "0"}));
  // Compared as numbers: 10 is above 9, although "10" sorts before "9" as text.
  EXPECT_TRUE(version_is_newer("0.0.10", "0.0.9"));
  EXPECT_FALSE(version_is_newer("1.2", "1.2.0"));
  // The suffix plays no part, so a release candidate equals its release and is not offered as an
  // update.
  EXPECT_FALSE(version_is_newer("v1.2.3-rc2", "1.2.3"));
  // Both last numbers are too big for 64 bits. The first has 21 digits and the second 20, so the
  // first is larger although its text starts with a smaller digit.
  EXPECT_TRUE(version_is_newer("1.0.100000000000000000000", "1.0.99999999999999999999"));
  EXPECT_FALSE(version_is_newer("1.9.9", "2.0.0"));
}

TEST(Platforms, IdentifiersFallbacksAndFileNames) {
  EXPECT_EQ(update_platform_identifier("Linux", "x86_64"), "linux-x64");
  EXPECT_EQ(update_platform_identifier("Linux", "aarch64"), "linux-arm64");
  // 32-bit ARM gets the arm64 identifier too.
  EXPECT_EQ(update_platform_identifier("Linux", "armv7l"), "linux-arm64");
  EXPECT_EQ(update_platform_identifier("Darwin", "ARM64"), "macos-arm64");
  EXPECT_EQ(update_platform_identifier("Windows", "AMD64"), "windows-x64");
  // An unlisted system is not refused: its lower-case name is joined to the machine name, with
  // "unknown" for an empty machine.
  EXPECT_EQ(update_platform_identifier("FreeBSD", "amd64"), "freebsd-amd64");
  EXPECT_EQ(update_platform_identifier("FreeBSD", ""), "freebsd-unknown");

  using V = std::vector<std::string>;
  // The order starts with the platform itself, then the x64 build of the same system, then the x64
  // builds of the others. An x64 platform is not listed twice.
  EXPECT_EQ(update_platform_fallbacks("windows-arm64"), (V{"windows-arm64", "windows-x64", "linux-x64", "macos-x64"}));
  EXPECT_EQ(update_platform_fallbacks("windows-x64"), (V{"windows-x64", "linux-x64", "macos-x64"}));
  EXPECT_EQ(update_platform_fallbacks("linux-arm64"), (V{"linux-arm64", "linux-x64", "windows-x64", "macos-x64"}));
  EXPECT_EQ(update_platform_fallbacks("linux-x64"), (V{"linux-x64", "windows-x64", "macos-x64"}));
  EXPECT_EQ(update_platform_fallbacks("macos-arm64"), (V{"macos-arm64", "macos-x64", "windows-x64", "linux-x64"}));
  EXPECT_EQ(update_platform_fallbacks("macos-x64"), (V{"macos-x64", "windows-x64", "linux-x64"}));
  EXPECT_EQ(update_platform_fallbacks("freebsd-amd64"), (V{"freebsd-amd64", "windows-x64", "linux-x64", "macos-x64"}));

  // The Windows name leaves out the architecture, so windows-arm64 and windows-x64 share it.
  EXPECT_EQ(default_update_filename("1.2.0", "windows-arm64"), "HalvaneInstall_1.2.0.exe");
  EXPECT_EQ(default_update_filename("1.2.0", "macos-arm64"), "Halvane_macos_arm64_1.2.0.tar.gz");
  EXPECT_EQ(default_update_filename("1.2.0", "linux-x64"), "Halvane_linux_x64_1.2.0.tar.gz");
  // The name of an unlisted platform keeps its identifier unchanged, dash included; known ones get
  // an underscore.
  EXPECT_EQ(default_update_filename("1.2.0", "freebsd-amd64"), "Halvane_freebsd-amd64_1.2.0.tar.gz");
}

TEST(Base64Url, DecodesWithOrWithoutPaddingAndRefusesOtherText) {
  EXPECT_EQ(b64url_decode("aGk"), "hi");
  // Blanks around the text are dropped, but the blank inside "ab cd" further down is an error.
  EXPECT_EQ(b64url_decode(" aGk= "), "hi");
  // The values 62, 63 and 60 give the bits 111110 111111 111100: the bytes FB and FF with two
  // spare zero bits. The explicit length also matters for the next strings, which may hold a zero
  // byte.
  EXPECT_EQ(b64url_decode("-_8"), std::string("\xfb\xff", 2));
  EXPECT_EQ(b64url_decode(""), "");
  EXPECT_EQ(b64url_decode(b64url_encode(std::string("\0\1\2\xff", 4))), std::string("\0\1\2\xff", 4));
  EXPECT_THROW(b64url_decode("a+b/"), std::invalid_argument);
  // Five characters are one group of four and a single one, whose 6 bits cannot fill a byte.
  EXPECT_THROW(b64url_decode("abcde"), std::invalid_argument);
  EXPECT_THROW(b64url_decode("ab cd"), std::invalid_argument);
}

// Settings with the test key installed as the public key file.
class SignedManifest : public ::testing::Test {
 protected:
  // The key lies in the fixture's temporary folder, so each test gets a fresh one and may delete
  // or overwrite it. The changed setting disappears when SettingsFixture installs the defaults
  // again.
  SignedManifest() {
    key_file_ = fixture_.tmp() / "update_public_key.json";
    test::write_public_key(key_file_);
    fixture_.mutable_settings().update_public_key_file = key_file_;
  }

  // Passes every check as it stands, so a test changes just the member it is about. The ratio is a
  // fraction on purpose: a later test turns it into the whole number 10.
  static Json payload() {
    Json artifact = {{"url", "https://updates.example.org/a.tar.gz"}, {"size_bytes", 1024}, {"sha256", HASH}};
    return {{"version", "1.2.0"},
            {"platforms", {{"linux-x64", artifact}}},
            {"notes", "Fixes"},
            {"ratio", 10.0}};
  }

  // The manifest as the server would send it, parsed as the backend parses it.
  static Json round_trip(const Json& manifest) { return parse_manifest_json(test::manifest_body(manifest)); }

  // Turns the outcome into one text: "verified", or the message of the AppError. `status` receives
  // 0 on success. An exception of another type is not caught here and fails the test.
  std::string failure(const Json& manifest, int* status = nullptr) {
    std::string message;
    int s = status_of([&] { verify_update_manifest(manifest); }, &message);
    if (status) *status = s;
    return s == 0 ? "verified" : message;
  }

  SettingsFixture fixture_;
  std::filesystem::path key_file_;
};

TEST_F(SignedManifest, VerifiesAndAddsTheKeyIdentifier) {
  Json verified = verify_update_manifest(round_trip(test::signed_manifest(payload())));
  EXPECT_EQ(verified["version"], "1.2.0");
  EXPECT_EQ(verified["signature_verified"], true);
  EXPECT_EQ(verified["signature_key_id"], test::TEST_KEY_ID);
  // The two members are appended after the payload's own, so the key identifier comes last.
  EXPECT_EQ(test::keys_of(verified).back(), "signature_key_id");
}

TEST_F(SignedManifest, KeyOrderAndIndentationDoNotMatterButValuesAndTypesDo) {
  Json manifest = test::signed_manifest(payload());
  // Same members, reversed order, pretty-printed.
  Json reversed = Json::object();
  // A Json object keeps the order in which its members were added, so copying them backwards
  // really changes the text that is parsed.
  std::vector<std::string> keys = test::keys_of(manifest["payload"]);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) reversed[*it] = manifest["payload"][*it];
  // Built by hand so that the signature comes first and the two parts use different indentation.
  // The signature still matches because it covers the canonical bytes and not the received text.
  std::string text = "{\n  \"signature\": " + manifest["signature"].dump(4) + ",\n  \"payload\": " + reversed.dump(2) + "\n}";
  EXPECT_EQ(failure(parse_manifest_json(text)), "verified");

  Json changed = manifest;
  changed["payload"]["notes"] = "Fixes!";
  EXPECT_EQ(failure(changed), "Update manifest signature is invalid");
  Json retyped = manifest;
  // The canonical form writes 10.0 and 10 differently, so a change of type alone breaks the
  // signature.
  retyped["payload"]["ratio"] = 10;
  EXPECT_EQ(failure(retyped), "Update manifest signature is invalid");
}

TEST_F(SignedManifest, BigWholeNumbersAreSignedAsWritten) {
  // The round trip through text checks that the parser brings the number back with all its digits.
  Json p = payload();
  p["big"] = make_big_integer("123456789012345678901234567890");
  Json manifest = round_trip(test::signed_manifest(p));
  EXPECT_EQ(failure(manifest), "verified");
  std::string text = test::manifest_body(manifest);
  auto at = text.find("123456789012345678901234567890");
  // Stops here when the number was not written digit for digit, since replace would throw on npos.
  ASSERT_NE(at, std::string::npos);
  // Only the last of the 30 digits changes. As doubles the two numbers are equal, so the failure
  // shows that the digits themselves are signed.
  text.replace(at, 30, "123456789012345678901234567891");
  EXPECT_EQ(failure(parse_manifest_json(text)), "Update manifest signature is invalid");
}

TEST_F(SignedManifest, EverySignatureFailureHasItsMessage) {
  Json good = test::signed_manifest(payload());
  std::string value = good["signature"]["value"];
  std::string sig = b64url_decode(value);
  // Still valid base64url, so it gets past the decoding and fails on its length. It is taken
  // before the bit is flipped below.
  std::string one_byte_short = b64url_encode(sig.substr(0, sig.size() - 1));
  // Works on a copy, so `good` stays valid for the other cases.
  auto with_signature = [&](const char* key, Json v) {
    Json m = good;
    m["signature"][key] = std::move(v);
    return m;
  };
  // Signed with a different key but carrying the expected key id, so it passes the id check and
  // only the signature itself can reveal it.
  Json other_key = sign_update_manifest(payload(), test::other_private_key(), test::TEST_KEY_ID);
  Json flipped_sig = good;
  // Flips the lowest bit of the middle byte. The length stays right, so the size check does not
  // catch it.
  sig[sig.size() / 2] ^= 1;
  flipped_sig["signature"]["value"] = b64url_encode(sig);
  Json no_value = good;
  no_value["signature"].erase("value");
  struct Case {
    const char* name;
    Json manifest;
    const char* message;
  };
  // An absent value is malformed, while an empty one decodes to zero bytes and then fails the size
  // check. Both the payload and the signature must be objects before anything else is looked at.
  const Case cases[] = {
      {"no payload", Json{{"signature", good["signature"]}}, "Update manifest is not signed"},
      {"payload not an object", Json{{"payload", "x"}, {"signature", good["signature"]}}, "Update manifest is not signed"},
      {"signature not an object", Json{{"payload", payload()}, {"signature", Json::array()}}, "Update manifest is not signed"},
      {"other algorithm", with_signature("alg", "RS512"), "Update manifest uses an unsupported signature algorithm"},
      {"wrong key id", with_signature("key_id", "test-key-2"), "Update manifest was signed by an unknown key"},
      {"empty key id", with_signature("key_id", ""), "Update manifest was signed by an unknown key"},
      {"bad base64url", with_signature("value", value + "*"), "Update signature is malformed"},
      {"no value", no_value, "Update signature is malformed"},
      {"short signature", with_signature("value", one_byte_short),
       "Update signature size does not match the public key"},
      {"empty signature", with_signature("value", ""), "Update signature size does not match the public key"},
      {"flipped bit", flipped_sig, "Update manifest signature is invalid"},
      {"another key's signature", other_key, "Update manifest signature is invalid"},
  };
  for (const auto& c : cases) {
    int status = 0;
    EXPECT_EQ(failure(c.manifest, &status), c.message) << c.name;
    EXPECT_EQ(status, 502) << c.name;
  }
}

TEST_F(SignedManifest, PublicKeyFileFailures) {
  Json good = test::signed_manifest(payload());
  struct Case {
    const char* content;  // nullptr: no file
    const char* message;
  };
  // The first four cases fail on the file as a whole: absent, not JSON, not UTF-8, not an object.
  // In the last two the file is readable, but the exponent is missing or the modulus does not
  // decode, and the message then speaks of the signature.
  const Case cases[] = {
      {nullptr, "Update public key is missing"},
      {"{not json", "Update public key is unreadable"},
      {"\xff\xfe", "Update public key is unreadable"},
      {"[1, 2]", "Update public key must be a JSON object"},
      {"{\"key_id\": \"test-key-1\", \"n\": \"AQAB\"}", "Update signature is malformed"},
      {"{\"key_id\": \"test-key-1\", \"n\": \"!!\", \"e\": \"AQAB\"}", "Update signature is malformed"},
  };
  for (const auto& c : cases) {
    // Removed first so that the case without content really finds no file.
    std::filesystem::remove(key_file_);
    if (c.content) write_text(key_file_, c.content);
    int status = 0;
    EXPECT_EQ(failure(good, &status), c.message) << (c.content ? c.content : "no file");
    // Trouble with the key file is the backend's own fault and gives 500. A key whose parts do not
    // decode is reported like a bad manifest, with 502.
    EXPECT_EQ(status, std::string(c.message).rfind("Update public key", 0) == 0 ? 500 : 502);
  }
  // A byte-order mark in front of the key file is accepted.
  write_text(key_file_, "\xEF\xBB\xBF" + json_pretty(test::test_public_key()));
  EXPECT_EQ(failure(good), "verified");
  // The key file is read first: a missing one hides a bad algorithm.
  std::filesystem::remove(key_file_);
  Json bad_alg = good;
  bad_alg["signature"]["alg"] = "none";
  EXPECT_EQ(failure(bad_alg), "Update public key is missing");
}

TEST_F(SignedManifest, PayloadAndArtifactFailuresRejectTheWholeManifest) {
  // Replaces the valid linux-x64 entry, or adds a second one beside it when another platform is
  // named.
  auto with_artifact = [](const char* platform, Json artifact) {
    Json p = payload();
    p["platforms"][platform] = std::move(artifact);
    return p;
  };
  // The smallest accepted artifact; each case below spoils one member of it.
  Json base = {{"url", "https://h/x"}, {"size_bytes", 10}, {"sha256", HASH}};
  auto artifact_with = [&](const char* key, Json v) {
    Json a = base;
    a[key] = std::move(v);
    return a;
  };
  struct Case {
    const char* name;
    Json payload;
    const char* message;
  };
  // An empty platforms object is an error of its own, while an array is passed over and the search
  // goes on for an installer at the top level. Such an installer is checked as windows-x64, which
  // is why that name appears in the last message. A size that cannot be read as a whole number is
  // "invalid"; one that is zero, absent or above 1073741824 is "unsupported".
  const Case cases[] = {
      {"no version", Json{{"platforms", payload()["platforms"]}}, "Update manifest does not contain a version"},
      {"blank version", Json{{"version", "  "}, {"platforms", payload()["platforms"]}},
       "Update manifest does not contain a version"},
      {"empty platforms", Json{{"version", "1"}, {"platforms", Json::object()}}, "Update manifest contains no platform artifacts"},
      {"artifact not an object", with_artifact("windows-x64", "x"), "Update manifest contains an invalid artifact for windows-x64"},
      {"nothing to download", Json{{"version", "1"}, {"platforms", Json::array()}},
       "Update manifest does not contain a downloadable artifact"},
      {"short hash", with_artifact("windows-x64", artifact_with("sha256", HASH.substr(1))),
       "Update manifest contains an invalid SHA-256 hash for windows-x64"},
      {"non-hex hash", with_artifact("linux-x64", artifact_with("sha256", std::string(63, 'a') + "g")),
       "Update manifest contains an invalid SHA-256 hash for linux-x64"},
      {"ftp url", with_artifact("linux-x64", artifact_with("url", "ftp://h/x")),
       "Update manifest contains an invalid installer URL for linux-x64"},
      {"no host", with_artifact("linux-x64", artifact_with("url", "https:///x")),
       "Update manifest contains an invalid installer URL for linux-x64"},
      {"slash in name", with_artifact("linux-x64", artifact_with("filename", "../x.tar.gz")),
       "Update manifest contains an unsafe filename for linux-x64"},
      {"dot-dot name", with_artifact("linux-x64", artifact_with("filename", "..")),
       "Update manifest contains an unsafe filename for linux-x64"},
      {"text size 1.5", with_artifact("linux-x64", artifact_with("size_bytes", "1.5")),
       "Update manifest contains an invalid installer size for linux-x64"},
      {"list size", with_artifact("linux-x64", artifact_with("size_bytes", Json::array())),
       "Update manifest contains an invalid installer size for linux-x64"},
      {"zero size", with_artifact("linux-x64", artifact_with("size_bytes", 0)),
       "Update manifest contains an unsupported installer size for linux-x64"},
      {"no size", with_artifact("linux-x64", Json{{"url", "https://h/x"}, {"sha256", HASH}}),
       "Update manifest contains an unsupported installer size for linux-x64"},
      {"over the limit", with_artifact("linux-x64", artifact_with("size_bytes", 1073741825)),
       "Update manifest contains an unsupported installer size for linux-x64"},
      {"top-level artifact", Json{{"version", "1"}, {"url", "https://h/x"}, {"sha256", "x"}},
       "Update manifest contains an invalid SHA-256 hash for windows-x64"},
  };
  for (const auto& c : cases) {
    int status = 0;
    // Each payload is signed properly, so the signature check passes and the failure comes from
    // the payload checks.
    EXPECT_EQ(failure(test::signed_manifest(c.payload), &status), c.message) << c.name;
    EXPECT_EQ(status, 502) << c.name;
  }
  // Accepted sizes: a text holding a whole number, a fraction cut toward zero,
  // the limit itself; an upper-case hash; an empty file name.
  for (Json size : {Json("1024"), Json(" 7 "), Json(10.9), Json(1073741824)}) {
    // " 7 " is read as 7 and 10.9 becomes 10, though the text "1.5" is refused above: only a JSON
    // number may have a fraction.
    EXPECT_EQ(failure(test::signed_manifest(with_artifact("linux-x64", artifact_with("size_bytes", size)))), "verified")
        << size.dump();
  }
  EXPECT_EQ(failure(test::signed_manifest(with_artifact("linux-x64", artifact_with("sha256", std::string(64, 'F'))))),
            "verified");
  EXPECT_EQ(failure(test::signed_manifest(with_artifact("linux-x64", artifact_with("filename", "")))), "verified");
  // The scheme is matched without regard to case, and a host with no path is enough.
  EXPECT_EQ(failure(test::signed_manifest(with_artifact("linux-x64", artifact_with("url", "HTTP://h")))), "verified");
  // The whole manifest is refused for a bad artifact of another platform.
  EXPECT_EQ(failure(test::signed_manifest(with_artifact("macos-arm64", artifact_with("sha256", "bad")))),
            "Update manifest contains an invalid SHA-256 hash for macos-arm64");
}

TEST(SelectArtifact, FollowsTheFallbackOrderAndFillsInNames) {
  Json a = {{"url", "https://h/a"}, {"size_bytes", 1}, {"sha256", HASH}};
  Json manifest = {{"version", "2.0.0"}, {"platforms", {{"linux-x64", a}, {"macos-x64", a}}}};
  // There is no macos-arm64 entry, so the second name in the fallback order is taken.
  Json chosen = select_update_artifact(manifest, "macos-arm64");
  EXPECT_EQ(chosen["platform"], "macos-x64");
  // The name is formed from the platform that was found, not from the one asked for.
  EXPECT_EQ(chosen["filename"], "Halvane_macos_x64_2.0.0.tar.gz");
  chosen = select_update_artifact(manifest, "linux-arm64");
  EXPECT_EQ(chosen["platform"], "linux-x64");

  Json named = manifest;
  named["platforms"]["linux-x64"]["filename"] = "";
  // An empty file name that is present is kept; only an absent one is filled in.
  EXPECT_EQ(select_update_artifact(named, "linux-x64")["filename"], "");

  // Only a Windows entry: chosen through the fallback order on Linux.
  Json windows = {{"version", "2.0.0"}, {"platforms", {{"windows-x64", a}}}};
  EXPECT_EQ(select_update_artifact(windows, "linux-x64")["filename"], "HalvaneInstall_2.0.0.exe");

  // No entry of the order: the earlier single installer.
  Json single = {{"version", "2.0.0"}, {"platforms", {{"freebsd-x64", a}}}, {"installer_url", "https://h/i"},
                 {"versioned_installer_url", "https://h/v"}, {"size_bytes", 5}, {"sha256", HASH}};
  // freebsd-x64 is in no fallback order but its own, so the installer at the top level is used. It
  // counts as windows-x64, and its versioned address wins over the plain one.
  chosen = select_update_artifact(single, "linux-x64");
  EXPECT_EQ(chosen["platform"], "windows-x64");
  EXPECT_EQ(chosen["installer_url"], "https://h/v");
  EXPECT_EQ(chosen["kind"], "installer");
  EXPECT_EQ(chosen["filename"], "HalvaneInstall_2.0.0.exe");
  std::string message;
  // No entry fits and there is no top-level installer either, so the check of that absent
  // installer fails on its hash.
  EXPECT_EQ(status_of([&] { select_update_artifact(Json{{"version", "2"}, {"platforms", {{"x", a}}}}, "linux-x64"); }, &message), 502);
  EXPECT_EQ(message, "Update manifest contains an invalid SHA-256 hash for windows-x64");
}

// A name formed from the manifest's version: only from a plain version, in
// both places a name is formed.
TEST(SelectArtifact, FormsNamesOnlyFromPlainVersions) {
  // Accepted are an optional v, numbers joined by dots, then an optional part after a dash and
  // another after a plus, each made of letters, digits, dots or dashes.
  for (const char* version : {"1", "2.0.0", "v10.2", "1.2.3-rc.1", "1.2.3+build-5", "1.2.3-rc.1+b.2"}) {
    SCOPED_TRACE(version);
    EXPECT_TRUE(is_file_name_version(version));
  }
  // Two characters and 62 zeros make 64, the longest accepted. The last refused entry adds one
  // more zero and has 65.
  const std::string longest = "1." + std::string(62, '0');  // 64 characters
  EXPECT_TRUE(is_file_name_version(longest));
  // Among the refused are line breaks, which could end up in a header, path separators, and
  // letters outside ASCII.
  const std::vector<std::string> refused = {
      "", "v", "1.", ".1", "1..2", "1.2-", "1.2+", "1.2-rc_1", "1.2 beta", "1.2\r\nX: y", "x1.2", "1.2/../../x",
      "1.2-\xD0\xB1\xD0\xB5\xD1\x82\xD0\xB0", longest + "0"};
  for (const std::string& version : refused) {
    SCOPED_TRACE(version);
    EXPECT_FALSE(is_file_name_version(version));
  }

  Json a = {{"url", "https://h/a"}, {"size_bytes", 1}, {"sha256", HASH}};
  Json entry = {{"version", "2.0_beta"}, {"platforms", {{"linux-x64", a}}}};
  // `entry` takes its artifact from the platforms and `single` from the top level, so the two
  // cover both places where a name is formed. The underscore makes the version unfit for either.
  Json single = {{"version", "2.0_beta"}, {"installer_url", "https://h/i"}, {"size_bytes", 5}, {"sha256", HASH}};
  for (const Json& manifest : {entry, single}) {
    std::string message;
    EXPECT_EQ(status_of([&] { select_update_artifact(manifest, "linux-x64"); }, &message), 502);
    EXPECT_EQ(message, "Update manifest contains an unsafe version");
  }
  // A name of its own needs no plain version.
  entry["platforms"]["linux-x64"]["filename"] = "Halvane_linux_x64_beta.tar.gz";
  EXPECT_EQ(select_update_artifact(entry, "linux-x64")["filename"], "Halvane_linux_x64_beta.tar.gz");
}

// The status route's answer, fetched from a local manifest server.
class UpdateStatus : public SignedManifest {
 protected:
  UpdateStatus()
      : server_([this](const test::RecordedRequest& r) {
          // Runs on a connection thread of the server while the test thread may be changing the
          // reply, so both sides take the mutex.
          std::lock_guard<std::mutex> lock(mutex_);
          if (r.path == "/manifest.json") return reply_;
          return ScriptedReply::text(404, "missing");
        }) {
    // The port is chosen by the system, so the address is known only once the server exists.
    fixture_.mutable_settings().update_manifest_url = server_.base_url() + "/manifest.json";
    // The same version as in payload(), so an unchanged payload offers no update and a test must
    // raise the version to get one.
    install_app_version(Json{{"version", "1.2.0"}});
  }
  // The installed version is shared by the whole process, so it is put back to a neutral one for
  // later tests.
  ~UpdateStatus() override { install_app_version(Json{{"version", "0.0.0"}}); }

  // The reply stays in force for every later request until the next call, so it has to be set
  // before update_status() runs.
  void serve(ScriptedReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::move(reply);
  }
  void serve_manifest(const Json& payload) {
    serve(ScriptedReply::text(200, test::manifest_body(test::signed_manifest(payload)), "application/json"));
  }

  // The mutex and the reply are declared before the server because its handler uses both: they
  // exist before the first connection and are destroyed only after the server.
  std::mutex mutex_;
  ScriptedReply reply_;
  ScriptedServer server_;
};

TEST_F(UpdateStatus, OffersANewerVersionWithTheBackendsOwnDownloadRoute) {
  Json p = payload();
  // Newer than 1.2.0 as numbers, since 10 is above 2; compared as text it would be older. The only
  // artifact is for linux-x64, which stands in every fallback order, so the test does not depend
  // on the machine it runs on.
  p["version"] = "1.10.0";
  p["published_at"] = "2026-12-01T10:00:00Z";
  p["changes"] = Json::array({"one"});
  serve_manifest(p);
  Json status = update_status();
  // Compares the order of the members as well as their names.
  EXPECT_EQ(test::keys_of(status),
            (std::vector<std::string>{"ok", "current_version", "latest_version", "platform", "manifest_url",
                                      "update_available", "installer_url", "download_url", "filename", "size_bytes",
                                      "sha256", "published_at", "notes", "changes", "signature"}));
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["latest_version"], "1.10.0");
  EXPECT_EQ(status["update_available"], true);
  EXPECT_EQ(status["platform"], current_update_platform());
  // The client is given the backend's own route, not the address from the manifest.
  EXPECT_EQ(status["installer_url"], "/api/update/download");
  EXPECT_EQ(status["download_url"], "/api/update/download");
  EXPECT_EQ(status["size_bytes"], 1024);
  EXPECT_EQ(status["published_at"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(status["notes"], "Fixes");
  EXPECT_EQ(status["changes"], Json::array({"one"}));
  EXPECT_EQ(status["signature"], Json({{"verified", true}, {"key_id", test::TEST_KEY_ID}}));
  auto requests = server_.requests_to("/manifest.json");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header("Accept"), "application/json");
}

TEST_F(UpdateStatus, TheRunningVersionIsNoUpdate) {
  serve_manifest(payload());
  Json status = update_status();
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["update_available"], false);
  EXPECT_EQ(status["installer_url"], "");
  EXPECT_EQ(status["download_url"], "");
  // A member missing from the manifest is reported as null, while the addresses above become empty
  // texts when there is no update.
  EXPECT_EQ(status["published_at"], nullptr);
}

TEST_F(UpdateStatus, FailuresBecomeTheFailureObject) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    const char* error;
  };
  // The byte FF is not valid UTF-8 and comes back as the replacement character, EF BF BD, so that
  // the answer can be written as JSON.
  const Case cases[] = {
      {"http error", ScriptedReply::text(503, "down \xff"), "Update manifest HTTP 503: down \xEF\xBF\xBD"},
      {"not json", ScriptedReply::text(200, "<html>"), "Update manifest returned invalid JSON"},
      {"not an object", ScriptedReply::text(200, "[1]"), "Update manifest must be a JSON object"},
      {"unsigned", ScriptedReply::text(200, "{\"version\": \"9\"}"), "Update manifest is not signed"},
  };
  for (const auto& c : cases) {
    serve(c.reply);
    Json status = update_status();
    // No latest_version here: these manifests failed before their version could be relied on.
    EXPECT_EQ(test::keys_of(status),
              (std::vector<std::string>{"ok", "current_version", "manifest_url", "update_available", "error"}))
        << c.name;
    EXPECT_EQ(status["ok"], false);
    EXPECT_EQ(status["current_version"], "1.2.0");
    EXPECT_EQ(status["error"], c.error) << c.name;
  }
  // A byte-order mark before the manifest is dropped.
  serve(ScriptedReply::text(200, "\xEF\xBB\xBF" + test::manifest_body(test::signed_manifest(payload()))));
  EXPECT_EQ(update_status()["ok"], true);

  // Verified, but no artifact for this machine: the failure names the version.
  Json p = {{"version", "2.0.0"}, {"platforms", {{"freebsd-x64", payload()["platforms"]["linux-x64"]}}}};
  // The payload passes verification, so its version is known by the time the artifact choice
  // fails, and it is included in the failure object.
  serve_manifest(p);
  Json status = update_status();
  EXPECT_EQ(status["latest_version"], "2.0.0");
  EXPECT_EQ(status["error"], "Update manifest contains an invalid SHA-256 hash for windows-x64");

  fixture_.mutable_settings().update_manifest_url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/m";
  status = update_status();
  // The chosen port has no server on it. Only the start of the message is compared, because the
  // reason after it comes from the network layer.
  EXPECT_EQ(std::string(status["error"]).rfind("Update manifest is not reachable: ", 0), 0u) << status;

  fixture_.mutable_settings().update_manifest_url = "";
  std::string message;
  // fetch_update_manifest raises the error with its status, while update_status catches it and
  // puts the same message into its answer.
  EXPECT_EQ(status_of([] { fetch_update_manifest(); }, &message), 404);
  EXPECT_EQ(message, "Update manifest URL is not configured");
  EXPECT_EQ(update_status()["error"], "Update manifest URL is not configured");
}

}  // namespace
}  // namespace halvane
