/*
 * Finds the handler for a request and runs it inside a frame of checks and error handling. The add
 * functions fill a table that find() walks in order of registration, so that order decides between
 * routes that overlap. dispatch_request() first refuses bad Host, Origin and Sec-Fetch-Site
 * headers, then reads the JSON body of a POST, then calls the route or serves a static file.
 * Failures travel as exceptions and become a JSON answer at the end, unless a response has already
 * begun.
 */
#include "core/router.h"

#include <boost/asio/ip/address.hpp>
#include <cxxabi.h>

#include <iostream>
#include <typeinfo>

#include "common/utf8.h"
#include "core/app_error.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/users.h"

namespace halvane {

void Router::add(std::string method, std::string path, RouteFn fn, RouteKind kind) {
  routes_.push_back({std::move(method), std::move(path), "", true, std::move(fn), kind});
}

void Router::add_prefix(std::string method, std::string prefix, RouteFn fn, std::string suffix, RouteKind kind) {
  routes_.push_back({std::move(method), std::move(prefix), std::move(suffix), false, std::move(fn), kind});
}

void Router::add_quick(std::string path, RouteFn fn) {
  routes_.push_back({"GET", std::move(path), "", true, std::move(fn), RouteKind::Reads, true});
}

bool Router::quick(const std::string& method, const std::string& path) const {
  const Route* route = find(method, path);
  return route ? route->quick : method == "GET";
}

const Router::Route* Router::find(const std::string& method, const std::string& path) const {
  for (const auto& r : routes_) {
    if (r.method != method) continue;
    // The length test keeps prefix and suffix from sharing characters: with prefix "/a/" and
    // suffix "/b", the path "/a/b" has 4 characters where 3 + 2 are needed, so it does not match,
    // while "/a/x/b" does.
    if (r.exact) {
      if (path == r.prefix) return &r;
    } else if (path.rfind(r.prefix, 0) == 0 && path.size() >= r.prefix.size() + r.suffix.size() &&
               path.compare(path.size() - r.suffix.size(), r.suffix.size(), r.suffix) == 0) {
      return &r;
    }
  }
  return nullptr;
}

namespace {

// ":" and a port of 1 to 5 digits between 1 and 65535, or nothing.
bool port_part_valid(std::string_view rest) {
  if (rest.empty()) return true;
  // The size counts the colon, so 2 to 6 means 1 to 5 digits; the number built below stays at or
  // under 99999 and cannot overflow.
  if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
  unsigned port = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  return port >= 1 && port <= 65535;
}

}  // namespace

bool api_path(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

bool host_allowed(const std::string& host_header) {
  std::string host = ascii_lower(trim(host_header));
  if (host.empty()) return true;
  std::string name;
  std::string_view rest;
  if (host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    name = host.substr(1, close - 1);
    rest = std::string_view(host).substr(close + 1);
  } else {
    // A bare "::1" splits at its first colon into an empty name and the rest "::1", which fails as
    // a port: IPv6 needs its brackets.
    auto colon = host.find(':');
    name = host.substr(0, colon);
    if (colon != std::string::npos) rest = std::string_view(host).substr(colon);
  }
  // Anything after the port (".evil.test", "@evil.test") would make the
  // value name another machine to whoever reads it more loosely.
  if (!port_part_valid(rest)) return false;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  if (name == "localhost") return true;
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  if (!ec) return true;  // IP literals cannot be rebound by DNS
  for (const auto& allowed : settings().allowed_hosts)
    if (name == allowed) return true;
  return false;
}

std::optional<std::string> foreign_request_refusal(const std::optional<std::string>& sec_fetch_site,
                                                   const std::optional<std::string>& origin,
                                                   const std::string& host) {
  if (origin && ascii_lower(trim(*origin)) != ascii_lower("http://" + trim(host)))
    return std::string("Cross-origin request refused");
  if (sec_fetch_site) {
    // "cross-site" and "same-site" name another page's request; an unknown
    // value is taken as one too.
    std::string site = ascii_lower(trim(*sec_fetch_site));
    if (site != "same-origin" && site != "none") return std::string("Cross-site request refused");
  }
  return std::nullopt;
}

std::string hide_absolute_paths(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char before = i == 0 ? ' ' : text[i - 1];
    bool starts = text[i] == '/' && i + 1 < text.size() && text[i + 1] != '/' && text[i + 1] != ' ' &&
                  (before == ' ' || before == '\'' || before == '"' || before == '[' || before == '(' ||
                   before == '\n');
    if (!starts) {
      out += text[i++];
      continue;
    }
    // A quoted or bracketed path runs to its closing mark (it may hold
    // blanks); any other to the next blank.
    char close = before == '\'' ? '\'' : before == '"' ? '"' : before == '[' ? ']' : before == '(' ? ')' : '\0';
    std::size_t end = i;
    while (end < text.size() && (close ? text[end] != close : text[end] != ' ' && text[end] != '\n')) ++end;
    // "/srv/data/" must lose its last slash before the name is cut out, or the name would be
    // empty; it becomes "…/data".
    std::string_view path = text.substr(i, end - i);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::string_view name = path.substr(path.rfind('/') + 1);
    out += "…/";
    out += name;
    i = end;
  }
  return out;
}

namespace {

std::string demangled_type(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  // The demangler allocates its result with malloc, so it is copied into out before the free; on
  // failure the raw name serves.
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : mangled;
  std::free(name);
  return out;
}

}  // namespace

void dispatch_request(const Router& router, Handler& h) {
  try {
    // A header given twice could be read one way here and another way by
    // whatever stands in between: refused.
    if (h.header_count("Host") > 1 || !host_allowed(h.header("Host").value_or("")))
      throw AppError("Forbidden host", 403);
    if (h.header_count("Origin") > 1) throw AppError("Cross-origin request refused", 403);
    if (h.header_count("Sec-Fetch-Site") > 1) throw AppError("Cross-site request refused", 403);
    // Looked up before the origin check, because a GET outside /api is refused there by its
    // route's kind.
    const Router::Route* route = router.find(h.method(), h.path());
    if (h.method() != "GET" || api_path(h.path()) || (route && route->kind == RouteKind::Effectful)) {
      if (auto refusal = foreign_request_refusal(h.header("Sec-Fetch-Site"), h.header("Origin"),
                                                 h.header("Host").value_or("")))
        throw AppError(*refusal, 403);
    }
    // The body comes after the checks and before the route, which can rely on it; a POST to an
    // unknown path is read too before its 404.
    if (h.method() == "POST") h.read_json_body();
    if (route) {
      route->fn(h);
    } else if (h.method() == "GET") {
      h.serve_static();
    } else {
      throw AppError("Unknown endpoint: " + h.path(), 404);
    }
  } catch (const ClientDisconnected&) {
    // Nobody is left to answer, so this goes to the caller before the handlers below can try.
    throw;
  } catch (const AppError& e) {
    // Once part of a response is out, a JSON error would land in the middle of it, so the caller
    // gets the exception instead.
    if (h.response_started()) throw;
    h.send_error_json(e.what(), e.status());
  } catch (const std::exception& e) {
    if (h.response_started()) throw;
    if (auto* system = dynamic_cast<const std::system_error*>(&e)) {
      if (auto client = path_client_error(*system)) return h.send_error_json(client->what(), client->status());
    }
    // The whole story goes to the log; the client gets it without this
    // machine's folders.
    std::string what = e.what();
    std::string kind = demangled_type(e);
    std::cerr << "halvane-backend: \"" << utf8_escape_invalid(h.request_line()) << "\" failed: " << kind << ": "
              << utf8_escape_invalid(what) << std::endl;
    std::string shown = hide_absolute_paths(what);
    h.send_error_json(shown, 500, "route " + h.method() + " " + h.path() + "\n" + kind + ": " + shown);
  }
}

}  // namespace halvane
