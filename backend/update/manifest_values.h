// Reading values of a manifest document as the update code compares them:
// members by name, their text form (big whole numbers as their digits) and
// their truth. Keeps no state; the pointers it returns point into the
// document given and live as long as it does.
#pragma once

#include <string>

#include "core/json.h"

namespace halvane {

// The member `key` of `object`, or null when `object` is no object or has
// no such member.
const Json* manifest_member(const Json& object, const char* key);

// The text form of a manifest value (big whole numbers as their digits).
std::string manifest_text(const Json& value);
// manifest_text of a member ("" when missing or not an object), and the
// truth of a member (false when missing).
std::string manifest_member_text(const Json& object, const char* key);
bool manifest_member_truthy(const Json& object, const char* key);

}  // namespace halvane
