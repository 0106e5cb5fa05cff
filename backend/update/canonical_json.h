// The JSON of update manifests: a parser that keeps whole numbers of any size
// exactly as written, and the canonical bytes that a manifest's signature
// covers (keys sorted by code point at every level, no white space, minimal
// string escapes, whole numbers as written, doubles in their shortest
// round-trip form with ".0" and the 1e+16 / 1e-05 exponent rule).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.h"

namespace halvane {

// A whole number too large for 64 bits is kept as a binary value of this
// subtype holding its decimal digits (with a leading "-" when negative).
inline constexpr std::uint64_t BIG_INTEGER_SUBTYPE = 0x4249;

bool is_big_integer(const Json& value);
// The digits of a big whole number.
std::string big_integer_digits(const Json& value);
Json make_big_integer(std::string_view digits);

// Parses manifest text (UTF-8) like json_parse, but whole numbers beyond 64
// bits become big integers instead of doubles. A key given twice in one
// object keeps its last value. Throws JsonSyntaxError on bad input.
Json parse_manifest_json(std::string_view text);

// The signed form of a payload.
std::string canonical_update_payload_bytes(const Json& payload);

// A double written as the shortest text that reads back to it: "10.0",
// "1e+16", "1e-05", "0.0001", "-0.0".
std::string shortest_double_text(double value);

// The value with big integers turned into ordinary numbers (doubles), for
// answers that pass manifest members through.
Json plain_json(const Json& value);

}  // namespace halvane
