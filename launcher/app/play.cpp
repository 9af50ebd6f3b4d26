// Starting the game from the Play button, and the dialog for when the window is already gone.
#include <cstdio>

#include "files/files.h"
#include "launcher/app/app.h"
#include "launcher/core/config.h"
#include "launcher/core/game.h"
#include "launcher/core/platform.h"
#include "launcher/core/provision.h"
#include "launcher/core/start_game.h"
#include "launcher/core/startup.h"

namespace launcher {

bool LauncherApp::_launch_game() {
    // As at start-up, an update that did not go in is tried again first; a long copy says so
    // while the window waits for it.
    const std::string status = root.get_var(STATUS_TEXT);
    if (!payload_installed(layout)) {
        root.set_var(STATUS_TEXT, "Setting up the game files next to the launcher\u2026");
        root.call({"update", "idletasks"});
    }
    const StartFacts facts = gather_start_facts(layout, provision_game(layout).payload_outcome());
    root.set_var(STATUS_TEXT, status);
    const PlayPlan plan = decide_play(facts);
    if (plan.dialog) {
        tk::message_box(root, plan.warning ? "warning" : "error", plan.dialog->title,
                        plan.dialog->message);
        if (plan.refresh) _refresh_state();
        return false;
    }
    const auto failed = start_game(layout, *plan.game, [this] {
        root.call_noexcept({"destroy", "."});
    });
    if (!failed) return true;
    if (failed->window_gone)
        dialog_without_window_(failed->dialog.title, failed->dialog.message);
    else
        tk::message_box(root, "error", failed->dialog.title, failed->dialog.message);
    return false;
}

void LauncherApp::_play_clicked() {
    if (_launch_game() && root.main_window_exists()) root.call_noexcept({"destroy", "."});
}

void show_error_without_window(const std::string& title, const std::string& message) {
    try {
        // Tk's script folders sit among a release's resources; nothing may be left to remember
        // them from an earlier interpreter.
        const auto own =
            locate_folders(platform::own_executable_path(), std::nullopt, std::nullopt);
        tk::Interp fresh(own.resource_dir, TCL_SYSTEM_ENCODING, APP_NAME);
        set_launcher_icon(fresh, make_layout(own).ICON_PNG);
        scale_like_window(fresh);
        tk::message_box(fresh, "error", title, message);
    } catch (const std::exception& e) {
        // No display left to show it on: stderr is all there is.
        std::fprintf(stderr, "quarn-oskel-launcher: %s: %s (%s)\n", title.c_str(), message.c_str(),
                     e.what());
    }
}

}  // namespace launcher
