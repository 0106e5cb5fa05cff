// The HTTP server under hostile clients, against the real halvane-backend:
// idle and slow connections are closed at their deadline, a deeply nested or
// chunked body is handled, the connection limit answers 503, and afterwards
// the backend's threads and descriptors return to what they were at rest.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "support/backend_process.h"
#include "support/raw_connection.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BackendOptions;
using test::BackendProcess;
using test::HttpResponse;
using test::RawConnection;
using test::descriptors_of;
using test::threads_of;
using test::wait_until;

// Deadline of the backends below, in seconds: short, so the tests end soon.
constexpr int kDeadline = 2;

// Enough descriptors in this process for the idle connections (bounded).
void allow_descriptors(rlim_t wanted) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur >= wanted) return;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) GTEST_SKIP() << "descriptor limit too low";
  limit.rlim_cur = wanted;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

BackendOptions short_deadlines(std::map<std::string, std::string> extra = {}) {
  BackendOptions o;
  o.env["MORVA_LITE_REQUEST_TIMEOUT"] = std::to_string(kDeadline);
  for (auto& [k, v] : extra) o.env[k] = v;
  return o;
}

struct Idle {
  std::size_t threads = 0, descriptors = 0;
};

// The backend at rest: request threads left over from the readiness probe
// have ended (they end after a deadline of idleness).
Idle at_rest(const BackendProcess& b) {
  std::this_thread::sleep_for(std::chrono::seconds(kDeadline + 1));
  return {threads_of(b.pid()), descriptors_of(b.pid())};
}

bool back_to_rest(const BackendProcess& b, const Idle& idle) {
  return wait_until(
      [&] { return threads_of(b.pid()) <= idle.threads && descriptors_of(b.pid()) <= idle.descriptors; }, 60s);
}

