/*
 * Delivers a close request to an X11 window over a short-lived connection of its own.
 */
#include "window_manager.h"

#include <X11/Xlib.h>

namespace halvane::shell::test {

bool ask_window_to_close(const std::string& display, unsigned long window) {
  Display* x = XOpenDisplay(display.c_str());
  if (!x) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  Status sent = XSendEvent(x, window, False, NoEventMask, &event);
  XCloseDisplay(x);  // sends the request on its way
  // Nonzero means the event was put in wire form, not that the window received it or closed.
  return sent != 0;
}

}  // namespace halvane::shell::test
