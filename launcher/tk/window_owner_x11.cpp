// X11: the main window names its process and machine, as desktops expect of a client.
#include <X11/Xatom.h>
#include <tk.h>
#include <unistd.h>

#include <cstring>

#include "tk.h"

namespace tk {
namespace {

void set_owner(Display* display, Window window) {
    const long pid = ::getpid();  // format-32 data travels as longs in Xlib
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0)
        XChangeProperty(display, window, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(host),
                        static_cast<int>(std::strlen(host)));
}

}  // namespace

void Interp::mark_main_window_owner() {
    if (!main_window_exists()) return;
    // The window the desktop sees is Tk's wrapper, the parent of "."'s own, made when "."
    // first maps.
    const std::string mark = make_callback([this](const Words&) {
        const Tk_Window main = Tk_MainWindow(interp_);
        if (!main || Tk_WindowId(main) == 0) return std::string();
        Display* display = Tk_Display(main);
        Window root = 0, wrapper = 0, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, Tk_WindowId(main), &root, &wrapper, &children, &count)) {
            if (children) XFree(children);
            if (wrapper != 0 && wrapper != root) set_owner(display, wrapper);
        }
        return std::string();
    });
    call({"bind", ".", "<Map>", "+if {[string equal %W .]} " + list({mark})});
}

}  // namespace tk
