// What both programs ask of the system they run on: which platform this
// is, the process's environment variables, the home folder the environment
// names, and the text of a system error number. Keeps no state.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace halvane {

enum class Platform { Linux, MacOS, Windows };
Platform current_platform();

// Looks up an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Which values of this process's environment a lookup gives.
enum class EnvValues {
  utf8_only,  // a value that is not UTF-8 counts as unset (the shell)
  any_bytes,  // values exactly as the system holds them (the backend)
};
EnvLookup process_env(EnvValues values = EnvValues::utf8_only);

// The home folder as the environment names it: HOME when set (even empty),
// else USERPROFILE, else ".". (The backend, which services may start without
// HOME, keeps a rule of its own that also asks the password database.)
std::filesystem::path home_dir(const EnvLookup& env);

// The system's message for an errno value ("No such file or directory").
std::string errno_text(int err);

}  // namespace halvane
