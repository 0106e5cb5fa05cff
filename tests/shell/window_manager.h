// What a window manager does to a window, for tests on a virtual display
// that has none. Kept apart: Xlib's macros clash with other headers.
#pragma once

#include <string>

namespace halvane::shell::test {

// Sends the window WM_DELETE_WINDOW (its WM_PROTOCOLS message), as a window
// manager does when the user closes it. False when the display cannot be
// opened or the message not sent.
bool ask_window_to_close(const std::string& display, unsigned long window);

}  // namespace halvane::shell::test
