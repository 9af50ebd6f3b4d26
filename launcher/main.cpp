// The launcher's entry: no arguments; everything it writes lives beside it. Auto-play decides
// here, before the window part (Tcl/Tk and the display's libraries) is needed at all.
#include <cstdio>
#include <cstdlib>

#include "launcher/build_config.h"
#include "launcher/core/launch.h"
#include "launcher/core/platform.h"
#include "launcher/core/provision.h"
#include "launcher/window/window_part.h"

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
    try {
        const auto exe = platform::own_executable_path();
        const Layout layout = make_layout(locate_folders(exe, env("APPIMAGE"), env("APPDIR")));
        WindowStart start;
        start.tested_xex_sha256 = TESTED_XEX_SHA256;
        auto provisioned = provision_game(layout);
        if (provisioned.warning) {
            // Auto-play comes after the warning, with Tk up for it; never over a game that is not
            // the payload's (still running, or a copy cut short).
            start.setup_warning = std::move(provisioned.warning);
            start.try_autoplay = provisioned.game_current();
        } else {
            const auto outcome = maybe_autoplay(
                layout,
                [&](const std::string& title, const std::string& message) {
                    start.launch_error = Dialog{title, message};
                },
                [] {},
                [&](const std::string& title, const std::string& message) {
                    WindowStart orphan;
                    orphan.tested_xex_sha256 = TESTED_XEX_SHA256;
                    orphan.orphan_dialog = Dialog{title, message};
                    end_process(run_window_part(exe, orphan));
                });
            if (outcome == AutoPlay::ended) end_process(0);
        }
        end_process(run_window_part(exe, start));
    } catch (const std::exception& e) {
        // The one place where a start-up failure (such as a missing window part) reaches the
        // player.
        platform::show_startup_error(e.what());
        end_process(1);
    }
}
