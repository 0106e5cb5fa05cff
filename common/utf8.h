// UTF-8 checks shared by the backend and the desktop shell: validity,
// repair (invalid bytes become U+FFFD) and an escaped form for log lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvane {

// Length of the valid UTF-8 sequence at bytes[i], or 0 when it is invalid.
// Overlong forms, surrogates and values past U+10FFFF are invalid.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);
bool utf8_valid(std::string_view bytes);

// Decodes UTF-8, replacing each maximal invalid subpart by one U+FFFD (the
// way common text decoders do: "\xE2\x82A" gives U+FFFD then "A").
std::string utf8_repair(std::string_view bytes);

// The text with every byte of an invalid sequence, and every control
// character, written as "\xNN"; valid UTF-8 otherwise stays as it is. For
// log lines, which must stay valid UTF-8 and one line long.
std::string utf8_escape_invalid(std::string_view bytes);

}  // namespace halvane
