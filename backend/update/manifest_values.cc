/*
 * Lets callers read members without checking types first: a missing member, or a parent that isn't
 * an object, gives null, "" or false instead of a JSON exception. Callers that must tell missing
 * from empty use manifest_member.
 */
#include "update/manifest_values.h"

#include "update/canonical_json.h"

namespace halvane {

const Json* manifest_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string manifest_text(const Json& value) {
  if (is_big_integer(value)) return big_integer_digits(value);
  return json_text(value);
}

std::string manifest_member_text(const Json& object, const char* key) {
  const Json* v = manifest_member(object, key);
  return v ? manifest_text(*v) : std::string();
}

bool manifest_member_truthy(const Json& object, const char* key) {
  const Json* v = manifest_member(object, key);
  return v && json_truthy(*v);
}

}  // namespace halvane
