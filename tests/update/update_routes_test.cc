// The update routes on the real backend against a local update server: the
// status, the verified download, every way a download is refused (each
// leaving nothing in the cache folder), a version that cannot name a file,
// the installation refusals, and a portable installation that refuses an
// archive with a link out of it and installs one whose links stay inside.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <mutex>

#include "core/process.h"
#include "core/text.h"
#include "support/backend_process.h"
#include "support/http_client.h"
#include "support/raw_connection.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"
#include "update/manifest.h"
#include "update_fixture.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using test::BackendOptions;
using test::BackendProcess;
using test::expect_error;
using test::ScriptedReply;
using test::ScriptedServer;
using test::TempDir;
using test::write_text;

// Passed to the backend as its download limit by UpdateRoutes. The oversize case serves 65537
// bytes and is refused; the last check of that test serves exactly 65536 and is accepted.
constexpr std::int64_t LIMIT = 65536;

// A local update server: the manifest and files by path.
class UpdateServer {
 public:
  // The handler looks up the manifest and files when a request arrives, so a test can swap them
  // between requests without restarting the server or the backend.
  UpdateServer()
      : server_([this](const test::RecordedRequest& r) {
          // The setters take the same mutex, so a reply is built from a whole manifest or file,
          // not from one being replaced.
          std::lock_guard<std::mutex> lock(mutex_);
          if (r.path == "/manifest.json") return ScriptedReply::text(200, manifest_, "application/json");
          auto it = files_.find(r.path);
          // The body text matters: the "download server error" case expects it at the end of the
          // backend's message, "Update installer HTTP 404: missing".
          if (it == files_.end()) return ScriptedReply::text(404, "missing");
          return ScriptedReply::text(200, it->second, "application/octet-stream");
        }) {}

  std::string url(const std::string& path) const { return server_.base_url() + path; }
  void set_manifest(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    manifest_ = std::move(text);
  }
  void set_file(const std::string& path, std::string data) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[path] = std::move(data);
  }
  ScriptedServer& server() { return server_; }

 private:
  std::mutex mutex_;
  std::string manifest_ = "{}";
  std::map<std::string, std::string> files_;
  // Declared last so that it is built after the mutex, manifest and files its handler uses, and
  // destroyed before them. Moving it up would let a request reach members that do not exist yet.
  ScriptedServer server_;
};

// Names of the direct entries of a folder, subfolders included. A missing folder gives an empty
// list, so the "nothing left" checks pass whether the cache was emptied or was not created at all.
// The order of a directory listing is unspecified; callers compare with no name or a single one.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  return out;
}

// Runs a backend of version 1.0.0 against a local UpdateServer. The server is a member, so its
// address is known before the constructor body puts it into the backend's environment. Tests then
// publish a manifest and call the backend's routes.
class UpdateRoutes : public ::testing::Test {
 protected:
  explicit UpdateRoutes(std::map<std::string, std::string> extra = {}) {
    test::write_public_key(tmp_ / "update_public_key.json");
    write_text(tmp_ / "app-version.json", "{\"version\": \"1.0.0\"}");
    BackendOptions options;
    options.env = {{"MORVA_LITE_UPDATE_MANIFEST_URL", server_.url("/manifest.json")},
                   {"MORVA_LITE_UPDATE_PUBLIC_KEY_FILE", (tmp_ / "update_public_key.json").string()},
                   {"MORVA_LITE_VERSION_FILE", (tmp_ / "app-version.json").string()},
                   {"MORVA_LITE_MAX_UPDATE_DOWNLOAD_BYTES", std::to_string(LIMIT)}};
    // Applied after the defaults and by assignment, so a derived fixture can replace one of the
    // settings above as well as add its own, as AppImageWithoutTarget does.
    for (const auto& [k, v] : extra) options.env[k] = v;
    // Started last: the key file, the version file and the complete environment have to be in
    // place when the process begins.
    backend_ = std::make_unique<BackendProcess>(options);
  }

