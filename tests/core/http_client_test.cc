/*
 * A scripted server inside the test records what it was sent and answers with chosen statuses,
 * pieces and delays, so both sides of an exchange can be checked. http_send returns error statuses
 * as ordinary answers; it throws HttpConnectError when no connection is made or libcurl cannot be
 * loaded, and HttpTransportError when an exchange under way stalls or breaks off. With on_data
 * set, a successful body goes to that sink piece by piece, and LineSplitter puts the pieces
 * together into lines. The library name is state that outlasts a single test, so the case that
 * changes it has to put it back.
 */
#include "core/http_client.h"

#include <gtest/gtest.h>

#include "core/app_error.h"
#include "support/http_client.h"
#include "support/scripted_server.h"

namespace halvane {
namespace {

using test::RecordedRequest;
using test::ScriptedReply;
using test::ScriptedServer;

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  ScriptedServer server([](const RecordedRequest& r) {
    ScriptedReply reply = ScriptedReply::text(201, "got " + r.body);
    return reply;
  });
  HttpRequest request;
  request.method = "POST";
  request.url = server.base_url() + "/x?y=1";
  request.headers = {{"Content-Type", "application/json"}, {"X-Custom", "v"}};
  // Nine characters but ten bytes, since the Cyrillic letter takes two in UTF-8: a length counted
  // in characters would cut the echoed body short.
  request.body = R"({"a":"б"})";
  request.has_body = true;
  HttpResponse response = http_send(request);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, R"(got {"a":"б"})");
  auto sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/x?y=1");
  EXPECT_EQ(sent[0].header("X-Custom"), "v");
  EXPECT_FALSE(sent[0].header("Expect"));
  // Starts as false, so a missing header fails the check just as a wrong value does.
  bool has_content_type = false;
  for (const auto& [k, v] : response.headers)
    if (k == "Content-Type") has_content_type = v == "text/plain";
  EXPECT_TRUE(has_content_type);
}

TEST(HttpClient, ErrorStatusesAreAnswersNotFailures) {
  ScriptedServer server([](const RecordedRequest&) { return ScriptedReply::text(503, "busy"); });
  HttpRequest request;
  request.url = server.base_url() + "/";
  std::string streamed;
  // The sink is set here only to show that an error's body bypasses it and stays in the response.
  request.on_data = [&](std::string_view piece) { streamed += piece; };
  HttpResponse response = http_send(request);
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, "busy");  // not handed to the sink
  EXPECT_TRUE(streamed.empty());
}

TEST(HttpClient, UnreachableServerIsAConnectError) {
  HttpRequest request;
  // The first address is valid but has no listener; the second fails earlier, at the name lookup,
  // because .invalid is reserved and never resolves. Both must give the same error type.
  request.url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/";
  request.timeout_seconds = 2;
  EXPECT_THROW(http_send(request), HttpConnectError);
  request.url = "http://no-such-host.invalid/";
  EXPECT_THROW(http_send(request), HttpConnectError);
}

// libcurl is opened on the first call. A library that cannot be opened, or
// is not libcurl, fails each call with an error naming it and sends nothing;
// once the library is there again, calls go through.
TEST(HttpClient, AMissingLibraryIsAClearConnectErrorNotACrash) {
  ScriptedServer server([](const RecordedRequest&) { return ScriptedReply::text(200, "ok"); });
  HttpRequest request;
  request.url = server.base_url() + "/";
  // The destructor runs however the test is left, so a failure halfway cannot leave later tests
  // with a library that does not load.
  struct Restore {
    ~Restore() { set_http_client_library(DEFAULT_HTTP_CLIENT_LIBRARY); }
  } restore;
  const struct {
    std::string library;
    std::string reason;
  } cases[] = {
      {"libhalvane-no-such-curl.so.4", "cannot open shared object file"},
      {"/nonexistent/libcurl.so.4", "No such file or directory"},
      {"libm.so.6", "curl_global_init"},  // opens, but is not libcurl
  };
  for (const auto& c : cases) {
    set_http_client_library(c.library);
    // The second call shows that a failed load leaves nothing half set up: it must fail with the
    // same text.
    for (int call = 0; call < 2; ++call) {
      try {
        http_send(request);
        ADD_FAILURE() << c.library << " sent a request";
      } catch (const HttpConnectError& e) {
        std::string text = e.what();
        std::string head = "HTTP client library " + c.library + " could not be loaded: ";
        // rfind from position 0 is a "starts with" check; the reason is then searched for after
        // the head, so the library's name cannot supply it.
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        EXPECT_NE(text.find(c.reason, head.size()), std::string::npos) << text;
      }
    }
  }
  EXPECT_TRUE(server.requests().empty());
  set_http_client_library(DEFAULT_HTTP_CLIENT_LIBRARY);
  HttpResponse response = http_send(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "ok");
}

