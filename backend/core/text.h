// Small text helpers shared by every subsystem: time stamps, Unicode-aware
// cutting of long texts, trimming and UTF-8 repair.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvane {

// Local time with its UTC offset, ISO 8601 to whole seconds
// ("2026-12-15T13:05:09+01:00").
std::string now_iso();

// Local time as "HH:MM:SS" (the log line prefix).
std::string now_clock();

// Number of Unicode code points in UTF-8 text (invalid bytes count one each).
std::size_t utf8_length(std::string_view text);

// At most `limit` code points unchanged; a longer text becomes its first
// `limit` code points, two line feeds and "[truncated N chars]".
// The default limit is the MAX_TOOL_CHARS setting.
std::string truncate(std::string_view text, std::size_t limit);
std::string truncate(std::string_view text);

// First `limit` code points of a text.
std::string utf8_prefix(std::string_view text, std::size_t limit);

// Decodes UTF-8, replacing each maximal invalid subpart by one U+FFFD (the
// way common text decoders do: "\xE2\x82A" gives U+FFFD then "A").
std::string utf8_repair(std::string_view bytes);

// Length of the valid UTF-8 sequence at bytes[i], or 0 when it is invalid.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);
bool utf8_valid(std::string_view bytes);

// Trims Unicode white space at both ends.
std::string trim(std::string_view text);

// Every run of Unicode white space becomes one blank; both ends trimmed.
std::string collapse_whitespace(std::string_view text);

std::string ascii_lower(std::string_view text);

// A text as it is quoted in summaries: between single quotes (double quotes
// when it holds a single quote and no double quote); backslash, the quote,
// tab, LF and CR escaped, other non-printable characters as \xNN, \uNNNN or
// \UNNNNNNNN; printable characters of every script kept as they are.
std::string quoted_form(std::string_view text);

// Lower-case hexadecimal digits of `bytes` random bytes from OpenSSL.
std::string random_hex(std::size_t bytes);

}  // namespace halvane
