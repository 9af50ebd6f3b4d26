// Starting the game, from the window's Play button or by auto-play at start-up.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "layout.h"
#include "startup.h"

namespace launcher {

// Starts the game at `exe`, once the data and the executable are known good: creates SAVES_DIR,
// then starts it as its launch plan says. `drop_window` takes the window down just before this
// process is replaced. Returns nothing when the game runs as a process of its own (a replaced
// process never returns), and the failure otherwise.
std::optional<FailedStart> start_game(const Layout& layout, const std::filesystem::path& exe,
                                      const std::function<void()>& drop_window);

}  // namespace launcher
