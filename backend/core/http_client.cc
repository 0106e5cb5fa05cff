/*
 * Sends HTTP requests through libcurl and returns the response, or passes a successful body piece
 * by piece to the caller. http_send runs one send_once per hop and decides between hops what the
 * next request may carry. During a transfer libcurl calls back into the functions here, which
 * share one Exchange on the stack of send_once. Exceptions of the caller's callbacks are parked
 * there and rethrown once libcurl has returned, as they must not unwind through its C code.
 * LineSplitter and parse_url are independent helpers that send nothing.
 */
#include "core/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "common/ascii.h"
#include "common/url.h"
#include "core/lazy_library.h"

namespace halvane {

namespace {

// libcurl is opened on the first outbound call, not linked: linking it makes
// every start of the backend load and relocate some thirty libraries (TLS,
// Kerberos, LDAP, SSH, IDN...) that a session without outbound calls never
// uses. Its headers still give the types and constants.
struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  // libcurl reads the variadic argument by the option's kind, so numbers must be passed as long or
  // curl_off_t exactly; a plain int would be undefined behaviour.
  CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...);
  CURLcode (*easy_perform)(CURL* curl);
  void (*easy_cleanup)(CURL* curl);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

LazyLibrary<CurlApi>& curl_library() {
  // Never destroyed: a call still running at exit may use the table.
  static auto* library = new LazyLibrary<CurlApi>(DEFAULT_HTTP_CLIENT_LIBRARY);
  return *library;
}

// The library, opened and set up once; a failure is thrown as an
// HttpConnectError (nothing was sent) and tried again on the next call.
const CurlApi& curl_api() {
  auto fill = [](void* library, CurlApi& api) {
    resolve_function(library, "curl_global_init", api.global_init);
    resolve_function(library, "curl_easy_init", api.easy_init);
    resolve_function(library, "curl_easy_setopt", api.easy_setopt);
    resolve_function(library, "curl_easy_getinfo", api.easy_getinfo);
    resolve_function(library, "curl_easy_perform", api.easy_perform);
    resolve_function(library, "curl_easy_cleanup", api.easy_cleanup);
    resolve_function(library, "curl_easy_strerror", api.easy_strerror);
    resolve_function(library, "curl_slist_append", api.slist_append);
    resolve_function(library, "curl_slist_free_all", api.slist_free_all);
    // Global set-up belongs to the filling step because it must precede any handle. Throwing here
    // makes the whole load fail with libcurl's own explanation.
    CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) throw std::runtime_error(api.easy_strerror(rc));
  };
  return curl_library().get(fill, [](const std::string& name, const std::string& failure) {
    return HttpConnectError("HTTP client library " + name + " could not be loaded: " + failure);
  });
}

}  // namespace

void set_http_client_library(const std::string& name) { curl_library().set_name(name); }

namespace {

// State of one transfer. easy_perform runs the callbacks on the calling thread, so no lock is
// needed, but the object must outlive that call.
struct Exchange {
  const HttpRequest* request = nullptr;
  const CurlApi* api = nullptr;
  CURL* curl = nullptr;
  HttpResponse response;
  std::exception_ptr sink_error;
  std::size_t body_sent = 0;
  // Set by the first body byte; it also serves later as proof that a server has answered.
  bool status_read = false;
  bool stream_to_sink = false;
  std::chrono::steady_clock::time_point last_data;
  bool idle_timeout = false;
};

// Header lines arrive one at a time; a new status line (after a 100 Continue
// or a redirect) starts the header list afresh.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  ex->last_data = std::chrono::steady_clock::now();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    ex->response.headers.clear();
    // A callback must report every byte as taken; any other count makes libcurl abort the
    // transfer.
    return size * count;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is dropped here.
  if (colon == std::string_view::npos) return size * count;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // Repeated headers stay separate entries in the order received.
  ex->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * count;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  ex->last_data = std::chrono::steady_clock::now();
  if (!ex->status_read) {
    long code = 0;
    ex->api->easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &code);
    ex->response.status = static_cast<int>(code);
    // Only a 2xx body goes to the caller's sink. The text of an error or a redirect is collected
    // in the response instead, so a sink never mistakes it for data.
    ex->stream_to_sink = ex->request->on_data && code >= 200 && code < 300;
    ex->status_read = true;
  }
  if (!ex->stream_to_sink) {
    ex->response.body.append(data, n);
    return n;
  }
  try {
    ex->request->on_data(std::string_view(data, n));
  } catch (...) {
    ex->sink_error = std::current_exception();
    // Stops the transfer; send_once then rethrows the stored exception rather than reporting a
    // write error.
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Asks the caller's `on_wait` whether to go on, and ends the exchange when no
// byte has arrived for the time-out; libcurl's own time-outs bound the whole
// transfer, which a long streamed answer must not be.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  // libcurl calls this about once a second even when nothing moves, so a waiting caller can cancel
  // by throwing.
  if (ex->request->on_wait) {
    try {
      ex->request->on_wait();
    } catch (...) {
      ex->sink_error = std::current_exception();
      return 1;
    }
  }
  auto idle = std::chrono::steady_clock::now() - ex->last_data;
  // Headers, body data and upload reads all reset `last_data`. With a time-out of 30, an answer
  // may run for an hour as long as no gap exceeds 30 seconds.
  if (std::chrono::duration<double>(idle).count() > ex->request->timeout_seconds) {
    ex->idle_timeout = true;
    return 1;
  }
  return 0;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->last_data = std::chrono::steady_clock::now();
  const std::string& body = ex->request->body;
  // Once the whole body is sent this is 0, which libcurl takes as the end of the upload.
  std::size_t n = std::min(size * count, body.size() - ex->body_sent);
  std::copy_n(body.data() + ex->body_sent, n, buffer);
  ex->body_sent += n;
  return n;
}

