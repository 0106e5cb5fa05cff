// The backend's JSON type and its two encodings: compact `json_dumps` for
// responses and requests, and the two-space pretty form for files people read.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace halvane {

using Json = nlohmann::ordered_json;

// Compact JSON: no blanks after "," and ":", non-ASCII as is, insertion order.
// Invalid UTF-8 in texts is replaced by U+FFFD instead of failing.
std::string json_dumps(const Json& value);

// Pretty JSON with an indent of two spaces, non-ASCII as is (no final line feed).
std::string json_pretty(const Json& value);

// Compact JSON with ", " and ": " separators (the form tool messages use).
std::string json_dumps_spaced(const Json& value);

// The truth of a JSON value: false, null, 0, "", [] and {} are false.
bool json_truthy(const Json& value);

// The text form of a JSON value: a text as is, null as "", others as JSON.
std::string json_text(const Json& value);

// Parses UTF-8 JSON text; throws nlohmann::json::parse_error on bad input.
Json json_parse(std::string_view text);

}  // namespace halvane
