// The route table and the request frame around it: the host and origin
// checks, the JSON body of POST, route lookup, and the one place where
// failures become the JSON error shape.
//
// Requests from other sites: a browser lets any page it shows send requests
// here (an <img>, a <script>, a form, a fetch without CORS). Such a page
// cannot read the answers, but the request itself may act, and even a GET
// that only reads may leave something behind (a listing writes its chat
// index). So every request to the API ("/api" and below), every POST and
// DELETE, and every GET route registered as effectful, is refused before
// any route runs when the browser says the request comes from another site
// (Sec-Fetch-Site) or from another origin (Origin); only the web
// interface's own files load for such a page. Clients that send neither
// header (curl, the desktop shell, tests) are not browsers' pages and pass.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_server.h"

namespace halvane {

using RouteFn = std::function<void(Handler&)>;

// What a GET route does besides reading: Effectful routes contact another
// server (the model server, the GPU host, the update server) or write a
// file, and are refused to other sites' pages wherever they lie. Every API
// route, and every POST and DELETE, is refused to them whatever it is
// registered as.
enum class RouteKind { Reads, Effectful };

class Router {
 public:
  struct Route {
    std::string method, prefix, suffix;
    bool exact;
    RouteFn fn;
    RouteKind kind;
    bool quick = false;  // answered on the I/O thread (see QuickRequest)
  };

  // Exact path.
  void add(std::string method, std::string path, RouteFn fn, RouteKind kind = RouteKind::Reads);
  // Path beginning with `prefix` (and, when given, ending with `suffix`).
  void add_prefix(std::string method, std::string prefix, RouteFn fn, std::string suffix = "",
                  RouteKind kind = RouteKind::Reads);

  // An exact-path GET route whose answer takes microseconds and never waits:
  // answered on the I/O thread that read the request.
  void add_quick(std::string path, RouteFn fn);
  // The first matching route, or nullptr.
  const Route* find(const std::string& method, const std::string& path) const;
  // Whether the request is answered on the I/O thread: a quick route, or a
  // GET that no route takes (a file of the web interface).
  bool quick(const std::string& method, const std::string& path) const;

 private:
  std::vector<Route> routes_;
};


// The whole request frame for one request: checks, routing, errors. Who the
// request acts for is the routes' business (api/routes.cc builds a
// RequestScope for each request that needs one).
void dispatch_request(const Router& router, Handler& handler);

// Whether a request path belongs to the API ("/api" or below it): refused
// to other sites' pages whatever the method.
bool api_path(std::string_view path);

// Whether a Host header names this machine (loopback, an IP literal, or a
// name of MORVA_LITE_ALLOWED_HOSTS). Guards against DNS rebinding. The value
// is a host name, an IPv4 address or a bracketed IPv6 address, then at most
// ":" and a port of digits (1 to 65535), and nothing else; an empty value
// (an HTTP/1.0 request without Host) passes.
bool host_allowed(const std::string& host_header);

// Whether a request may act on behalf of the page that sent it: its
// Sec-Fetch-Site, when present, is "same-origin" or "none", and its Origin,
// when present, is "http://" followed by its own Host. nullopt: it may;
// otherwise the reason for the 403.
std::optional<std::string> foreign_request_refusal(const std::optional<std::string>& sec_fetch_site,
                                                   const std::optional<std::string>& origin,
                                                   const std::string& host);

// `text` with every absolute path in it cut to its last name ("…/name"), for
// messages that go to a client: the folders of this machine stay in the log.
std::string hide_absolute_paths(std::string_view text);

}  // namespace halvane
