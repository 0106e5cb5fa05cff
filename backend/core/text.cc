#include "core/text.h"

#include <openssl/rand.h>
#include <utf8proc.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "core/settings.h"

namespace halvane {

std::string now_iso() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char tz[48];
  std::snprintf(tz, sizeof tz, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return std::string(buf) + tz;
}

std::string now_clock() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

namespace {

// For a lead byte: how many bytes its sequence takes and the allowed range of
// the second byte; false for bytes that never start a sequence.
bool lead_byte(unsigned char c, std::size_t& need, unsigned char& lo, unsigned char& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return false;
  }
  return true;
}

// How many bytes from s[i] (a lead byte) belong to a well-formed sequence:
// `need` when it is complete, fewer for a maximal invalid subpart (at least 1).
std::size_t well_formed_prefix(std::string_view s, std::size_t i, std::size_t need, unsigned char lo,
                               unsigned char hi) {
  std::size_t k = 1;
  for (; k < need && i + k < s.size(); ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
  }
  return k;
}

// Bytes of the invalid sequence at s[i] that one U+FFFD replaces.
std::size_t maximal_subpart(std::string_view s, std::size_t i) {
  std::size_t need;
  unsigned char lo, hi;
  if (!lead_byte(static_cast<unsigned char>(s[i]), need, lo, hi)) return 1;
  return well_formed_prefix(s, i, need, lo, hi);
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo, hi;
  if (!lead_byte(c, need, lo, hi)) return 0;
  return well_formed_prefix(s, i, need, lo, hi) == need ? need : 0;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) { ++i; continue; }
    std::size_t n = utf8_sequence_length(text, i);
    i += n ? n : 1;
  }
  return count;
}

std::string utf8_prefix(std::string_view text, std::size_t limit) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < limit) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : utf8_sequence_length(text, i);
    i += n ? n : 1;
    ++count;
  }
  return std::string(text.substr(0, i));
}

std::string truncate(std::string_view text, std::size_t limit) {
  std::size_t total = utf8_length(text);
  if (total <= limit) return std::string(text);
  std::string out = utf8_prefix(text, limit);
  out += "\n\n[truncated " + std::to_string(total - limit) + " chars]";
  return out;
}

std::string truncate(std::string_view text) {
  return truncate(text, static_cast<std::size_t>(settings().max_tool_chars));
}

bool utf8_valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) { ++i; continue; }
    std::size_t n = utf8_sequence_length(bytes, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string utf8_repair(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Copy runs of ASCII at once.
    std::size_t j = i;
    while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
    out.append(bytes.data() + i, j - i);
    i = j;
    if (i >= bytes.size()) break;
    std::size_t n = utf8_sequence_length(bytes, i);
    if (n) {
      out.append(bytes.data() + i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += maximal_subpart(bytes, i);
    }
  }
  return out;
}

namespace {

bool is_space_cp(utf8proc_int32_t cp) {
  if (cp == 0x1C || cp == 0x1D || cp == 0x1E || cp == 0x1F || cp == 0x85) return true;
  if (cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == ' ') return true;
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

std::string trim(std::string_view text) {
  // Decode into (offset, code point) pairs only at the edges.
  std::size_t begin = 0;
  while (begin < text.size()) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + begin),
                              static_cast<utf8proc_ssize_t>(text.size() - begin), &cp);
    if (n <= 0 || !is_space_cp(cp)) break;
    begin += static_cast<std::size_t>(n);
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + start),
                              static_cast<utf8proc_ssize_t>(end - start), &cp);
    if (n <= 0 || static_cast<std::size_t>(n) != end - start || !is_space_cp(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n > 0 && is_space_cp(cp)) {
      pending_space = true;
      i += static_cast<std::size_t>(n);
      continue;
    }
    std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 1;
    if (pending_space && !out.empty()) out += ' ';
    pending_space = false;
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

// Printable as a text display shows it: everything but controls, format,
// surrogate, private-use and unassigned characters and separators other
// than the ordinary blank.
bool printable_cp(utf8proc_int32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string quoted_form(std::string_view raw) {
  std::string text = utf8_repair(raw);
  bool has_single = text.find('\'') != std::string::npos;
  bool has_double = text.find('"') != std::string::npos;
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < text.size();) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {  // cannot happen after the repair; keep the byte as is
      out += text[i++];
      continue;
    }
    std::string_view seq(text.data() + i, static_cast<std::size_t>(n));
    i += static_cast<std::size_t>(n);
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp == quote) {
      out += '\\';
      out += quote;
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (printable_cp(cp)) {
      out.append(seq);
    } else {
      char buf[16];
      if (cp < 0x100)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      else if (cp < 0x10000)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  out += quote;
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1)
    throw std::runtime_error("random number generator failed");
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : buf) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace halvane