// The deleters carry the table because the clean-up functions are known only through it.
struct CurlDeleter {
  const CurlApi* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct SlistDeleter {
  const CurlApi* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

}  // namespace

namespace {

// Counts hops after the first request, so one call sends at most eleven requests.
constexpr int MAX_REDIRECTS = 10;

// One exchange, redirects not followed; a redirect's target goes to
// `redirect_url` when asked for.
HttpResponse send_once(const HttpRequest& request, std::string* redirect_url) {
  const CurlApi& api = curl_api();
  std::unique_ptr<CURL, CurlDeleter> curl(api.easy_init(), CurlDeleter{&api});
  if (!curl) throw HttpTransportError("could not create an HTTP client handle");
  Exchange ex;
  ex.request = &request;
  ex.api = &api;
  ex.curl = curl.get();
  // The idle clock starts before connecting, so a silent connection attempt also counts against
  // the time-out.
  ex.last_data = std::chrono::steady_clock::now();

  CURL* c = curl.get();
  char error_text[CURL_ERROR_SIZE] = {0};
  api.easy_setopt(c, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  // Keeps libcurl from using signals for its time-outs, which would affect the other threads of
  // the process.
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  api.easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  // Only the protocols this client is meant for, also across redirects.
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed by http_send, which decides what each hop may carry.
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  long connect_ms = static_cast<long>(request.timeout_seconds * 1000);
  // Zero would mean libcurl's own long default, so 0.0005 seconds, cut to 0 ms, is raised to 1.
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_ms < 1 ? 1L : connect_ms);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  api.easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // Bodies arrive as sent; no content decoding is asked for.
  api.easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);

  if (request.has_body) {
    api.easy_setopt(c, CURLOPT_UPLOAD, 0L);
    api.easy_setopt(c, CURLOPT_POST, 1L);
    // No POSTFIELDS is set, so libcurl pulls the body through on_read without a second copy; the
    // known size lets it announce the length.
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    api.easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    api.easy_setopt(c, CURLOPT_READDATA, &ex);
    // The smallest upload buffer (64 KiB by default): with many chats at
    // once, every open request to the model server holds one.
    api.easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
  }
  if (request.method != "GET" && request.method != "POST") {
    // This replaces only the method word: a PUT with a body still travels by the POST set-up
    // above.
    api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET" && request.has_body) {
    api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
  }

