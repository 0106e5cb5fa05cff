// Base64 in its two alphabets: the standard one with "=" padding (image
// bytes sent to the model) and base64url (the update key and signatures).
// Keeps no state.
#pragma once

#include <string>
#include <string_view>

namespace halvane {

// Standard Base64 ("+", "/"), padded with "=" to a multiple of four.
std::string base64_encode(std::string_view bytes);

// Base64url ("-", "_") without padding.
std::string b64url_encode(std::string_view bytes);

// Base64url with or without its "=" padding, surrounding blanks ignored.
// Throws std::invalid_argument on any other character or a bad length.
std::string b64url_decode(std::string_view text);

}  // namespace halvane
