// Version texts of updates: comparing the running version with a manifest's,
// and the plain versions that may become part of a file name. Keeps no
// state.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace halvane {

// The first three runs of decimal digits of a version text, missing ones 0,
// each without leading zeros ("v1.02.3-rc1" -> 1, 2, 3). Digit runs of any
// length compare exactly.
using VersionTuple = std::array<std::string, 3>;
VersionTuple version_tuple(std::string_view text);
// Negative, zero or positive as a is older than, equal to or newer than b.
int compare_version_tuples(const VersionTuple& a, const VersionTuple& b);
bool version_is_newer(std::string_view candidate, std::string_view current);

// A version plain enough to be part of a file name: digits separated by dots
// ("1", "1.2.3"), a "v" in front allowed, then optionally "-" and "+" parts
// of letters, digits, dots and hyphens ("1.2.3-rc.1+build-5"); 64 characters
// at most. The manifest's version is free text that only has to be signed.
bool is_file_name_version(std::string_view version);

// ASCII letters and digits: the characters of version parts and update file
// names.
bool ascii_alnum(char c);

}  // namespace halvane