TEST(HttpClient, StreamedBodyArrivesInPiecesAndSinkErrorsPassThrough) {
  ScriptedServer server([](const RecordedRequest&) {
    ScriptedReply reply;
    reply.pieces = {"one\n", "two\n", "three"};
    reply.piece_delay_ms = 20;
    return reply;
  });
  HttpRequest request;
  request.url = server.base_url() + "/";
  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); });
  request.on_data = [&](std::string_view piece) { splitter.feed(piece); };
  HttpResponse response = http_send(request);
  // "three" has no newline after it, so it is handed over only by finish().
  splitter.finish();
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));

  // An exception thrown in the sink must leave http_send with its own type.
  request.on_data = [](std::string_view) { throw ClientDisconnected(); };
  EXPECT_THROW(http_send(request), ClientDisconnected);
}

TEST(HttpClient, TimeLimitBoundsEachWaitNotTheWholeExchange) {
  ScriptedServer server([](const RecordedRequest& r) {
    ScriptedReply reply;
    reply.pieces = {"a", "b", "c", "d", "e", "f", "g", "h"};
    // Eight pieces have seven gaps: 7 x 400 ms is 2.8 s, over the 2 s limit in total though each
    // wait is far below it. A single 3 s gap is over it.
    reply.piece_delay_ms = r.target == "/stall" ? 3000 : 400;
    return reply;
  });
  HttpRequest request;
  request.url = server.base_url() + "/steady";
  request.timeout_seconds = 2;
  HttpResponse response = http_send(request);  // about 2.8 s in all
  EXPECT_EQ(response.body, "abcdefgh");
  request.url = server.base_url() + "/stall";
  EXPECT_THROW(http_send(request), HttpTransportError);
}

TEST(HttpClient, DroppedConnectionAfterSendingIsATransportError) {
  ScriptedServer server([](const RecordedRequest&) { return ScriptedReply::dropped(); });
  HttpRequest request;
  request.url = server.base_url() + "/";
  EXPECT_THROW(http_send(request), HttpTransportError);
}

TEST(LineSplitter, JoinsLinesAcrossPieces) {
  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); });
  // Only the newline is cut off, so "\r" stays on the first line and the empty line is reported
  // too. The "da" after it waits for the next piece. The text ends in a newline, so finish() must
  // not add a fourth line.
  splitter.feed("da");
  splitter.feed("ta: 1\r\n\nda");
  splitter.feed("ta: 2\n");
  splitter.finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"data: 1\r", "", "data: 2"}));
}

// Scheme and host come out in lower case, without brackets or user name and password, and port 0
// means that none was written. Without "://" nothing is taken apart, so "localhost:11434" gives no
// host either.
TEST(ParseUrl, SchemeHostAndPort) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    int port;
  } cases[] = {{"http://127.0.0.1:11434", "http", "127.0.0.1", 11434},
               {"HTTPS://Relay.Example.COM/v1", "https", "relay.example.com", 0},
               {"http://[::1]:8080/x", "http", "::1", 8080},
               {"http://user:pw@host:99", "http", "host", 99},
               {"localhost:11434", "", "", 0}};
  for (const auto& c : cases) {
    UrlParts p = parse_url(c.url);
    EXPECT_EQ(p.scheme, c.scheme) << c.url;
    EXPECT_EQ(p.host, c.host) << c.url;
    EXPECT_EQ(p.port, c.port) << c.url;
  }
}

}  // namespace
}  // namespace halvane
