// The launcher's entry: no arguments; everything it writes lives beside it. Auto-play decides
// here, before the window part (Tcl/Tk and the display's libraries) is loaded at all.
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "launcher/build_config.h"
#include "launcher/core/launch.h"
#include "launcher/core/platform.h"
#include "launcher/core/provision.h"
#include "window_part.h"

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

std::string utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

int main() {
    using namespace launcher;
    try {
        const auto exe = platform::own_executable_path();
        const Layout layout = make_layout(locate_folders(exe, env("APPIMAGE"), env("APPDIR")));
        std::optional<WindowPart> part;
        const auto window_part = [&]() -> const WindowPart& {
            if (!part) part = load_window_part(exe);
            return *part;
        };
        const std::string exe_text = utf8(exe);
        quarn_oskel_window_start start{exe_text.c_str(), TESTED_XEX_SHA256, nullptr, 0, nullptr,
                                       nullptr};
        const auto setup_warning = provision_game(layout);
        std::optional<std::pair<std::string, std::string>> launch_error;
        if (setup_warning) {
            // Auto-play comes after the warning, with Tk up for it.
            start.setup_warning = setup_warning->c_str();
            start.try_autoplay = 1;
        } else {
            const auto outcome = maybe_autoplay(
                layout,
                [&](const std::string& title, const std::string& message) {
                    launch_error.emplace(title, message);
                },
                [] {},
                [&](const std::string& title, const std::string& message) {
                    window_part().orphan_dialog(title.c_str(), message.c_str());
                });
            if (outcome == AutoPlay::ended) end_process(0);
            if (launch_error) {
                start.error_title = launch_error->first.c_str();
                start.error_message = launch_error->second.c_str();
            }
        }
        end_process(window_part().run_window(&start));
    } catch (const std::exception& e) {
        // The one place where a start-up failure (no window part, no display) reaches the player.
        platform::show_startup_error(e.what());
        end_process(1);
    }
}
