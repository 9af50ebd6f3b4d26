#include <X11/Xlib.h>

#include "launcher/app/keys.h"

namespace launcher {

bool shift_key_held() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned int mask = 0;
    // The pointer query carries the modifier state, so one round trip tells.
    const bool on_screen = XQueryPointer(display, DefaultRootWindow(display), &root, &child,
                                         &root_x, &root_y, &x, &y, &mask);
    XCloseDisplay(display);
    return on_screen && (mask & ShiftMask) != 0;
}

}  // namespace launcher
