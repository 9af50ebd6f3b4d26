/*
 * Starts the game once the layout and its executable are known. start_game makes sure the saves
 * folder exists, builds a launch plan from the current environment, and then either spawns the
 * game (Windows) or changes to its folder, drops the window and replaces the launcher process.
 * maybe_autoplay guards that path at start-up by checking the saved setting, the game data, the
 * executable and the Shift key before calling start_game. Failures go to `error` while a window
 * can still be shown, and to `orphan` once drop_window has run.
 */
#include "launcher/core/launch.h"

#include "files/files.h"
#include "launcher/core/config.h"
#include "launcher/core/game.h"
#include "launcher/core/keys.h"
#include "launcher/core/platform.h"

namespace launcher {

Launch start_game(const Layout& layout, const std::filesystem::path& exe, const ErrorDialog& error,
                  const std::function<void()>& drop_window, const ErrorDialog& orphan) {
    std::error_code ec;
    // The saves folder is created before any launch so the game finds it; an existing folder is
    // not an error, and only a real failure sets ec.
    std::filesystem::create_directories(files::system_path(layout.SAVES_DIR), ec);
    if (ec) {
        error("Failed to launch", files::describe(ec, layout.SAVES_DIR));
        return Launch::failed;
    }
    const LaunchPlan plan = make_launch_plan(exe, layout, platform::current_environment());
    // Only the branch for this build's system is compiled in, through if constexpr.
    if constexpr (IS_WINDOWS) {
        if (auto err = platform::start_process(plan)) {
            error("Failed to launch", *err);
            return Launch::failed;
        }
        return Launch::started;
    } else {
        if (auto err = platform::change_directory(plan.working_dir)) {
            error("Failed to launch", *err);
            return Launch::failed;
        }
        // The window goes down before replacement, so a failure after it can only be reported
        // through `orphan`, and the caller is told that no window is left to return to.
        drop_window();
        orphan("Failed to launch", platform::replace_process(plan));
        return Launch::failed_without_window;
    }
}

AutoPlay maybe_autoplay(const Layout& layout, const ErrorDialog& error,
                        const std::function<void()>& drop_window, const ErrorDialog& orphan) {
    // The settings and the game data are checked before the executable is searched for.
    if (!load_config(layout).auto_play || !_game_data_present(layout)) return AutoPlay::not_started;
    const auto exe = find_game_exe(layout);
    // Shift last: it costs a word with the display, and only when the game would start.
    if (!exe || shift_key_held()) return AutoPlay::not_started;
    // A failed replacement has no window to go back to: its dialog was the launcher's last word.
    return start_game(layout, *exe, error, drop_window, orphan) == Launch::failed
               ? AutoPlay::not_started
               : AutoPlay::ended;
}

}  // namespace launcher
