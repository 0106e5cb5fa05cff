/*
 * Prepares the strings and pointers a program is started with: environment_with can edit the copy
 * current_environment makes, and exec_array can then point into the result.
 */
#include "common/spawn.h"

#include <set>

extern char** environ;

namespace halvane {

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return entries;
}

std::vector<std::string> environment_with(const std::vector<std::string>& base,
                                          const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::set<std::string> overridden;
  for (const auto& [name, value] : overrides) overridden.insert(name);
  std::vector<std::string> out;
  // The name ends at the first =, so an override of A drops A=b=c; an entry without = is all name.
  for (const auto& entry : base)
    if (!overridden.count(entry.substr(0, entry.find('=')))) out.push_back(entry);
  // A name given twice in overrides is written twice.
  for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> exec_array(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace halvane
