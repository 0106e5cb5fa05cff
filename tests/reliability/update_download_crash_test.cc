// An update download under SIGKILL: the real backend fetches a signed 4 MiB
// update from a slow local update server again and again and is killed at
// random moments. The cache folder then holds at most the whole, checked
// file under its final name, and the temporary download a kill cut short is
// gone after the next start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

#include "support/backend_process.h"
#include "support/scripted_server.h"
#include "support/test_helpers.h"
#include "update/update_fixture.h"

namespace halvane {
namespace {

using test::BackendOptions;
using test::BackendProcess;
using test::RecordedRequest;
using test::ScriptedReply;
using test::ScriptedServer;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kKills = 20;
#else
constexpr int kKills = 40;
#endif
constexpr std::size_t kPiece = 64 << 10, kPieces = 64;
const std::string kFinalName = "Halvane_linux_x64_2.0.0.tar.gz";

std::string artifact() {
  std::string data;
  std::mt19937 rng(7);
  data.reserve(kPiece * kPieces);
  while (data.size() < kPiece * kPieces) data += static_cast<char>(rng());
  return data;
}

bool is_download_temp(const std::string& name) {
  return name.rfind("HalvaneUpdate-", 0) == 0 && name.size() > 9 && name.substr(name.size() - 9) == ".download";
}

TEST(UpdateDownloadCrash, TheCacheHoldsOnlyTheWholeFileAndTheNextStartClearsWhatAKillLeft) {
  test::TempDir tmp;
  const std::string data = artifact();
  std::atomic<int> server_port{0};
  ScriptedServer server([&](const RecordedRequest& r) {
    if (r.path == "/manifest.json") {
      const std::string url = "http://127.0.0.1:" + std::to_string(server_port.load()) + "/files/" + kFinalName;
      Json payload = test::linux_payload("2.0.0", data, url);
      return ScriptedReply::text(200, test::manifest_body(test::signed_manifest(payload)), "application/json");
    }
    if (r.path != "/files/" + kFinalName) return ScriptedReply::text(404, "missing");
    ScriptedReply reply;
    reply.content_type = "application/octet-stream";
    for (std::size_t i = 0; i < kPieces; ++i) reply.pieces.push_back(data.substr(i * kPiece, kPiece));
    reply.piece_delay_ms = 2;
    return reply;
  });
  server_port = server.port();
  test::write_public_key(tmp / "update_public_key.json");
  test::write_text(tmp / "app-version.json", "{\"version\": \"1.0.0\"}");
  const fs::path user_data = tmp / "data", cache = user_data / "updates";
  BackendOptions options;
  options.env = {{"MORVA_LITE_UPDATE_MANIFEST_URL", server.base_url() + "/manifest.json"},
                 {"MORVA_LITE_UPDATE_PUBLIC_KEY_FILE", (tmp / "update_public_key.json").string()},
                 {"MORVA_LITE_VERSION_FILE", (tmp / "app-version.json").string()},
                 {"MORVA_LITE_USER_DATA_DIR", user_data.string()}};

  // How long one whole download takes in this build on this machine: the
  // kills fall anywhere within one and a half of it.
  int latest_kill_us = 0;
  {
    BackendProcess backend(options);
    auto start = std::chrono::steady_clock::now();
    test::HttpResponse r = backend.get("/api/update/download");
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    ASSERT_TRUE(r.body == data);
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    latest_kill_us = static_cast<int>(took.count() * 3 / 2) + 1000;
  }
  std::mt19937 rng(20261216);
  int downloads_answered = 0, temps_left = 0, finals_left = 0;
  for (int round = 0; round <= kKills; ++round) {
    auto backend = std::make_unique<BackendProcess>(options);
    // What the previous kill left: no temporary download survives a start,
    // and a file under the final name is the whole, checked update.
    std::error_code ec;
    if (fs::is_directory(cache, ec)) {
      for (const auto& e : fs::directory_iterator(cache)) {
        const std::string name = e.path().filename().string();
        EXPECT_FALSE(is_download_temp(name)) << name << " survived the start after kill " << round;
        if (name == kFinalName) {
          EXPECT_EQ(test::read_text(e.path()), data) << "a partial file under the final name";
        }
      }
    }
    if (round == kKills) break;

    const int port = backend->port();
    std::thread client([&] {
      for (;;) {
        try {
          test::HttpResponse r = test::http_get(port, "/api/update/download");
          if (r.status != 200) {
            ADD_FAILURE() << r.status << " " << r.body.substr(0, 200);
            break;
          }
          EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(data.size()));
          if (r.body.size() < data.size()) break;  // the kill cut the answer short
          EXPECT_TRUE(r.body == data) << "the download sent other bytes than the update";
          ++downloads_answered;
        } catch (const std::exception&) {
          break;  // the backend is gone
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, latest_kill_us)(rng)));
    backend.reset();  // SIGKILL, then reaped
    client.join();

    if (fs::is_directory(cache, ec)) {
      for (const auto& e : fs::directory_iterator(cache)) {
        const std::string name = e.path().filename().string();
        if (is_download_temp(name)) {
          ++temps_left;
        } else if (name == kFinalName) {
          ++finals_left;
          EXPECT_EQ(test::read_text(e.path()), data) << "a partial file under the final name after kill " << round;
        } else {
          ADD_FAILURE() << "unexpected file in the update cache: " << name;
        }
      }
    }
  }
  EXPECT_GT(temps_left, 0) << "no kill hit a download in flight";
  EXPECT_GT(downloads_answered, 0) << "no download ever finished";
  std::printf("%d kills, %d downloads answered, %d kills left a temporary download, %d left the final file\n", kKills,
              downloads_answered, temps_left, finals_left);
}

}  // namespace
}  // namespace halvane
