// The Content-Disposition header of a download. A file name is sent twice:
// as filename="..." with only characters that need no escaping inside a
// quoted string (anything else becomes "_"), and, when that changed the
// name, as filename*=UTF-8''... with the whole name percent-encoded (RFC 6266,
// RFC 8187), which browsers prefer. Whatever the name holds, the value never
// holds a control character, a quote or a backslash of it.
#pragma once

#include <string>
#include <string_view>

namespace halvane {

std::string attachment_disposition(std::string_view filename);

}  // namespace halvane
