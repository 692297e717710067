#include "platform/x11/XErrorTrap.h"

// Last: Xlib's internal header defines min and max as macros.
#include <X11/Xlibint.h>

namespace platform::x11 {

void markConnectionLost(Display* display) {
    // What Xlib sets itself on an I/O error: every later call on the connection, the sync in
    // XCloseDisplay included, returns at once instead of reading the dead socket.
    display->flags = display->flags | XlibDisplayIOError;
}

}  // namespace platform::x11
