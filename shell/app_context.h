// The application's identity, its one window and its embedded frontend (the
// loading page and the icons), fixed when the program is built.
#pragma once

#include "shell/window_shell.h"

namespace halvane::shell {

// Builds the context from the data compiled into the program; throws
// std::runtime_error when a piece of it is missing.
AppContext build_app_context();

}  // namespace halvane::shell
