// A user id as it arrives in the X-Halvane-User header.
// Asserts: safe_user_id gives 1 to 80 characters of [A-Za-z0-9_.@-], never
// starting or ending with "." or "-", so it is one plain name: the user's
// state folder is a direct child of the users folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/settings.h"
#include "core/users.h"
#include "fuzz_support.h"

using namespace halvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::install_scratch_settings();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string raw(reinterpret_cast<const char*>(data), size);
  std::string id = safe_user_id(raw);
  fuzz::check(!id.empty() && id.size() <= 80, "1 to 80 characters", id);
  for (char c : id) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '.' || c == '@' || c == '-';
    fuzz::check(allowed, "only [A-Za-z0-9_.@-]", id);
  }
  fuzz::check(id.front() != '.' && id.front() != '-' && id.back() != '.' && id.back() != '-',
              "no leading or trailing . or -", id);
  const fs::path users = settings().dirs.users_dir;
  fs::path dir = user_state_dir(raw);
  fuzz::check(dir.parent_path() == users && dir.filename() == id, "a direct child of the users folder",
              dir.string());
  fuzz::check(dir.lexically_normal().parent_path() == users.lexically_normal(), "stays there once normalized",
              dir.string());
  return 0;
}
