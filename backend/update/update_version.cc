/*
 * Compares versions by their first three numbers, kept as digit texts so that no length can
 * overflow, and separately tests by one strict left-to-right scan whether a version may go into a
 * file name.
 */
#include "update/update_version.h"

namespace halvane {

namespace {

std::string strip_zeros(std::string digits) {
  auto first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0" : digits.substr(first);
}

}  // namespace

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

VersionTuple version_tuple(std::string_view text) {
  VersionTuple out{"0", "0", "0"};
  std::size_t found = 0, i = 0;
  while (i < text.size() && found < 3) {
    if (text[i] >= '0' && text[i] <= '9') {
      std::size_t start = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      out[found++] = strip_zeros(std::string(text.substr(start, i - start)));
    } else {
      ++i;
    }
  }
  return out;
}

int compare_version_tuples(const VersionTuple& a, const VersionTuple& b) {
  for (std::size_t i = 0; i < 3; ++i) {
    // With leading zeros stripped, the longer digit text is the larger number: "10" beats "9",
    // which a plain text comparison would reverse.
    if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
    if (int c = a[i].compare(b[i]); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

// Text after the third number is ignored, so "1.2.3" is not newer than "1.2.3-rc1".
bool version_is_newer(std::string_view candidate, std::string_view current) {
  return compare_version_tuples(version_tuple(candidate), version_tuple(current)) > 0;
}

bool is_file_name_version(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  std::size_t i = 0;
  if (v[0] == 'v' || v[0] == 'V') ++i;
  auto digits = [&] {
    std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    return i > start;
  };
  if (!digits()) return false;
  while (i < v.size() && v[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  // The marks are tried in this order, once each: "1-rc+5" passes, while "1+5+6" stops at the
  // second "+" and fails the final length test.
  for (char mark : {'-', '+'}) {
    if (i == v.size() || v[i] != mark) continue;
    std::size_t start = ++i;
    while (i < v.size() && (ascii_alnum(v[i]) || v[i] == '.' || v[i] == '-')) ++i;
    if (i == start) return false;
  }
  return i == v.size();
}

}  // namespace halvane