  fs::path cache() const { return backend_->data_dir() / "updates"; }

  // Publishes `data` as version 1.1.0 for linux-x64 and returns the payload.
  Json publish(const std::string& data, const std::string& path = "/files/Halvane_linux_x64_1.1.0.tar.gz") {
    // The bytes served and the size and hash that are signed come from the same `data`, so a
    // published update passes the checks unless a test changes something afterwards.
    server_.set_file(path, data);
    Json payload = test::linux_payload("1.1.0", data, server_.url(path));
    server_.set_manifest(test::manifest_body(test::signed_manifest(payload)));
    return payload;
  }

  TempDir tmp_;
  UpdateServer server_;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(UpdateRoutes, StatusOffersTheUpdateAndTheDownloadSendsTheCheckedFile) {
  std::string data(5000, 'x');
  // Gives 5003 bytes, well under LIMIT, with an ending unlike the filler, so a lost or misplaced
  // tail shows in the comparison of the bodies.
  data += "end";
  publish(data);
  Json status = test::ok_json(backend_->get("/api/update"));
  EXPECT_EQ(status["ok"], true) << status;
  EXPECT_EQ(status["current_version"], "1.0.0");
  EXPECT_EQ(status["latest_version"], "1.1.0");
  EXPECT_EQ(status["update_available"], true);
  EXPECT_EQ(status["installer_url"], "/api/update/download");
  EXPECT_EQ(status["filename"], "Halvane_linux_x64_1.1.0.tar.gz");
  EXPECT_EQ(status["signature"]["verified"], true);
  // The real download URL is never shown to the page.
  EXPECT_EQ(status.dump().find(server_.url("/files")), std::string::npos);

  auto r = backend_->get("/api/update/download");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, data);
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"Halvane_linux_x64_1.1.0.tar.gz\"");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  auto requests = server_.server().requests_to("/files/Halvane_linux_x64_1.1.0.tar.gz");
  // The server's record covers the whole test, so a single request also shows that asking for the
  // status did not fetch the archive.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Accept"), "application/octet-stream");
  // Sent, then removed.
  EXPECT_EQ(files_in(cache()), std::vector<std::string>{});
}

TEST_F(UpdateRoutes, PrefersTheVersionedUrlAndMatchesAnUpperCaseHash) {
  std::string data = "versioned archive";
  server_.set_file("/v/1.1.0/archive", data);
  // No file is set for /latest/archive: a backend that followed `url` would get a 404 instead of
  // the data.
  Json payload = test::linux_payload("1.1.0", data, server_.url("/latest/archive"));
  Json& artifact = payload["platforms"]["linux-x64"];
  artifact["versioned_installer_url"] = server_.url("/v/1.1.0/archive");
  std::string hash = artifact["sha256"];
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  // Digits stay as they are: "9af0" becomes "9AF0".
  for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  artifact["sha256"] = hash;
  artifact["filename"] = "custom-name_1.1.0.tar.gz";
  // Signed only after the last edit of the artifact, because the signature covers the payload; an
  // edit made later would be refused as an invalid signature.
  server_.set_manifest(test::manifest_body(test::signed_manifest(payload)));
  auto r = backend_->get("/api/update/download");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, data);
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"custom-name_1.1.0.tar.gz\"");
  EXPECT_TRUE(server_.server().requests_to("/latest/archive").empty());
}

