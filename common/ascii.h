// ASCII case for every program: protocol text (header names, URL schemes,
// file extensions) lower-cased letter by letter, A-Z only, whatever the
// locale; other bytes, UTF-8 included, are kept. Keeps no state.
#pragma once

#include <string>
#include <string_view>

namespace halvane {

std::string ascii_lower(std::string_view text);

}  // namespace halvane
