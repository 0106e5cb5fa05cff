// What the server reads from a request besides its head: the query of the
// target (percent decoding, "+" as blank, the path split from the query) and
// the JSON body's checks. Keeps no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace halvane {

// Parsed query: percent-decoded, "+" as blank, first value of a key counts.
class Query {
 public:
  Query() = default;
  // keep_empty: DELETE keeps keys with empty values, GET drops them.
  static Query parse(std::string_view query_string, bool keep_empty);
  std::optional<std::string> get(std::string_view key) const;
  std::string get_or(std::string_view key, std::string fallback) const;
  bool has(std::string_view key) const { return get(key).has_value(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

std::string percent_decode(std::string_view text, bool plus_is_space);

// A request target as the server splits it: the path before the first "?",
// and the query after it (parsed as DELETE or as GET/POST by `method`).
struct RequestTarget {
  std::string path;
  Query query;
};
RequestTarget split_request_target(std::string_view target, std::string_view method);

// A request body's text checked and parsed as read_json_body does: empty text
// is {}; invalid UTF-8, a byte-order mark, bad JSON or anything but an object
// is AppError 400.
Json parse_json_body(std::string_view raw);

}  // namespace halvane
