// Small text helpers shared by every subsystem: Unicode-aware cutting of long
// texts, trimming and quoting; ASCII case, time stamps and UTF-8 repair come from common/.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "common/time_format.h"
#include "common/utf8.h"

namespace halvane {

// Number of Unicode code points in UTF-8 text (invalid bytes count one each).
std::size_t utf8_length(std::string_view text);

// At most `limit` code points unchanged; a longer text becomes its first
// `limit` code points, two line feeds and "[truncated N chars]".
// The default limit is the MAX_TOOL_CHARS setting.
std::string truncate(std::string_view text, std::size_t limit);
std::string truncate(std::string_view text);

// First `limit` code points of a text.
std::string utf8_prefix(std::string_view text, std::size_t limit);

// Trims Unicode white space at both ends.
std::string trim(std::string_view text);

// Every run of Unicode white space becomes one blank; both ends trimmed.
std::string collapse_whitespace(std::string_view text);

// A text as it is quoted in summaries: between single quotes (double quotes
// when it holds a single quote and no double quote); backslash, the quote,
// tab, LF and CR escaped, other non-printable characters as \xNN, \uNNNN or
// \UNNNNNNNN; printable characters of every script kept as they are.
std::string quoted_form(std::string_view text);

// Lower-case hexadecimal digits of `bytes` random bytes from the kernel's
// generator (getrandom).
std::string random_hex(std::size_t bytes);
// Fills `out` with `size` bytes from the kernel's generator; throws when it
// cannot.
void random_bytes(unsigned char* out, std::size_t size);

}  // namespace halvane