  curl_slist* raw_list = nullptr;
  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    raw_list = api.slist_append(raw_list, line.c_str());
    if (ascii_lower(name) == "expect") has_expect = true;
  }
  // No "Expect: 100-continue" pause before large bodies.
  if (!has_expect) raw_list = api.slist_append(raw_list, "Expect:");
  // libcurl does not copy the list, so it has to live until easy_perform returns.
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_list, SlistDeleter{&api});
  api.easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

  CURLcode rc = api.easy_perform(c);
  // Checked before `rc`, which would show only that a callback stopped the transfer.
  if (ex.sink_error) std::rethrow_exception(ex.sink_error);
  if (rc != CURLE_OK) {
    std::string text = error_text[0] ? error_text : api.easy_strerror(rc);
    // The time-out also ends the transfer from a callback, and libcurl's text would not give that
    // reason.
    if (ex.idle_timeout) {
      text = "timed out after " + std::to_string(static_cast<long>(request.timeout_seconds)) +
             " seconds without data";
    }
    curl_off_t pretransfer = 0;
    api.easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    // Separates failures before anything was sent from those where the server may already have
    // acted. A refused connection, or a time-out while connecting (pre-transfer time still 0), is
    // an HttpConnectError; a connection lost after the request went out is an HttpTransportError.
    bool before_send = rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY ||
                       rc == CURLE_COULDNT_CONNECT || rc == CURLE_SSL_CONNECT_ERROR ||
                       rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CERTPROBLEM ||
                       rc == CURLE_SSL_CACERT_BADFILE || rc == CURLE_UNSUPPORTED_PROTOCOL ||
                       rc == CURLE_URL_MALFORMAT || (pretransfer == 0 && !ex.status_read);
    if (before_send) throw HttpConnectError(text);
    throw HttpTransportError(text);
  }
  // An answer without a body, such as a 204, never reaches on_write, so its status is read here.
  if (!ex.status_read) {
    long code = 0;
    api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    ex.response.status = static_cast<int>(code);
  }
  if (redirect_url) {
    char* location = nullptr;
    api.easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    // libcurl gives the target as an absolute URL in memory owned by the handle, so it is copied
    // before the handle goes.
    if (location) *redirect_url = location;
  }
  return std::move(ex.response);
}

bool same_origin(std::string_view a, std::string_view b) {
  UrlSplit x = split_url(a), y = split_url(b);
  if (x.scheme != y.scheme || url_host_name(x) != url_host_name(y)) return false;
  // A missing port counts as the scheme's default, so writing 443 out for https does not make
  // another origin.
  auto port = [](const UrlSplit& u) { return u.port ? u.port : default_port(u.scheme); };
  return port(x) == port(y);
}

}  // namespace

HttpResponse http_send(const HttpRequest& request) {
  if (!request.follow_redirects) return send_once(request, nullptr);
  std::string next;
  HttpResponse response = send_once(request, &next);
  // The request, body included, is copied only when a redirect actually has to be followed.
  std::optional<HttpRequest> hop;
  for (int redirects = 0; redirects < MAX_REDIRECTS; ++redirects) {
    int status = response.status;
    // When the hops run out, the last redirect answer itself is returned, not an error.
    if (next.empty() || !(status == 301 || status == 302 || status == 303 || status == 307 || status == 308))
      break;
    if (!hop) hop = request;
    // A 303 always turns into a GET, a 301 or 302 only when the method was POST. 307 and 308
    // repeat the method and body unchanged.
    if (status == 303 || ((status == 301 || status == 302) && hop->method == "POST")) {
      hop->method = "GET";
      hop->has_body = false;
      hop->body.clear();
    }
    // The comparison is with the first URL, not the previous hop. Headers removed here stay
    // removed even if a later hop leads back to the original origin.
    if (!same_origin(request.url, next)) {
      std::erase_if(hop->headers, [&](const auto& header) {
        std::string name = ascii_lower(header.first);
        return std::any_of(request.origin_only_headers.begin(), request.origin_only_headers.end(),
                           [&](const std::string& secret) { return ascii_lower(secret) == name; });
      });
    }
    hop->url = std::move(next);
    // send_once writes `next` only when there is a target, so an old value left here would be
    // followed again.
    next.clear();
    response = send_once(*hop, &next);
  }
  return response;
}

// Feeding "ab\ncd" and then "e\n" reports "ab" at once and "cde" on the second call. The newline
// is removed, but a carriage return before it stays.
void LineSplitter::feed(std::string_view piece) {
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = piece.find('\n', start);
    if (nl == std::string_view::npos) break;
    if (pending_.empty()) {
      // The line is a view into `piece` here, so the callback must copy what it wants to keep.
      on_line_(piece.substr(start, nl - start));
    } else {
      pending_.append(piece.substr(start, nl - start));
      std::string line = std::move(pending_);
      // Emptied before the callback runs, so an exception from it cannot leave the old line to be
      // joined to the next.
      pending_.clear();
      on_line_(line);
    }
    start = nl + 1;
  }
  pending_.append(piece.substr(start));
}

// Reports a last line that had no newline; call it once after the final piece. Text that ended in
// a newline adds no empty line.
void LineSplitter::finish() {
  if (pending_.empty()) return;
  std::string line = std::move(pending_);
  pending_.clear();
  on_line_(line);
}

UrlParts parse_url(std::string_view url) {
  UrlParts parts;
  UrlSplit split = split_url(url);
  // Text without a host part gives empty parts instead of an error.
  if (!split.has_authority) return parts;
  parts.scheme = split.scheme;
  parts.host = url_host_name(split);
  // Port 0 means that the URL names none; the scheme's default is not filled in.
  parts.port = split.port.value_or(0);
  return parts;
}

}  // namespace halvane
