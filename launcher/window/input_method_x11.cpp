// Tk opens the display's input method, then asks to be told when one becomes available. Where
// one is open already, the X library opens a second to see that it can, closes it and tells Tk,
// which opens a third in place of the first. Each local input method reads the locale's whole
// compose table (about 10 ms a time): a start of the window paid for three. Asked right after an
// input method opened on the same display, the request is answered here instead: the outcome,
// an open input method, is the same. Every other request (no input method yet, or the one there
// was has gone) is the X library's.
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <dlfcn.h>

#include <atomic>

namespace {

// The display whose input method opened last and that has not asked to be told since.
std::atomic<Display*> just_opened{nullptr};

template <typename Fn>
Fn x_library(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

XIM XOpenIM(Display* display, XrmDatabase database, char* res_name, char* res_class) {
    using Fn = XIM (*)(Display*, XrmDatabase, char*, char*);
    static const Fn real = x_library<Fn>("XOpenIM");
    if (!real) return nullptr;
    XIM method = real(display, database, res_name, res_class);
    just_opened = method ? display : nullptr;
    return method;
}

Bool XRegisterIMInstantiateCallback(Display* display, XrmDatabase database, char* res_name,
                                    char* res_class, XIDProc callback, XPointer client_data) {
    Display* expected = display;
    if (display && just_opened.compare_exchange_strong(expected, nullptr)) return True;
    using Fn = Bool (*)(Display*, XrmDatabase, char*, char*, XIDProc, XPointer);
    static const Fn real = x_library<Fn>("XRegisterIMInstantiateCallback");
    return real ? real(display, database, res_name, res_class, callback, client_data) : False;
}

Bool XUnregisterIMInstantiateCallback(Display* display, XrmDatabase database, char* res_name,
                                      char* res_class, XIDProc callback, XPointer client_data) {
    // Told of a new input method, which it has opened: nothing pending to answer here.
    just_opened = nullptr;
    using Fn = Bool (*)(Display*, XrmDatabase, char*, char*, XIDProc, XPointer);
    static const Fn real = x_library<Fn>("XUnregisterIMInstantiateCallback");
    return real ? real(display, database, res_name, res_class, callback, client_data) : False;
}

}  // extern "C"
