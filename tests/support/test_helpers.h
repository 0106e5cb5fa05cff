// Small helpers that many tests share: the status of an AppError a call
// raises, the keys of a JSON object in order, and the current user's access.
#pragma once

#include <cctype>
#include <string>
#include <vector>

#include "core/app_error.h"
#include "core/json.h"
#include "core/users.h"
#include "workspace/request_scope.h"

namespace halvane::test {

// Runs `fn` and returns the AppError status it raised (0 when it succeeded);
// stores the error's message in `message` when given.
template <class F>
int status_of(F&& fn, std::string* message = nullptr) {
  try {
    fn();
  } catch (const AppError& e) {
    if (message) *message = e.what();
    return e.status();
  }
  return 0;
}

inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Saves the request user's access mode, as POST /api/access does.
inline void set_full_access(RequestScope& rq, bool on) {
  Json state = rq.state();
  state["full_access"] = on;
  rq.save_state(state);
}

// Percent-encodes a text for a query value ("/" and unreserved kept).
inline std::string url_encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace halvane::test
