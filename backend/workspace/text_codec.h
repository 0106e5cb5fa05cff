// How project files become text, after utf8_repair (core/text.h): unified
// line ends, Unicode lower case for case-blind search, and the line splitting
// the read tool numbers by.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"

namespace halvane {

// CR LF and lone CR become LF.
std::string unify_line_ends(std::string_view text);
// The same for a text that may be given away: without CR it is returned as is.
std::string unify_line_ends(std::string&& text);

// Lower case of valid UTF-8 text by the Unicode case tables (Cyrillic,
// Greek, Latin with accents, ...). U+0130 becomes "i" + U+0307.
std::string unicode_lower(std::string_view text);
// The same for any bytes (paths need not be UTF-8): ASCII letters only when
// the text is not valid UTF-8.
std::string lower_any(std::string_view text);

// Splits text into lines at LF, VT, FF, U+001C..U+001E, U+0085, U+2028 and
// U+2029 (CR must already be unified). A line end at the very end of the
// text does not start another line; the empty text has no lines.
std::vector<std::string_view> split_text_lines(std::string_view text);

}  // namespace halvane
