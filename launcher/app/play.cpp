// Starting the game from the Play button, and the dialog for when the window is already gone.
#include <cstdio>

#include "files/files.h"
#include "launcher/app/app.h"
#include "launcher/core/config.h"
#include "launcher/core/game.h"
#include "launcher/core/platform.h"
#include "launcher/core/start_game.h"

namespace launcher {

bool LauncherApp::_launch_game() {
    if (!_game_data_present(layout)) {
        tk::message_box(root, "error", "Game data missing",
                        "The extracted game data is missing or incomplete (was "
                        "RozozAzoro-Data\\game_data deleted or moved?). Click \u201CExtract Game "
                        "Data\u201D again before playing.");
        _refresh_state();
        return false;
    }
    const auto exe = find_game_exe(layout);
    if (!exe) {
        tk::message_box(root, "error", "Error", std::string(EXE_NAME) + " not found.");
        return false;
    }
    const auto failed = start_game(layout, *exe, [this] { root.call_noexcept({"destroy", "."}); });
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
        tk::message_box(fresh, "error", title, message);
    } catch (const std::exception& e) {
        // No display left to show it on: stderr is all there is.
        std::fprintf(stderr, "quarn-oskel-launcher: %s: %s (%s)\n", title.c_str(), message.c_str(),
                     e.what());
    }
}

}  // namespace launcher
