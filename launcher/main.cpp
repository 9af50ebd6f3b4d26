// The launcher's entry: no arguments; everything it writes lives beside it.
#include <cstdio>
#include <cstdlib>
#include <iostream>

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

}  // namespace

int main() {
    using namespace launcher;
    const auto exe = platform::own_executable_path();
    const Layout layout = make_layout(locate_folders(exe, env("APPIMAGE"), env("APPDIR")));
    std::unique_ptr<tk::Interp> root;
    try {
        root = std::make_unique<tk::Interp>(exe.parent_path(), TCL_SYSTEM_ENCODING);
    } catch (const std::exception& e) {
        platform::show_startup_error(e.what());
        end_process(1);
    }
    try {
        if (auto message = provision_game(layout))
            tk::message_box(*root, "warning", "Setup", *message);
        LauncherApp app(*root, layout, TESTED_XEX_SHA256, {}, LauncherApp::Widgets::when_needed);
        if (app.maybe_autoplay() || !root->main_window_exists()) end_process(0);
        app.ensure_widgets();
        _center(*root);
        root->call_noexcept({"wm", "deiconify", "."});
        root->main_loop();
    } catch (const std::exception& e) {
        std::cerr << "quarn-oskel-launcher: " << e.what() << std::endl;
        end_process(1);
    }
    end_process(0);
}
