/*
 * Lower-cases an owned copy in place, so the caller's text stays unchanged.
 */
#include "common/ascii.h"

namespace halvane {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace halvane
