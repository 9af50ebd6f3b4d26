// The launcher's entry: no arguments; everything it writes lives beside it. Start-up decides
// here, and starts the game when nothing needs to be shown first, before the window part
// (Tcl/Tk and the display's libraries) is needed at all.
#include "launcher/build_config.h"
#include "launcher/core/keys.h"
#include "launcher/core/platform.h"
#include "launcher/core/process.h"
#include "launcher/core/provision.h"
#include "launcher/core/startup.h"
#include "launcher/window/part.h"

int main() {
    using namespace launcher;
    try {
        const auto exe = platform::own_executable_path();
        const Layout layout = make_layout(locate_folders(exe, env("APPIMAGE"), env("APPDIR")));
        WindowStart start{TESTED_XEX_SHA256,
                          gather_start_facts(layout, provision_game(layout).payload_outcome())};
        const auto shift_held = [&] { return start.shift_held = shift_key_held(); };
        StartPlan plan = decide_start(start.facts, shift_held);
        // A warning comes first, with Tk up for it.
        if (!plan.setup_warning && maybe_autoplay(layout, start.facts, plan, shift_held, [] {}))
            end_process(0);
        end_process(run_window_part(exe, start));
    } catch (const std::exception& e) {
        // The one place where a start-up failure (such as a missing window part) reaches the
        // player.
        platform::show_startup_error(e.what());
        end_process(1);
    }
}
