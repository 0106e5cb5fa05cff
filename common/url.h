// Splitting an absolute URL ("scheme://[user@]host[:port][/path][?query]
// [#fragment]") into the parts the programs need: the backend compares model
// server hosts and redirect targets, the shell probes the backend's address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvane {

struct UrlSplit {
  std::string scheme;          // lower case
  bool has_authority = false;  // "//" follows the scheme
  std::string host;            // as written; IPv6 literals keep their brackets
  std::optional<std::uint16_t> port;  // the explicit port, when one is written
  std::string path;            // up to "?" or "#", as written (may be empty)
  std::string error;           // empty when the URL is well formed
};

// Never throws; a malformed URL has `error` set ("relative URL without a
// base", "invalid IPv6 address", "empty host", "invalid port number") and
// whatever parts could be read.
UrlSplit split_url(std::string_view text);

// The host in lower case, without the brackets of an IPv6 literal.
std::string url_host_name(const UrlSplit& url);

// A model server's base address as the user typed it, made uniform: blanks
// around it and every trailing "/" removed. Nullopt unless it is an http or
// https URL with a host and nothing the routes could not be appended to (no
// user part, query or fragment, no blanks or control characters inside).
std::optional<std::string> normalized_server_url(std::string_view text);

// The scheme's usual port (http/ws 80, https/wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace halvane
