// Starting the game, from the window's Play button or by auto-play before any window exists.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "layout.h"

namespace launcher {

// Shows a failure to the player.
using ErrorDialog = std::function<void(const std::string& title, const std::string& message)>;

enum class Launch { started, failed, failed_without_window };

// The launch once the data and the executable are known good. `error` shows a failure after
// which the window stays; `drop_window` takes the window down before the process is replaced,
// and `orphan` shows that failure without it. A successful start returns only on Windows.
Launch start_game(const Layout& layout, const std::filesystem::path& exe, const ErrorDialog& error,
                  const std::function<void()>& drop_window, const ErrorDialog& orphan);

// What start-up auto-play came to.
enum class AutoPlay {
    not_started,  // show the window (after a dialog, when the start failed early)
    ended,        // the game was started, or its start failed after the window had to go
};

// Start-up auto-play: it starts the game when the settings ask for it, the game is ready, its
// executable is found and no Shift key is held. The dialogs are those of start_game; none is
// needed on the way to a started game.
AutoPlay maybe_autoplay(const Layout& layout, const ErrorDialog& error,
                        const std::function<void()>& drop_window, const ErrorDialog& orphan);

}  // namespace launcher
