/*
 * Answers what depends on the platform or process: the system compiled for, environment values,
 * the home folder and error texts.
 */
#include "common/system.h"

#include <cstdlib>
#include <system_error>

#include "common/utf8.h"

namespace halvane {

Platform current_platform() {
#if defined(_WIN32)
  return Platform::Windows;
#elif defined(__APPLE__)
  return Platform::MacOS;
#else
  return Platform::Linux;
#endif
}

EnvLookup process_env(EnvValues values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    // Under utf8_only a value that is not valid UTF-8 looks unset to the caller.
    if (!value || (values == EnvValues::utf8_only && !utf8_valid(value))) return std::nullopt;
    return std::string(value);
  };
}

std::filesystem::path home_dir(const EnvLookup& env) {
  // A HOME set to nothing still wins and gives an empty path; only a lookup without a result moves
  // on.
  if (auto home = env("HOME")) return std::filesystem::path(*home);
  if (auto profile = env("USERPROFILE")) return std::filesystem::path(*profile);
  return std::filesystem::path(".");
}

std::string errno_text(int err) { return std::system_category().message(err); }

}  // namespace halvane
