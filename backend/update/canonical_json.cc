/*
 * Turns manifest text into a Json tree and writes such a tree back as one fixed byte string, so
 * that equal content gives equal bytes whatever its key order or spacing. Parsing runs through a
 * builder that receives parser events and stores each value in place. Whole numbers beyond 64 bits
 * travel as tagged binary values: the writer emits their digits verbatim, and plain_json turns
 * them into doubles for ordinary answers.
 */
#include "update/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/hex.h"

namespace halvane {

bool is_big_integer(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == BIG_INTEGER_SUBTYPE;
}

// Does not look at the subtype, so callers test is_big_integer first; a value that is not binary
// makes get_binary throw.
std::string big_integer_digits(const Json& value) {
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

// The digits are not checked here, and write_canonical later emits them unquoted, so the caller
// must pass a valid JSON integer.
Json make_big_integer(std::string_view digits) {
  return Json::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()), BIG_INTEGER_SUBTYPE);
}

namespace {

// Builds the document like nlohmann's own DOM parser, except for numbers
// that do not fit 64 bits and carry no fraction or exponent. Fills `root`
// and points into it; both live only during one parse.
class ManifestBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit ManifestBuilder(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  // The parser reports an integer that overflows 64 bits as a float but also hands over its source
  // text. 18446744073709551616 has no point or exponent, so its digits are kept; 1e3 has one and
  // stays a double.
  bool number_float(number_float_t v, const string_t& text) {
    if (text.find_first_of(".eE") == string_t::npos) return put(make_big_integer(text));
    return put(Json(v));
  }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    stack_.push_back(put_ref(Json::object()));
    return true;
  }
  // The slot is filled by the next value event. A nested object may move element_ elsewhere, which
  // is harmless because the outer object receives a new key before its next value.
  bool key(string_t& k) {
    // A repeated key keeps its first place and takes the later value.
    element_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    stack_.push_back(put_ref(Json::array()));
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Throws instead of returning false, so a parse that returns has succeeded. The library's tag is
  // cut off: "[json.exception.parse_error.101] parse error" becomes "parse error".
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string what = e.what();
    if (auto pos = what.find("] "); what.rfind("[json.exception", 0) == 0 && pos != std::string::npos)
      what = what.substr(pos + 2);
    throw JsonSyntaxError(what);
  }

 private:
  bool put(Json v) {
    put_ref(std::move(v));
    return true;
  }
  // Stores the value where the document currently stands and returns its address, which the start
  // handlers push as the new open container.
  Json* put_ref(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    *element_ = std::move(v);
    return element_;
  }

  Json& root_;
  // The open containers, outermost first. The pointers stay valid because only the innermost
  // container grows: an array can reallocate its elements only after the children on the stack
  // above it were popped.
  std::vector<Json*> stack_;
  Json* element_ = nullptr;
};

void write_string(std::string_view text, std::string& out) {
  out += '"';
  for (char ch : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the test for
    // control characters below; as unsigned they are copied unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          append_json_control_escape(out, c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void write_canonical(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      // Pointers into the object avoid copying the keys, and only they are sorted; the object
      // keeps its own order.
      std::vector<const std::string*> keys;
      keys.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
      // UTF-8 byte order is code point order.
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      out += '{';
      bool first = true;
      for (const std::string* k : keys) {
        if (!first) out += ',';
        first = false;
        write_string(*k, out);
        out += ':';
        write_canonical(v.at(*k), out);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        write_canonical(item, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::string: write_string(v.get_ref<const std::string&>(), out); return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += shortest_double_text(v.get<double>()); return;
    case Json::value_t::binary:
      // Only the tagged form has a JSON spelling; other binary values fall through to the
      // exception.
      if (is_big_integer(v)) {
        out += big_integer_digits(v);
        return;
      }
      [[fallthrough]];
    default: throw std::invalid_argument("a manifest holds only JSON values");
  }
}

}  // namespace

Json parse_manifest_json(std::string_view text) {
  // Runs before the parse and also bounds later work on the tree, since write_canonical and
  // plain_json recurse once per nesting level.
  if (std::string deep = json_depth_error(text); !deep.empty()) throw JsonSyntaxError(deep);
  Json root;
  ManifestBuilder builder(root);
  Json::sax_parse(text.begin(), text.end(), &builder);
  return root;
}

std::string canonical_update_payload_bytes(const Json& payload) {
  std::string out;
  write_canonical(payload, out);
  return out;
}

std::string shortest_double_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  char buf[64];
  // Without a precision argument to_chars gives the shortest digits that read back to the same
  // double, e.g. 1234.5 as "1.2345e+03". It writes no terminating zero, so the length comes from
  // res.ptr.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // "-d.ddde+XX": sign, digits without the point, decimal exponent.
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  std::string out = sign;
  // Exponents from -4 to 15 are written positionally: 1e15 gives "1000000000000000.0", while 1e16
  // goes on to the exponent form.
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      auto int_len = static_cast<std::size_t>(exponent) + 1;
      // The integer part needs exponent + 1 digits. For 10.0 the digits "1" are padded to "10" and
      // get ".0"; for 1234.5 the digits "12345" are split after four.
      if (digits.size() <= int_len) {
        out += digits + std::string(int_len - digits.size(), '0') + ".0";
      } else {
        out += digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    } else {
      // 0.00025 has digits "25" and exponent -4, so three zeros follow the point.
      out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += exponent < 0 ? "e-" : "e+";
  int magnitude = exponent < 0 ? -exponent : exponent;
  // The exponent has at least two digits: 1e-05, but 1e+100.
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
  return out;
}

// Rebuilds containers recursively and may lose digits of a big integer, so the result is for
// answers and not for computing signed bytes.
Json plain_json(const Json& value) {
  if (is_big_integer(value)) return Json(std::strtod(big_integer_digits(value).c_str(), nullptr));
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = plain_json(it.value());
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(plain_json(item));
    return out;
  }
  return value;
}

}  // namespace halvane