TEST_F(UpdateRoutes, EveryRefusedDownloadLeavesTheCacheFolderEmpty) {
  const std::string data(1000, 'd');
  const std::string path = "/files/Halvane_linux_x64_1.1.0.tar.gz";
  struct Case {
    std::string name;
    // Run by the loop just before its request, not when the table is built. The cases share one
    // server, one manifest and one path, so arranging them all up front would leave only the last
    // one in effect.
    std::function<void()> arrange;
    int status;
    std::string message;
  };
  // `key_id` changes only the name written in the manifest; the private key stays the same. The
  // "wrong key id" case is therefore refused for its id and not for a bad signature.
  auto sign = [&](const Json& payload, const std::string& key_id = test::TEST_KEY_ID) {
    return test::signed_manifest(payload, key_id);
  };
  // Keeps what is served apart from what is signed: the server sends `served`, while the manifest
  // states `size` and the hash of `data`. Each case can then break one of them. Cases that serve
  // other bytes on purpose and want a matching hash must set it themselves.
  auto payload = [&](const std::string& served, std::int64_t size) {
    server_.set_file(path, served);
    Json p = test::linux_payload("1.1.0", data, server_.url(path));
    p["platforms"]["linux-x64"]["size_bytes"] = size;
    return p;
  };
  const std::string big(LIMIT, 'b');
  const Case cases[] = {
      {"tampered value",
       [&] {
         Json m = sign(payload(data, 1000));
         // Changed after signing, so the signature no longer covers what the manifest says.
         m["payload"]["platforms"]["linux-x64"]["url"] = server_.url("/elsewhere");
         server_.set_manifest(test::manifest_body(m));
       },
       502, "Update manifest signature is invalid"},
      {"wrong key id", [&] { server_.set_manifest(test::manifest_body(sign(payload(data, 1000), "other-key"))); }, 502,
       "Update manifest was signed by an unknown key"},
      {"short signature",
       [&] {
         Json m = sign(payload(data, 1000));
         std::string sig = b64url_decode(m["signature"]["value"].get<std::string>());
         // Drops the first byte: a signature by the 2048-bit RSA key is 256 bytes long, so 255
         // remain. The refusal names the size, not an invalid signature.
         m["signature"]["value"] = b64url_encode(sig.substr(1));
         server_.set_manifest(test::manifest_body(m));
       },
       502, "Update signature size does not match the public key"},
      {"wrong hash", [&] { server_.set_manifest(test::manifest_body(sign(payload(std::string(1000, 'e'), 1000)))); }, 502,
       "Update installer hash does not match the signed manifest"},
      {"one byte more", [&] { server_.set_manifest(test::manifest_body(sign(payload(data + "x", 1000)))); }, 502,
       "Update installer size does not match the signed manifest"},
      {"one byte less", [&] { server_.set_manifest(test::manifest_body(sign(payload(data.substr(1), 1000)))); }, 502,
       "Update installer size does not match the signed manifest"},
      {"oversize download",
       [&] {
         // The signed size is 65536, within the limit, but 65537 bytes are served, so only the
         // download itself can reveal the excess. The limit is reported rather than the size
         // mismatch; "one byte more" serves 1001 bytes for a signed 1000 and gets the mismatch
         // instead.
         Json p = payload(big + "b", LIMIT);
         p["platforms"]["linux-x64"]["sha256"] = test::sha256_hex(big);
         server_.set_manifest(test::manifest_body(sign(p)));
       },
       502, "Update installer is too large"},
      {"download server error",
       [&] {
         Json p = payload(data, 1000);
         p["platforms"]["linux-x64"]["url"] = server_.url("/nothing-here");
         server_.set_manifest(test::manifest_body(sign(p)));
       },
       502, "Update installer HTTP 404: missing"},
      {"not newer",
       [&] {
         Json p = payload(data, 1000);
         // "1.0" against the running 1.0.0 does not count as newer. The manifest is valid, hence
         // 409 and not the 502 of the other cases.
         p["version"] = "1.0";
         server_.set_manifest(test::manifest_body(sign(p)));
       },
       409, "No newer update is available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    expect_error(backend_->get("/api/update/download"), c.status, c.message);
    // Checked inside the loop, so a leftover file is blamed on the case that made it and not on a
    // later one.
    EXPECT_EQ(files_in(cache()), std::vector<std::string>{});
  }
  // A server that cannot be reached.
  Json p = payload(data, 1000);
  p["platforms"]["linux-x64"]["url"] = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/x";
  server_.set_manifest(test::manifest_body(sign(p)));
  auto r = backend_->get("/api/update/download");
  EXPECT_EQ(r.status, 502);
  // Only the beginning is compared, since the rest of the message describes the connection
  // failure; rfind with position 0 matches at the start of the string or not at all.
  EXPECT_EQ(r.json()["error"].get<std::string>().rfind("Update installer is not reachable: ", 0), 0u) << r.body;
  EXPECT_EQ(files_in(cache()), std::vector<std::string>{});

  // Exactly the limit is accepted.
  Json at_limit = payload(big, LIMIT);
  // The helper signed the hash of `data`, not of the bytes served here; without this line the
  // download would fail on its hash and say nothing about the limit.
  at_limit["platforms"]["linux-x64"]["sha256"] = test::sha256_hex(big);
  server_.set_manifest(test::manifest_body(sign(at_limit)));
  r = backend_->get("/api/update/download");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, big);
}

