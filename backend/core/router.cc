#include "core/router.h"

#include <boost/asio/ip/address.hpp>
#include <cxxabi.h>

#include <typeinfo>

#include "core/app_error.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/users.h"

namespace halvane {

void Router::add(std::string method, std::string path, RouteFn fn) {
  routes_.push_back({std::move(method), std::move(path), "", true, std::move(fn)});
}

void Router::add_prefix(std::string method, std::string prefix, RouteFn fn, std::string suffix) {
  routes_.push_back({std::move(method), std::move(prefix), std::move(suffix), false, std::move(fn)});
}

const RouteFn* Router::find(const std::string& method, const std::string& path) const {
  for (const auto& r : routes_) {
    if (r.method != method) continue;
    if (r.exact) {
      if (path == r.prefix) return &r.fn;
    } else if (path.rfind(r.prefix, 0) == 0 && path.size() >= r.prefix.size() + r.suffix.size() &&
               path.compare(path.size() - r.suffix.size(), r.suffix.size(), r.suffix) == 0) {
      return &r.fn;
    }
  }
  return nullptr;
}

bool host_allowed(const std::string& host_header) {
  std::string host = ascii_lower(trim(host_header));
  if (host.empty()) return true;
  std::string name;
  if (host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    name = host.substr(1, close - 1);
  } else {
    auto colon = host.find(':');
    name = host.substr(0, colon);
  }
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost") return true;
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  if (!ec) return true;  // IP literals cannot be rebound by DNS
  for (const auto& allowed : settings().allowed_hosts)
    if (name == allowed) return true;
  return false;
}

namespace {

std::string demangled_type(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : mangled;
  std::free(name);
  return out;
}

}  // namespace

void dispatch_request(const Router& router, Handler& h) {
  try {
    if (!host_allowed(h.header("Host").value_or(""))) throw AppError("Forbidden host", 403);
    if (h.method() == "POST" || h.method() == "DELETE") {
      if (auto origin = h.header("Origin")) {
        std::string own = "http://" + h.header("Host").value_or("");
        if (ascii_lower(*origin) != ascii_lower(own)) throw AppError("Cross-origin request refused", 403);
      }
    }
    prepare_request_context(h.header(USER_HEADER), h.header(LEGACY_USER_HEADER));
    if (h.method() == "POST") h.read_json_body();
    if (const RouteFn* fn = router.find(h.method(), h.path())) {
      (*fn)(h);
    } else if (h.method() == "GET") {
      h.serve_static();
    } else {
      throw AppError("Unknown endpoint: " + h.path(), 404);
    }
  } catch (const ClientDisconnected&) {
    throw;
  } catch (const AppError& e) {
    if (h.response_started()) throw;
    h.send_error_json(e.what(), e.status());
  } catch (const std::exception& e) {
    if (h.response_started()) throw;
    std::string detail = "route " + h.method() + " " + h.path() + "\n" + demangled_type(e) + ": " + e.what();
    h.send_error_json(e.what(), 500, detail);
  }
}

}  // namespace halvane
