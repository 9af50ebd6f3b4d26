// The desktop's scale on Windows: the main window's monitor, its dpi and work area, and the
// system's word when the window moves to a monitor of another dpi.
#define NOMINMAX
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tk.h"

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

namespace tk {
namespace {

// Tk's own top-level style for a window that cannot be resized.
constexpr DWORD FRAME_STYLE = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

// The wrapper window Tk puts around ".", once it is mapped; else null.
HWND main_frame(Interp& interp) {
    if (interp.call_noexcept({"winfo", "ismapped", "."}) != "1") return nullptr;
    const auto id = std::strtoull(interp.call_noexcept({"wm", "frame", "."}).c_str(), nullptr, 0);
    const HWND hwnd = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(id));
    return IsWindow(hwnd) ? hwnd : nullptr;
}

template <typename Fn>
Fn system_function(const wchar_t* dll, const char* name) {
    const HMODULE module = LoadLibraryW(dll);
    return module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)))
                  : nullptr;
}

// The effective dpi of a monitor (Windows 8.1 and later), else the system's.
double monitor_dpi(HMONITOR monitor) {
    using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    static const auto get_dpi =
        system_function<GetDpiForMonitorFn>(L"shcore.dll", "GetDpiForMonitor");
    UINT x = 0, y = 0;
    if (get_dpi && get_dpi(monitor, 0 /* effective */, &x, &y) == S_OK && x > 0) return x;
    const HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
    if (screen) ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : 96;
}

DesktopFacts facts_of(HMONITOR monitor, double dpi) {
    DesktopFacts facts;
    facts.monitor_dpi = dpi;
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(monitor, &info)) return facts;
    RECT frame{0, 0, 0, 0};
    using AdjustForDpiFn = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
    static const auto adjust_for_dpi =
        system_function<AdjustForDpiFn>(L"user32.dll", "AdjustWindowRectExForDpi");
    if (!(adjust_for_dpi && adjust_for_dpi(&frame, FRAME_STYLE, FALSE, 0, static_cast<UINT>(dpi))))
        AdjustWindowRectEx(&frame, FRAME_STYLE, FALSE, 0);
    facts.room_width = (info.rcWork.right - info.rcWork.left) - (frame.right - frame.left);
    facts.room_height = (info.rcWork.bottom - info.rcWork.top) - (frame.bottom - frame.top);
    facts.room_x = info.rcWork.left;
    facts.room_y = info.rcWork.top;
    return facts;
}

// The one main window's hook into its frame's messages.
struct DpiHook {
    HWND frame = nullptr;
    WNDPROC tk_proc = nullptr;
    EventQueue queue;
    std::function<void(const DesktopFacts&, int, int)> changed;
};
DpiHook hook;

LRESULT CALLBACK hooked_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    const WNDPROC tk_proc = hook.tk_proc;
    if (message == WM_DPICHANGED && lparam) {
        const RECT suggested = *reinterpret_cast<const RECT*>(lparam);
        const DesktopFacts facts =
            facts_of(MonitorFromRect(&suggested, MONITOR_DEFAULTTONEAREST), HIWORD(wparam));
        // Inside the system's message handling: the window changes in the event loop.
        if (hook.changed)
            hook.queue.post([changed = hook.changed, facts, x = suggested.left, y = suggested.top] {
                changed(facts, x, y);
            });
        return 0;
    }
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(tk_proc));
        hook.frame = nullptr;
        hook.tk_proc = nullptr;
    }
    return CallWindowProcW(tk_proc, hwnd, message, wparam, lparam);
}

}  // namespace

DesktopFacts desktop_facts(Interp& interp) {
    // Unmapped, the window will open on the primary monitor.
    const HWND frame = main_frame(interp);
    const HMONITOR monitor = frame ? MonitorFromWindow(frame, MONITOR_DEFAULTTONEAREST)
                                   : MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    return facts_of(monitor, monitor_dpi(monitor));
}

void on_dpi_change(Interp& interp, std::function<void(const DesktopFacts&, int, int)> changed) {
    hook.changed = std::move(changed);
    hook.queue = interp.queue();
    // Tk makes the frame when the window first maps.
    const auto install = interp.make_callback([&interp](const Words& args) {
        if (args.empty() || args[0] != ".") return std::string();  // a child mapped
        const HWND frame = main_frame(interp);
        if (frame && frame != hook.frame && !hook.frame) {
            hook.tk_proc = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(frame, GWLP_WNDPROC));
            SetWindowLongPtrW(frame, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(hooked_proc));
            hook.frame = frame;
        }
        return std::string();
    });
    interp.call({"bind", ".", "<Map>", "+" + list({install, "%W"})});
}

}  // namespace tk
