// Starting the game: from the Play button or by auto-play at start-up.
#include <cstdio>

#include "files/files.h"
#include "launcher/app/app.h"
#include "launcher/core/game.h"
#include "launcher/core/platform.h"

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
    std::error_code ec;
    std::filesystem::create_directories(layout.SAVES_DIR, ec);
    if (ec) {
        tk::message_box(root, "error", "Failed to launch", files::describe(ec, layout.SAVES_DIR));
        return false;
    }
    const LaunchPlan plan = make_launch_plan(*exe, layout, platform::current_environment());
    if constexpr (IS_WINDOWS) {
        if (auto err = platform::start_process(plan)) {
            tk::message_box(root, "error", "Failed to launch", *err);
            return false;
        }
        return true;
    } else {
        if (auto err = platform::change_directory(plan.working_dir)) {
            tk::message_box(root, "error", "Failed to launch", *err);
            return false;
        }
        root.call_noexcept({"destroy", "."});
        const std::string err = platform::replace_process(plan);
        orphan_dialog_("Failed to launch", err);
        return false;
    }
}

void LauncherApp::_play_clicked() {
    if (_launch_game() && root.main_window_exists()) root.call_noexcept({"destroy", "."});
}

bool LauncherApp::maybe_autoplay() {
    if (!root.get_bool(AUTO_PLAY)) return false;
    if (!_game_data_present(layout) || !find_game_exe(layout)) return false;
    if (!_launch_game()) return false;
    if (root.main_window_exists()) root.call_noexcept({"destroy", "."});
    return true;
}

void show_error_without_window(const std::string& title, const std::string& message) {
    try {
        tk::Interp fresh({}, TCL_SYSTEM_ENCODING);
        tk::message_box(fresh, "error", title, message);
    } catch (const std::exception& e) {
        // No display left to show it on: stderr is all there is.
        std::fprintf(stderr, "quarn-oskel-launcher: %s: %s (%s)\n", title.c_str(), message.c_str(),
                     e.what());
    }
}

}  // namespace launcher
