// The window part's entry points: Tk, the dialogs that come before the window, then the window.
#include "window_part.h"

#include "launcher/app/app.h"
#include "launcher/core/launch.h"
#include "launcher/core/platform.h"

namespace {

using namespace launcher;

std::optional<std::string> _env(const char* name) {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

std::filesystem::path _path_from_utf8(const char* text) {
    const std::string_view bytes(text);
    return std::filesystem::path(std::u8string(bytes.begin(), bytes.end()));
}

int _run_window(const quarn_oskel_window_start& start) {
    const auto exe = _path_from_utf8(start.exe);
    const Layout layout = make_layout(locate_folders(exe, _env("APPIMAGE"), _env("APPDIR")));
    std::unique_ptr<tk::Interp> root;
    const auto ensure_tk = [&] {
        if (!root)
            root = std::make_unique<tk::Interp>(exe.parent_path(), TCL_SYSTEM_ENCODING, APP_NAME);
    };
    if (start.setup_warning) {
        ensure_tk();
        tk::message_box(*root, "warning", "Setup", start.setup_warning);
    }
    if (start.try_autoplay) {
        const auto outcome = maybe_autoplay(
            layout,
            [&](const std::string& title, const std::string& message) {
                ensure_tk();
                tk::message_box(*root, "error", title, message);
            },
            [&] {
                if (root) root->call_noexcept({"destroy", "."});
            },
            show_error_without_window);
        if (outcome == AutoPlay::ended) return 0;
    }
    ensure_tk();
    if (start.error_title && start.error_message)
        tk::message_box(*root, "error", start.error_title, start.error_message);
    LauncherApp app(*root, layout, start.tested_xex_sha256);
    _center(*root);
    root->call_noexcept({"wm", "deiconify", "."});
    root->main_loop();
    return 0;
}

}  // namespace

int quarn_oskel_run_window(const quarn_oskel_window_start* start) {
    // Nothing may leave through a C entry: every failure is the player's to see, and ends here.
    try {
        return _run_window(*start);
    } catch (const std::exception& e) {
        platform::show_startup_error(e.what());
    } catch (...) {
        platform::show_startup_error("unexpected failure");
    }
    return 1;
}

void quarn_oskel_orphan_dialog(const char* title, const char* message) {
    try {
        show_error_without_window(title, message);
    } catch (...) {
        // It shows what it can and writes the rest to stderr: nothing is left to tell.
    }
}
