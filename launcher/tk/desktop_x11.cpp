// The desktop's scale on X11: the Xft.dpi resource, GDK_SCALE and the work area.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <tcl.h>
#include <tk.h>

#include <cstdlib>

#include "tk.h"

namespace tk {
namespace {

// The CARDINAL values of a window's property, or nothing.
std::vector<long> window_cardinals(Display* display, Window window, const char* name, long count) {
    // Only an atom that exists: a desktop without a window manager has none to read.
    const Atom atom = XInternAtom(display, name, True);
    if (atom == None || window == None) return {};
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(display, window, atom, 0, count, False, XA_CARDINAL, &type, &format, &n,
                           &after, &data) == Success &&
        data && type == XA_CARDINAL && format == 32) {
        const auto* values = reinterpret_cast<const long*>(data);  // Xlib's 32-bit format
        out.assign(values, values + n);
    }
    if (data) XFree(data);
    return out;
}

std::vector<long> root_cardinals(Display* display, int screen, const char* name, long count) {
    return window_cardinals(display, RootWindow(display, screen), name, count);
}

}  // namespace

DesktopFacts desktop_facts(Interp& interp) {
    DesktopFacts facts;
    if (const char* scale = std::getenv("GDK_SCALE")) facts.gdk_scale = scale;
    const Tk_Window main = Tk_MainWindow(interp.interp_);
    if (!main) return facts;
    Display* display = Tk_Display(main);
    const int screen = Tk_ScreenNumber(main);
    // What Xft itself reads when it turns font sizes into pixels.
    if (const char* dpi = XGetDefault(display, "Xft", "dpi")) facts.xft_dpi = dpi;
    facts.room_width = DisplayWidth(display, screen);
    facts.room_height = DisplayHeight(display, screen);
    const auto desktop = root_cardinals(display, screen, "_NET_CURRENT_DESKTOP", 1);
    const long k = desktop.empty() ? 0 : desktop[0];
    const auto area = root_cardinals(display, screen, "_NET_WORKAREA", 4 * (k + 1));
    if (area.size() >= static_cast<std::size_t>(4 * (k + 1)) && area[4 * k + 2] > 0 &&
        area[4 * k + 3] > 0) {
        facts.room_x = static_cast<int>(area[4 * k]);
        facts.room_y = static_cast<int>(area[4 * k + 1]);
        facts.room_width = static_cast<int>(area[4 * k + 2]);
        facts.room_height = static_cast<int>(area[4 * k + 3]);
    }
    // The window manager tells the frame it puts around the window (left, right, top, bottom)
    // on Tk's wrapper, the window it manages, once it has taken the window on.
    if (Tk_WindowId(main) != None) {
        Window root = None, parent = None, *children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(display, Tk_WindowId(main), &root, &parent, &children, &n)) {
            if (children) XFree(children);
            const auto frame = window_cardinals(display, parent, "_NET_FRAME_EXTENTS", 4);
            if (frame.size() == 4) {
                facts.room_width -= static_cast<int>(frame[0] + frame[1]);
                facts.room_height -= static_cast<int>(frame[2] + frame[3]);
            }
        }
    }
    return facts;
}

void on_dpi_change(Interp&, std::function<void(const DesktopFacts&, int, int)>) {
    // X11 desktops scale every screen alike: nothing tells a window of a change.
}

}  // namespace tk
