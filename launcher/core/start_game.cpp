/*
 * Starts the game: makes sure the saves folder exists, builds a launch plan from the executable,
 * the layout and the current environment, and hands it to the platform launcher, turning either
 * failure into a FailedStart with a "Failed to launch" dialog.
 */
#include "start_game.h"

#include "files/files.h"
#include "game.h"
#include "platform.h"

namespace launcher {

std::optional<FailedStart> start_game(const Layout& layout, const std::filesystem::path& exe,
                                      const std::function<void()>& drop_window) {
    if (const auto ec = files::create_folders(layout.SAVES_DIR))
        return FailedStart{{"Failed to launch", files::describe(ec, layout.SAVES_DIR)}};
    const LaunchPlan plan = make_launch_plan(exe, layout, platform::current_environment());
    const auto failure = platform::launch(plan, drop_window);
    if (!failure) return std::nullopt;
    return FailedStart{{"Failed to launch", failure->reason}, failure->replacing};
}

}  // namespace launcher
