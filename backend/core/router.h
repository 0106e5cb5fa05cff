// The route table and the request frame around it: the host and origin
// checks, the request context, the JSON body of POST, route lookup, and the
// one place where failures become the JSON error shape.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/http_server.h"

namespace halvane {

using RouteFn = std::function<void(Handler&)>;

class Router {
 public:
  // Exact path.
  void add(std::string method, std::string path, RouteFn fn);
  // Path beginning with `prefix` (and, when given, ending with `suffix`).
  void add_prefix(std::string method, std::string prefix, RouteFn fn, std::string suffix = "");

  // The first matching route, or nullptr.
  const RouteFn* find(const std::string& method, const std::string& path) const;

 private:
  struct Route {
    std::string method, prefix, suffix;
    bool exact;
    RouteFn fn;
  };
  std::vector<Route> routes_;
};


// The whole request frame for one request: checks, context, routing, errors.
void dispatch_request(const Router& router, Handler& handler);

// Whether a Host header names this machine (loopback, an IP literal, or a
// name of MORVA_LITE_ALLOWED_HOSTS). Guards against DNS rebinding.
bool host_allowed(const std::string& host_header);

}  // namespace halvane