// An artifact with an empty filename is kept under a name formed from the
// manifest's version: only a plain version may form it, whoever signed it.
TEST_F(UpdateRoutes, AVersionThatCannotNameAFileIsRefusedBeforeTheDownload) {
  const std::string data = "signed archive";
  server_.set_file("/a", data);
  auto offer = [&](const std::string& version) {
    Json payload = test::linux_payload(version, data, server_.url("/a"));
    payload["platforms"]["linux-x64"]["filename"] = "";
    server_.set_manifest(test::manifest_body(test::signed_manifest(payload)));
  };
  // Where the first version would lead if it were pasted into a file name:
  // updates/Halvane_linux_x64_9.9.9/../../../x.tar.gz climbs out of the made-up folder, out of
  // updates and out of the data folder, ending beside it.
  const fs::path outside = backend_->data_dir().parent_path() / "x.tar.gz";
  const std::string hostile[] = {
      "9.9.9/../../../x",
      "9.9.9\r\nX-Injected: yes",
      "9.9.9\"; filename=evil.sh",
      "9.9.9 ",  // trimmed: still a plain version, accepted below
  };
  for (const std::string& version : {hostile[0], hostile[1], hostile[2]}) {
    SCOPED_TRACE(version);
    offer(version);
    auto r = backend_->get("/api/update/download");
    EXPECT_FALSE(r.header("X-Injected").has_value());
    expect_error(r, 502, "Update manifest contains an unsafe version");
    EXPECT_EQ(files_in(cache()), std::vector<std::string>{});
    // Holds only while no accepted version has been offered, because the record of requests is not
    // reset: the refused versions have to come first.
    EXPECT_TRUE(server_.server().requests_to("/a").empty()) << "nothing is fetched";
  }
  EXPECT_FALSE(fs::exists(outside));

  // Plain versions, a pre-release and build suffix included, still work.
  for (const std::string& version : {hostile[3], std::string("9.10.0-rc.1+build-5"), std::string("v10")}) {
    SCOPED_TRACE(version);
    offer(version);
    auto r = backend_->get("/api/update/download");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, data);
    // The name carries the trimmed version, so "9.9.9 " gives Halvane_linux_x64_9.9.9.tar.gz,
    // while "v10" keeps its letter.
    EXPECT_EQ(r.header("Content-Disposition"),
              "attachment; filename=\"Halvane_linux_x64_" + trim(version) + ".tar.gz\"");
  }
}

TEST_F(UpdateRoutes, AWindowsOnlyManifestCannotBeInstalledHere) {
  std::string data = "installer";
  server_.set_file("/setup.exe", data);
  // Built by hand because linux_payload writes a linux-x64 entry, and this manifest must offer
  // Windows alone.
  Json artifact = {{"url", server_.url("/setup.exe")}, {"size_bytes", data.size()}, {"sha256", test::sha256_hex(data)}};
  Json payload = {{"version", "1.1.0"}, {"platforms", {{"windows-x64", artifact}}}};
  server_.set_manifest(test::manifest_body(test::signed_manifest(payload)));
  expect_error(backend_->post("/api/update/install", Json::object()), 502,
               "Для этой системы обновление должно быть архивом .tar.gz.");
  // The verified download stays; no script was written.
  EXPECT_EQ(files_in(cache()), std::vector<std::string>{"HalvaneInstall_1.1.0.exe"});
}

