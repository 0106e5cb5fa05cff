// The parts of starting a program that do not depend on how it is started
// (posix_spawn in the backend, fork and exec in the shell): the environment
// the child receives and the null-terminated arrays exec takes. Keeps no
// state.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace halvane {

// This process's environment as "NAME=VALUE" entries.
std::vector<std::string> current_environment();

// The entries of `base` whose name `overrides` does not set, then each
// override as "NAME=VALUE", in the order given.
std::vector<std::string> environment_with(const std::vector<std::string>& base,
                                          const std::vector<std::pair<std::string, std::string>>& overrides);

// Pointers to each item's characters and a final null pointer, as exec and
// posix_spawn take them. They point into `items`: valid while it lives and
// is not changed.
std::vector<char*> exec_array(std::vector<std::string>& items);

}  // namespace halvane
