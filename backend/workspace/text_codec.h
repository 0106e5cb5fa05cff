// How project files become text: UTF-8 decoding that replaces every invalid
// sequence by one U+FFFD, unified line ends, Unicode lower case for
// case-blind search, and the line splitting the read tool numbers by.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvane {

// Decodes UTF-8, replacing each maximal invalid subpart by U+FFFD (the way
// common text decoders do: "\xE2\x82A" gives U+FFFD then "A").
std::string decode_utf8_lossy(std::string_view bytes);

// Length of the valid UTF-8 sequence at bytes[i], or 0 when it is invalid.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

// CR LF and lone CR become LF.
std::string unify_line_ends(std::string_view text);

// Lower case of valid UTF-8 text by the Unicode case tables (Cyrillic,
// Greek, Latin with accents, ...). U+0130 becomes "i" + U+0307.
std::string unicode_lower(std::string_view text);

// Splits text into lines at LF, VT, FF, U+001C..U+001E, U+0085, U+2028 and
// U+2029 (CR must already be unified). A line end at the very end of the
// text does not start another line; the empty text has no lines.
std::vector<std::string_view> split_text_lines(std::string_view text);

}  // namespace halvane