TEST_F(UpdateRoutes, ThePortableFlowNeedsAnInstallationFolderWithItsLauncher) {
  // The build's app folder has no halvane.sh: it is not replaced, and the
  // status says so up front, so the page offers the download alone.
  publish("archive bytes");
  Json status = test::ok_json(backend_->get("/api/update"));
  EXPECT_EQ(status["can_install"], false);
  EXPECT_EQ(status["install_note"],
            "Эта копия Halvane запущена не из папки переносного архива (нет halvane.sh), обновите её вручную.");
  expect_error(backend_->post("/api/update/install", Json::object()), 501,
               "Эта копия Halvane запущена не из папки переносного архива (нет halvane.sh), обновите её вручную.");
  // The refusal comes after the download: the checked archive is kept, unlike one that fails its
  // checks.
  EXPECT_EQ(files_in(cache()), std::vector<std::string>{"Halvane_linux_x64_1.1.0.tar.gz"});
  EXPECT_FALSE(fs::exists(test::app_dir() / "halvane.sh"));
}

class AppImageWithoutTarget : public UpdateRoutes {
 protected:
  // Selects the AppImage style but names no target to replace, which is the refusal the test
  // expects.
  AppImageWithoutTarget() : UpdateRoutes({{"HALVANE_UPDATE_STYLE", "linux-appimage"}}) {}
};

TEST_F(AppImageWithoutTarget, IsRefusedAndKeepsTheArchive) {
  publish("archive bytes");
  expect_error(backend_->post("/api/update/install", Json::object()), 500, "Wharf update target is not configured.");
  EXPECT_EQ(files_in(cache()), std::vector<std::string>{"Halvane_linux_x64_1.1.0.tar.gz"});
}

// A portable installation of the build's backend: its app folder copied into a
// temporary folder with a launcher, so that installing replaces that folder.
class PortableInstall : public ::testing::Test {
 protected:
  PortableInstall() {
    install_ = tmp_ / "opt" / "Halvane";
    fs::create_directories(install_);
    fs::copy(test::app_dir(), install_, fs::copy_options::recursive);
    // This launcher writes nothing, so a started.txt in the folder can only come from the launcher
    // of the installed update.
    write_text(install_ / "halvane.sh", "#!/bin/sh\n");
    fs::permissions(install_ / "halvane.sh", fs::perms::owner_all);
    test::write_public_key(tmp_ / "update_public_key.json");
    write_text(tmp_ / "app-version.json", "{\"version\": \"1.0.0\"}");
    BackendOptions options;
    // Runs the copied program, so the folder the backend finds itself in, and would replace, is
    // the temporary one and not the build's.
    options.program = install_ / "backend" / "halvane-backend";
    options.env = {{"MORVA_LITE_UPDATE_MANIFEST_URL", server_.url("/manifest.json")},
                   {"MORVA_LITE_UPDATE_PUBLIC_KEY_FILE", (tmp_ / "update_public_key.json").string()},
                   {"MORVA_LITE_VERSION_FILE", (tmp_ / "app-version.json").string()}};
    backend_ = std::make_unique<BackendProcess>(options);
  }

  fs::path cache() const { return backend_->data_dir() / "updates"; }

