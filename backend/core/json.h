// The backend's JSON type and its two encodings: compact `json_dumps` for
// responses and requests, and the two-space pretty form for files people read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvane {

using Json = nlohmann::ordered_json;

// Compact JSON: no blanks after "," and ":", non-ASCII as is, insertion order.
// Invalid UTF-8 in texts is replaced by U+FFFD instead of failing.
std::string json_dumps(const Json& value);

// Appends `text` (valid UTF-8) as a JSON string, quotes included, exactly as
// json_dumps writes it; copies runs that need no escape at once, for texts of
// megabytes such as a file's content.
void append_json_string(std::string& out, std::string_view text);

// Pretty JSON with an indent of two spaces, non-ASCII as is (no final line feed).
std::string json_pretty(const Json& value);

// Compact JSON with ", " and ": " separators (the form tool messages use).
std::string json_dumps_spaced(const Json& value);

// The truth of a JSON value: false, null, 0, "", [] and {} are false.
bool json_truthy(const Json& value);

// The text form of a JSON value: a text as is, null as "", others as JSON.
std::string json_text(const Json& value);

// json_text of a member of an object; "" when the value is no object or the
// member is missing.
std::string json_member_text(const Json& object, const char* key);

// How deep JSON from outside (request bodies, model and search answers) may
// nest. Copying and printing a value recurse once per level, so a deeper one
// could overflow a thread's stack.
inline constexpr std::size_t JSON_MAX_DEPTH = 512;

// Invalid JSON text, or JSON nested deeper than JSON_MAX_DEPTH. what() is the
// parser's description without nlohmann's "[json.exception...]" prefix.
struct JsonSyntaxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The description of the first place where `text` nests deeper than `limit`
// arrays and objects, or an empty text when it does not. Only brackets
// outside strings count; the rest of the syntax is the parser's business.
std::string json_depth_error(std::string_view text, std::size_t limit = JSON_MAX_DEPTH);

// Parses UTF-8 JSON text from outside; throws JsonSyntaxError on bad input
// and on nesting deeper than JSON_MAX_DEPTH.
Json json_parse(std::string_view text);

// The same without exceptions: a discarded value (is_discarded()) on bad or
// too deeply nested input.
Json json_parse_or_discarded(std::string_view text);

// Reads a whole number from a JSON number (a fraction cut toward zero) or a
// decimal text; nullopt otherwise.
std::optional<std::int64_t> json_whole_number(const Json& value);

}  // namespace halvane
