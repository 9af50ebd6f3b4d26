// Starting the game: from the Play button, or by auto-play at start-up before Tk is needed.
#include <cstdio>

#include "files/files.h"
#include "launcher/app/app.h"
#include "launcher/app/keys.h"
#include "launcher/core/config.h"
#include "launcher/core/game.h"
#include "launcher/core/platform.h"

namespace launcher {
namespace {

using ErrorDialog = std::function<void(const std::string& title, const std::string& message)>;

enum class Launch { started, failed, failed_without_window };

// The launch once the data and the executable are known good. `error` shows a failure after
// which the window stays; `drop_window` takes the window down before the process is replaced,
// and `orphan` shows that failure without it. A successful start returns only on Windows.
Launch start_game(const Layout& layout, const std::filesystem::path& exe, const ErrorDialog& error,
                  const std::function<void()>& drop_window, const ErrorDialog& orphan) {
    std::error_code ec;
    std::filesystem::create_directories(layout.SAVES_DIR, ec);
    if (ec) {
        error("Failed to launch", files::describe(ec, layout.SAVES_DIR));
        return Launch::failed;
    }
    const LaunchPlan plan = make_launch_plan(exe, layout, platform::current_environment());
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
        drop_window();
        orphan("Failed to launch", platform::replace_process(plan));
        return Launch::failed_without_window;
    }
}

}  // namespace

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
    return start_game(
               layout, *exe,
               [this](const std::string& title, const std::string& message) {
                   tk::message_box(root, "error", title, message);
               },
               [this] {
                   root.call_noexcept({"destroy", "."});
               },
               orphan_dialog_) == Launch::started;
}

void LauncherApp::_play_clicked() {
    if (_launch_game() && root.main_window_exists()) root.call_noexcept({"destroy", "."});
}

AutoPlay maybe_autoplay(const Layout& layout, std::unique_ptr<tk::Interp>& root,
                        const std::function<std::unique_ptr<tk::Interp>()>& start_tk) {
    if (!load_config(layout).auto_play || !_game_data_present(layout)) return AutoPlay::not_started;
    const auto exe = find_game_exe(layout);
    // Shift last: it costs a word with the display, and only when the game would start.
    if (!exe || shift_key_held()) return AutoPlay::not_started;
    const Launch launch = start_game(
        layout, *exe,
        [&](const std::string& title, const std::string& message) {
            if (!root) root = start_tk();
            tk::message_box(*root, "error", title, message);
        },
        [&] {
            if (root) root->call_noexcept({"destroy", "."});
        },
        show_error_without_window);
    // A failed replacement has no window to go back to: its dialog was the launcher's last word.
    return launch == Launch::failed ? AutoPlay::not_started : AutoPlay::ended;
}

void show_error_without_window(const std::string& title, const std::string& message) {
    try {
        tk::Interp fresh({}, TCL_SYSTEM_ENCODING, APP_NAME);
        tk::message_box(fresh, "error", title, message);
    } catch (const std::exception& e) {
        // No display left to show it on: stderr is all there is.
        std::fprintf(stderr, "quarn-oskel-launcher: %s: %s (%s)\n", title.c_str(), message.c_str(),
                     e.what());
    }
}

}  // namespace launcher
