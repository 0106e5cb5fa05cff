#include "core/environment_secrets.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace halvane {

std::map<std::string, std::string> take_secret_environment() {
  std::map<std::string, std::string> taken;
  for (const char* name : SECRET_ENVIRONMENT_VARIABLES) {
    std::size_t length = std::strlen(name);
    std::vector<char*> entries;
    for (char** e = environ; e && *e; ++e)
      if (std::strncmp(*e, name, length) == 0 && (*e)[length] == '=') entries.push_back(*e);
    if (entries.empty()) continue;
    taken.emplace(name, std::string(entries.front() + length + 1));
    // Out of the list first (unsetenv looks entries up by their name), then
    // the bytes: the entries stay where they are, now all zeros.
    ::unsetenv(name);
    for (char* entry : entries) {
      volatile char* byte = entry;
      for (std::size_t i = 0, size = std::strlen(entry); i < size; ++i) byte[i] = '\0';
    }
  }
  return taken;
}

EnvLookup with_taken_values(std::map<std::string, std::string> taken, EnvLookup rest) {
  return [taken = std::move(taken), rest = std::move(rest)](const std::string& name) -> std::optional<std::string> {
    if (auto it = taken.find(name); it != taken.end()) return it->second;
    return rest(name);
  };
}

}  // namespace halvane
