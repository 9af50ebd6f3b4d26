// The launcher's entry: no arguments; everything it writes lives beside it.
#include <cstdio>
#include <cstdlib>

#include "launcher/app/app.h"
#include "launcher/build_config.h"
#include "launcher/core/platform.h"
#include "launcher/core/provision.h"

namespace {

std::optional<std::string> env(const char* name) {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

[[noreturn]] void end_process(int status) {
    // A normal return would run static destructors while a worker may still be posting.
    std::fflush(nullptr);
    std::_Exit(status);
}

// The one place where a start-up failure (Tcl/Tk cannot start, no display) reaches the player.
void report_startup_failure(const std::string& message) {
    launcher::platform::show_startup_error(message);
}

}  // namespace

int main() {
    using namespace launcher;
    const auto exe = platform::own_executable_path();
    const Layout layout = make_layout(locate_folders(exe, env("APPIMAGE"), env("APPDIR")));
    // Tk starts only for a window or a dialog: auto-play goes to the game without it.
    const auto start_tk = [&exe] {
        try {
            return std::make_unique<tk::Interp>(exe.parent_path(), TCL_SYSTEM_ENCODING, APP_NAME);
        } catch (const std::exception& e) {
            report_startup_failure(e.what());
            end_process(1);
        }
    };
    std::unique_ptr<tk::Interp> root;
    try {
        if (auto message = provision_game(layout)) {
            root = start_tk();
            tk::message_box(*root, "warning", "Setup", *message);
        }
        if (maybe_autoplay(layout, root, start_tk) == AutoPlay::ended) end_process(0);
        if (!root) root = start_tk();
        LauncherApp app(*root, layout, TESTED_XEX_SHA256);
        _center(*root);
        root->call_noexcept({"wm", "deiconify", "."});
        root->main_loop();
    } catch (const std::exception& e) {
        report_startup_failure(e.what());
        end_process(1);
    }
    end_process(0);
}
