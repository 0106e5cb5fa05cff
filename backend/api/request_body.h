// Reading members of a request's JSON body the way every route does.
#pragma once

#include "core/json.h"

namespace halvane {

// A body member as text: missing, null and other false values are empty.
inline std::string body_text(const Json& body, const char* key) {
  if (!body.is_object() || !body.contains(key)) return "";
  const Json& v = body.at(key);
  if (v.is_string()) return v.get<std::string>();
  return json_truthy(v) ? json_text(v) : "";
}

}  // namespace halvane