TEST(ServerUnderHostileClients, KeepsAnsweringAndReturnsToRest) {
  allow_descriptors(4096);
  BackendProcess b(short_deadlines());
  const Idle idle = at_rest(b);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(b.port()) + "\r\n";

  // A normal client asks all along.
  std::atomic<bool> attacking{true};
  std::atomic<int> answered{0}, failed{0};
  std::thread normal([&] {
    while (attacking) {
      try {
        HttpResponse r = b.get("/api/access");
        (r.status == 200 ? answered : failed)++;
      } catch (const std::exception&) {
        ++failed;
      }
      std::this_thread::sleep_for(20ms);
    }
  });

  // 1,000 connections that never send a byte.
  std::vector<RawConnection> idle_connections;
  for (int i = 0; i < 1000; ++i) idle_connections.emplace_back(b.port());

  // Slow clients: a head one byte at a time, and a body that stops halfway.
  std::vector<RawConnection> slow;
  for (int i = 0; i < 10; ++i) {
    slow.emplace_back(b.port());
    slow.back().send("GET /api/access HTTP/1.0\r\nX-Slow: ");
  }
  RawConnection half_body(b.port());
  half_body.send("POST /api/access HTTP/1.0\r\n" + host + "Content-Length: 100\r\n\r\n{\"full_access\":");

  // A body nested 100,000 levels deep is refused as invalid JSON; the backend lives on.
  std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  HttpResponse nested = test::http_request(b.port(), "POST", "/api/access", deep);
  EXPECT_EQ(nested.status, 400) << nested.body;
  std::string error = nested.json()["error"].get<std::string>();
  EXPECT_EQ(error.rfind("Invalid JSON body: nesting deeper than 512 levels", 0), 0u) << error;
  // Within the limit it is still JSON like any other.
  std::string within = "{\"a\":" + std::string(500, '[') + std::string(500, ']') + ",\"full_access\":false}";
  EXPECT_EQ(test::http_request(b.port(), "POST", "/api/access", within).status, 200);

  // A chunked body is read, not taken for an empty one.
  HttpResponse chunked = test::http_raw(b.port(), "POST /api/access HTTP/1.1\r\n" + host +
                                                      "X-Halvane-Token: " + b.token() + "\r\n"
                                                      "Transfer-Encoding: chunked\r\n\r\n"
                                                      "9\r\n{\"full_ac\r\n" "b\r\ncess\":true}\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 200) << chunked.body;
  EXPECT_EQ(chunked.body, R"({"full_access":true,"allow_commands":true})");
  EXPECT_EQ(b.get("/api/access").json()["full_access"], true);

  // Invalid bytes in the request line are answered and logged escaped.
  HttpResponse invalid = test::http_raw(b.port(), "GET /\xff\xfe HTTP/1.0\r\n" + host + "\r\n");
  EXPECT_EQ(invalid.status, 404);

  // The slow clients keep sending a byte a second until the server closes them.
  bool slow_closed = wait_until(
      [&] {
        bool all = true;
        for (auto& c : slow) all = !c.send("x") && all;
        std::this_thread::sleep_for(1s);
        return all;
      },
      30s);
  EXPECT_TRUE(slow_closed) << "slow clients were not cut off at the head deadline";
  EXPECT_TRUE(wait_until([&] { return half_body.closed_by_server(); }, 30s))
      << "a body that stopped halfway was not cut off";
  // Idle connections are closed at the head deadline too.
  EXPECT_TRUE(wait_until(
      [&] {
        for (auto& c : idle_connections)
          if (!c.closed_by_server()) return false;
        return true;
      },
      30s));

  attacking = false;
  normal.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(failed.load(), 0) << "the normal client was refused while the attack went on";

  idle_connections.clear();
  slow.clear();
  EXPECT_TRUE(back_to_rest(b, idle)) << "threads " << threads_of(b.pid()) << " (at rest " << idle.threads
                                     << "), descriptors " << descriptors_of(b.pid()) << " (at rest "
                                     << idle.descriptors << ")";
  EXPECT_EQ(b.get("/api/access").status, 200);
  std::string out = b.stdout_text();
  EXPECT_NE(out.find("\"GET /\\xff\\xfe HTTP/1.0\" 404 -\n"), std::string::npos) << out.substr(0, 2000);
}

TEST(ServerUnderHostileClients, ConnectionsPastTheLimitGet503) {
  // A longer deadline here: the held connections must outlive the probe
  // even on a busy machine (under the sanitizers, beside the crash tests, a
  // start and the first answers can take many seconds).
  BackendProcess b(short_deadlines({{"MORVA_LITE_MAX_CONNECTIONS", "20"}, {"MORVA_LITE_REQUEST_TIMEOUT", "60"}}));
  // Five more than the limit are held: those are refused at once, and the
  // limit stays full even if the loaded machine drops one of the first 20
  // (a run under the sanitizers beside the crash tests saw the probe served
  // for 50 s, which only a held connection gone uncounted explains).
  std::vector<RawConnection> held;
  for (int i = 0; i < 25; ++i) held.emplace_back(b.port());
  // Every held connection counts once the server has accepted it.
  HttpResponse busy;
  ASSERT_TRUE(wait_until(
      [&] {
        busy = b.get("/api/access");
        return busy.status == 503;
      },
      50s))
      << busy.status_line;
  ASSERT_GE(busy.headers.size(), 2u);
  EXPECT_EQ(busy.headers[0].first, "Server");
  EXPECT_EQ(busy.headers[1].first, "Date");
  EXPECT_EQ(busy.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(busy.body, R"({"ok":false,"error":"Server is busy: too many connections"})");
  // Once the held connections are gone, their places are given back and
  // requests are served again. They are closed here rather than left to the
  // long deadline above (a minute of waiting in every build); that idle
  // connections are closed at the deadline, and that the server then returns
  // to rest, KeepsAnsweringAndReturnsToRest shows.
  held.clear();
  EXPECT_TRUE(wait_until([&] { return b.get("/api/access").status == 200; }, 90s));
}

TEST(ServerUnderHostileClients, RequestThreadsAreBoundedAndReused) {
  BackendProcess b(short_deadlines({{"MORVA_LITE_MAX_REQUEST_THREADS", "3"}}));
  const Idle idle = at_rest(b);
  std::atomic<bool> running{true};
  std::atomic<std::size_t> most{0};
  std::thread watcher([&] {
    while (running) {
      most = std::max<std::size_t>(most, threads_of(b.pid()));
      std::this_thread::sleep_for(2ms);
    }
  });
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  // A route that runs on a request thread (quick ones such as /api/access
  // are answered on the I/O threads).
  for (int t = 0; t < 16; ++t)
    clients.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (b.get("/api/config").status == 200) ++ok;
    });
  for (auto& c : clients) c.join();
  running = false;
  watcher.join();
  EXPECT_EQ(ok.load(), 16 * 20);
  EXPECT_LE(most.load(), idle.threads + 3);
  EXPECT_TRUE(back_to_rest(b, idle));
}

TEST(ServerUnderHostileClients, BodyRulesAtTheEdges) {
  BackendProcess b(short_deadlines({{"MORVA_LITE_MAX_BODY_BYTES", "100"}}));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(b.port()) + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string error;  // empty: not an error answer
  } cases[] = {
      {"chunked past the limit", "POST /api/access HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" +
                                     "70\r\n" + std::string(0x70, ' ') + "\r\n0\r\n\r\n",
       413, "Request body is too large (more than 100 bytes)"},
      {"announced past the limit", "POST /api/access HTTP/1.0\r\n" + host + "Content-Length: 5000\r\n\r\n", 413,
       "Request body is too large (5000 bytes)"},
      {"bad chunk syntax", "POST /api/access HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       "Bad request syntax"},
      {"no length and no chunks", "POST /api/access HTTP/1.0\r\n" + host + "\r\n", 200, ""},
      {"length and body on a GET", "GET /api/access HTTP/1.0\r\n" + host + "Content-Length: 2\r\n\r\n{}", 200, ""},
  };
  for (const auto& c : cases) {
    HttpResponse r = test::http_raw(b.port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.json()["error"], c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace halvane
