/*
 * Builds the header value in two passes over the same repaired name, first the plain form and
 * then, if that differs, the percent-encoded one.
 */
#include "core/content_disposition.h"

#include "common/hex.h"
#include "core/text.h"

namespace halvane {

namespace {

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool plain_char(char c) { return ascii_alnum(c) || std::string_view("._-+()[]~ ").find(c) != std::string_view::npos; }

// RFC 8187 attr-char: sent as it is in filename*.
bool attr_char(char c) { return ascii_alnum(c) || std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos; }

}  // namespace

std::string attachment_disposition(std::string_view filename) {
  const std::string name = utf8_repair(filename);
  std::string plain;
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // the rest of a character already replaced
    // For "é.txt" the byte C3 becomes "_" and A9 is skipped, so the plain form is "_.txt" and the
    // encoded one "%C3%A9.txt".
    plain += plain_char(c) ? c : '_';
  }
  std::string out = "attachment; filename=\"" + (plain.empty() ? std::string("download") : plain) + "\"";
  // An empty name is sent as "download" alone, with no encoded form.
  if (!name.empty() && plain != name) {
    out += "; filename*=UTF-8''";
    for (char c : name) {
      if (attr_char(c)) {
        out += c;
      } else {
        out += '%';
        append_hex_byte(out, static_cast<unsigned char>(c), HexCase::upper);
      }
    }
  }
  return out;
}

}  // namespace halvane
