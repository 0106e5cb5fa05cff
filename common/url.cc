/*
 * Cuts a URL at its delimiters from left to right, checks host and port on the way, and builds the
 * model server address check on that split. The split records the first problem it meets and still
 * returns the parts it read, so callers must look at the error before using them. Nothing is
 * percent-decoded, and the host keeps its case until url_host_name lowers it for comparing.
 */
#include "common/url.h"

namespace halvane {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool special_scheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

}  // namespace

UrlSplit split_url(std::string_view text) {
  UrlSplit url;
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    url.error = "relative URL without a base";
    return url;
  }
  url.scheme = lower_ascii(text.substr(0, colon));
  bool scheme_ok = url.scheme[0] >= 'a' && url.scheme[0] <= 'z';
  for (char c : url.scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) scheme_ok = false;
  // A bad scheme does not end the split: the later parts are still filled in, and fail() keeps
  // this first message.
  if (!scheme_ok) url.error = "relative URL without a base";
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") {
    url.path = std::string(rest.substr(0, rest.find_first_of("?#")));
    return url;  // no authority: no host
  }
  url.has_authority = true;
  rest.remove_prefix(2);
  // The authority is cut off before "@" is looked for, so an "@" in the path or query cannot
  // change the host: "//a/b@c" has host "a".
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last "@" ends the user part: "u@x@h" leaves "h".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  url.path = std::string(tail.substr(0, tail.find_first_of("?#")));

  auto fail = [&](const char* why) {
    if (url.error.empty()) url.error = why;
  };
  std::string_view port_text;
  bool has_port = false;
  // Brackets come first because an IPv6 literal has colons of its own: "[::1]:8080" gives host
  // "[::1]" and port text "8080".
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      url.host = std::string(authority);
      fail("invalid IPv6 address");
      return url;
    }
    url.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') fail("invalid IPv6 address");
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    std::size_t c = authority.find(':');
    url.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(c + 1);
    }
  }
  if (url.host.empty() && special_scheme(url.scheme)) fail("empty host");
  // A colon with nothing after it is accepted and leaves the port unset.
  if (has_port && !port_text.empty()) {
    unsigned value = 0;
    // Five digits cannot overflow `value`, so 99999 reaches the range check and fails there;
    // longer text is refused whatever the loop adds up.
    bool digits = port_text.size() <= 5;
    for (char c : port_text) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (!digits || value > 65535)
      fail("invalid port number");
    else
      url.port = static_cast<std::uint16_t>(value);
  }
  return url;
}

std::string url_host_name(const UrlSplit& url) {
  std::string_view host = url.host;
  if (!host.empty() && host.front() == '[') {
    host.remove_prefix(1);
    if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  }
  return lower_ascii(host);
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<std::string> normalized_server_url(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // unsigned, they pass.
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || c == '@' || c == '?' || c == '#' || c == '\\') return std::nullopt;
  }
  UrlSplit url = split_url(text);
  if (!url.error.empty() || !url.has_authority || url.host.empty()) return std::nullopt;
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  return std::string(text);
}

}  // namespace halvane
