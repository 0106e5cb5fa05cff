/*
 * Writes, reads and converts JSON values on top of the nlohmann library. Text coming in passes
 * json_depth_error before the library parses it, which bounds the nesting of the values that
 * recursive code such as dump_spaced has to walk. The dump functions differ in layout but share
 * the rule that invalid UTF-8 is replaced instead of throwing, while append_json_string writes
 * straight from text without building a value. The remaining helpers turn loosely typed values
 * into a bool, a text or a whole number. No state is kept between calls.
 */
#include "core/json.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/hex.h"
#include "core/text.h"

namespace halvane {

namespace {

// One 0x01 in each byte; times a byte value it repeats that value in all eight. HIGHS has the top
// bit of each byte, where escape_bytes leaves its marks.
constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

// Nonzero when one of the eight bytes is a control character, '"' or '\\'
// (the bytes JSON escapes); bytes from 0x80 up never count.
inline std::uint64_t escape_bytes(std::uint64_t x) {
  // Subtracting 0x20 sets the top bit of a smaller byte: 0x0A becomes 0xEA, while "a" (0x61)
  // becomes 0x41. "& ~x" drops bytes that had the top bit already. A borrow can also mark the byte
  // above a real hit, so only zero or nonzero counts, not the position.
  std::uint64_t control = (x - ONES * 0x20) & ~x & HIGHS;
  // The XOR turns a matching byte into 0, and the next line marks zero bytes: 0 - 1 borrows and
  // sets the top bit.
  std::uint64_t quote = x ^ (ONES * '"');
  quote = (quote - ONES) & ~quote & HIGHS;
  std::uint64_t backslash = x ^ (ONES * '\\');
  backslash = (backslash - ONES) & ~backslash & HIGHS;
  return control | quote | backslash;
}

// Must name the same bytes as escape_bytes, since it finds the exact place after the word test has
// stopped.
inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

// Bytes from 0x80 up are copied unchecked, so the output is valid UTF-8 only if `text` is;
// json_dumps replaces bad bytes instead.
void append_json_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    // The run up to the next byte to escape, found eight bytes at a time.
    const char* run = p;
    while (end - p >= 8) {
      std::uint64_t word;
      // memcpy allows any alignment, and byte order does not matter because the word is only
      // tested for a hit.
      std::memcpy(&word, p, 8);
      if (escape_bytes(word)) break;
      p += 8;
    }
    while (p < end && !needs_escape(static_cast<unsigned char>(*p))) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p++);
    char escaped[2] = {'\\', 0};
    switch (c) {
      case '"': escaped[1] = '"'; break;
      case '\\': escaped[1] = '\\'; break;
      case '\b': escaped[1] = 'b'; break;
      case '\t': escaped[1] = 't'; break;
      case '\n': escaped[1] = 'n'; break;
      case '\f': escaped[1] = 'f'; break;
      case '\r': escaped[1] = 'r'; break;
      default:
        append_json_control_escape(out, c);
        // Continues the outer while loop, skipping the two-character append below, as the escape
        // has been written already.
        continue;
    }
    out.append(escaped, 2);
  }
  out += '"';
}

std::string json_dumps(const Json& value) {
  // Indent -1 means one line, and false leaves non-ASCII characters unescaped. The replace handler
  // writes U+FFFD for invalid UTF-8, where the default one throws.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Puts a blank after each comma and colon: {"a":[1,2]} becomes {"a": [1, 2]}. Recurses once per
// nesting level.
void dump_spaced(const Json& v, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      // Wrapping the key in a Json value gets it quoted and escaped like any other string.
      out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
      out += ": ";
      dump_spaced(it.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ", ";
      first = false;
      dump_spaced(item, out);
    }
    out += ']';
  } else {
    out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

std::string json_dumps_spaced(const Json& value) {
  std::string out;
  dump_spaced(value, out);
  return out;
}

// Zero, null, false and empty strings, arrays and objects are false. Strings are judged by length
// alone, so "0" and "false" are true.
bool json_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    // Reached by binary and discarded values, so a failed json_parse_or_discarded counts as true
    // here; test is_discarded() first.
    default: return true;
  }
}

// A string comes back without quotes, while other values become JSON text: 3 gives "3", true gives
// "true".
std::string json_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return json_dumps(value);
}

// A missing key, a null member and a value that is no object all give "" and cannot be told apart.
std::string json_member_text(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it == object.end() ? std::string() : json_text(*it);
}

std::string json_depth_error(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, line = 1, line_start = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // The byte after a backslash is passed over, so \" does not end the string.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) {
          return "nesting deeper than " + std::to_string(limit) + " levels: line " + std::to_string(line) +
                 " column " + std::to_string(i - line_start + 1) + " (char " + std::to_string(i) + ")";
        }
        break;
      case ']':
      case '}':
        // A surplus closing bracket must not take the unsigned depth below 0, where it would wrap
        // to a huge value.
        if (depth > 0) --depth;
        break;
      case '\n':
        ++line;
        line_start = i + 1;
        break;
      default:
        break;
    }
  }
  return "";
}

Json json_parse(std::string_view text) {
  if (std::string deep = json_depth_error(text); !deep.empty()) throw JsonSyntaxError(deep);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    // Cuts the library's tag, so "[json.exception.parse_error.101] parse error at ..." starts at
    // "parse error"; the text can end up in an answer to the client.
    if (auto pos = what.find("] "); what.rfind("[json.exception", 0) == 0 && pos != std::string::npos)
      what = what.substr(pos + 2);
    throw JsonSyntaxError(what);
  }
}

Json json_parse_or_discarded(std::string_view text) {
  if (!json_depth_error(text).empty()) return Json(Json::value_t::discarded);
  // Reports a syntax error as a discarded value, the same result as for text nested too deep
  // above.
  return Json::parse(text.begin(), text.end(), nullptr, false);
}

std::optional<std::int64_t> json_whole_number(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_float()) {
    double d = value.get<double>();
    // The bound lies just under 2^63 (about 9.223e18), so the cast below stays in range. Fractions
    // are cut toward zero: -2.7 gives -2.
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (value.is_string()) {
    std::string t = trim(value.get<std::string>());
    std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    if (i >= t.size()) return std::nullopt;
    // Only digits may follow the one optional sign: "-12" is accepted, "1.5" and "1e3" are not.
    for (std::size_t j = i; j < t.size(); ++j)
      if (t[j] < '0' || t[j] > '9') return std::nullopt;
    // strtoll sets errno on overflow but does not clear it, so an older ERANGE would reject a good
    // number.
    errno = 0;
    long long n = std::strtoll(t.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

}  // namespace halvane