  // Offers version 1.1.0: a Halvane folder, given a launcher that notes its
  // start and whatever `fill` adds, packed with tar.
  void offer(const std::function<void(const fs::path&)>& fill) {
    const fs::path stage = tmp_ / "stage";
    // Clears the files of an earlier offer, which would otherwise be packed again.
    fs::remove_all(stage);
    write_text(stage / "Halvane" / "halvane.sh", "#!/bin/sh\necho started > \"$(dirname \"$0\")/started.txt\"\n");
    fs::permissions(stage / "Halvane" / "halvane.sh", fs::perms::owner_all);
    fill(stage / "Halvane");
    const fs::path archive = tmp_ / "Halvane_linux_x64_1.1.0.tar.gz";
    ProcessOptions o;
    // With -C the entries are named from Halvane/ down, without the temporary path; the refusal
    // message quotes them in that form. tar stores symbolic links as links, which both tests rely
    // on.
    o.argv = {"tar", "-czf", archive.string(), "-C", stage.string(), "Halvane"};
    ProcessResult r = run_process(o, 30);
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    const std::string data = test::read_text(archive), path = "/files/Halvane_linux_x64_1.1.0.tar.gz";
    server_.set_file(path, data);
    server_.set_manifest(test::manifest_body(test::signed_manifest(test::linux_payload("1.1.0", data, server_.url(path)))));
  }

  TempDir tmp_;
  UpdateServer server_;
  fs::path install_;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(PortableInstall, ALinkOutOfTheFolderIsRefusedBeforeAnythingIsStopped) {
  write_text(tmp_ / "opt" / "victim.txt", "not part of the installation\n");
  offer([](const fs::path& app) {
    fs::create_directories(app / "lib");
    // Two steps up from Halvane/lib is the folder that holds Halvane, so once installed the link
    // would reach opt/victim.txt, created above. In the stage folder it points at nothing, which
    // does not stop it from being created or packed.
    fs::create_symlink("../../victim.txt", app / "lib" / "escape");
  });
  expect_error(
      backend_->post("/api/update/install", Json::object()), 502,
      "Update package holds a link that points outside the installation: Halvane/lib/escape -> ../../victim.txt");
  // No script was written, so nothing stops the backend; the refused archive
  // is not kept, and the installation is as it was.
  EXPECT_EQ(files_in(cache()), std::vector<std::string>{});
  EXPECT_EQ(backend_->get("/api/update").status, 200);
  // `lib` exists only in the offered archive, so its absence shows that nothing was unpacked into
  // the installation.
  EXPECT_FALSE(fs::exists(install_ / "lib"));
  EXPECT_TRUE(fs::exists(install_ / "backend" / "halvane-backend"));
}

TEST_F(PortableInstall, LinksThatStayInsideAreInstalled) {
  offer([](const fs::path& app) {
    write_text(app / "lib" / "real.txt", "real\n");
    fs::create_symlink("real.txt", app / "lib" / "alias");
    fs::create_directory_symlink("lib", app / "current");
    fs::create_directories(app / "bin");
    // Contains ".." and yet stays inside: one step up from Halvane/bin is Halvane itself. A check
    // that refused every ".." would fail here.
    fs::create_symlink("../lib/real.txt", app / "bin" / "tool");
  });
  // Asked before installing, because the backend exits during the installation and cannot answer
  // afterwards.
  Json status = test::ok_json(backend_->get("/api/update"));
  EXPECT_EQ(status["can_install"], true);
  EXPECT_FALSE(status.contains("install_note"));
  Json answer = test::ok_json(backend_->post("/api/update/install", Json::object()));
  EXPECT_EQ(answer["installing"], true);
  EXPECT_EQ(backend_->wait_exit(60), 0) << "the update script stops the backend";
  // The new launcher runs on its own after the backend has gone, so its mark has to be waited for.
  // The files are examined only then, when the new folder is in place.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(install_ / "started.txt"); }, std::chrono::seconds(60)));
  // Reads the link itself, so a link replaced by a copy of its target would fail here even though
  // its content matched.
  EXPECT_EQ(fs::read_symlink(install_ / "lib" / "alias"), "real.txt");
  EXPECT_EQ(fs::read_symlink(install_ / "current"), "lib");
  EXPECT_EQ(test::read_text(install_ / "bin" / "tool"), "real\n");
  // Passes through two links, current to lib and alias to real.txt, so both must still resolve
  // after the move into the installation folder.
  EXPECT_EQ(test::read_text(install_ / "current" / "alias"), "real\n");
}

}  // namespace
}  // namespace halvane
