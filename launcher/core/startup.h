// What start-up does: start the game at once, or what the window part shows. Decided by one
// function of what start-up found, which both the launcher and its window part ask.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "layout.h"

namespace launcher {

struct Dialog {
    std::string title, message;
    bool operator==(const Dialog&) const = default;
};

// What provisioning the payload came to.
struct PayloadOutcome {
    enum class Kind {
        current,       // the installed game is the payload's, or there is no payload
        failed,        // the copy failed or was cut short: the installed game is not the payload's
        game_running,  // the installed game is running and could not be replaced: never start it
    };
    Kind kind = Kind::current;
    std::string message;  // the "Setup" warning, for every kind but `current`
    bool operator==(const PayloadOutcome&) const = default;
};

// A start of the game that failed.
struct FailedStart {
    Dialog dialog;
    // The window had been taken down for a process replacement: there is none to go back to.
    bool window_gone = false;
    bool operator==(const FailedStart&) const = default;
};

// What start-up found: provisioning, the settings, the disk, and a start already tried.
struct StartFacts {
    PayloadOutcome payload;
    bool auto_play = false;                    // the settings ask for auto-play
    bool ready = false;                        // the ready check passed
    std::optional<std::filesystem::path> exe;  // the game executable, when found
    std::optional<FailedStart> failed_start;   // the auto-play start, when it failed
    // What start-up's settling of an interrupted extraction could not do (settle_game_data).
    std::optional<std::string> settle_problem;
    bool operator==(const StartFacts&) const = default;
};

// What start-up does, step by step; each step only when present.
struct StartPlan {
    std::optional<std::string> setup_warning;   // 1. the "Setup" warning (payload, settling)
    std::optional<std::filesystem::path> game;  // 2. then the game starts from this executable
    std::optional<Dialog> launch_error;         // 3. a failed start's dialog
    bool window = false;                        // 4. then the window, until it is closed
    bool operator==(const StartPlan&) const = default;
};

// The one start-up decision. `shift_held` is asked only when the answer decides (the game would
// start otherwise): it costs a word with the display. Once a start has failed, the plan is what
// follows it; the warning before it has been shown.
StartPlan decide_start(const StartFacts& facts, const std::function<bool()>& shift_held);

// Start-up auto-play, when `plan` holds the game: starts it, and true when it runs (a replaced
// process never returns). `drop_window` takes down whatever window there is just before the
// process is replaced. When the start fails, `facts` records the failure and `plan` becomes what
// follows it.
bool maybe_autoplay(const Layout& layout, StartFacts& facts, StartPlan& plan,
                    const std::function<bool()>& shift_held,
                    const std::function<void()>& drop_window);

// What the Play button does: one dialog and nothing started, or the game.
struct PlayPlan {
    std::optional<Dialog> dialog;
    bool warning = false;  // the dialog is the "Setup" warning, not an error
    bool refresh = false;  // after the dialog the window shows the disk again
    std::optional<std::filesystem::path> game;
    bool operator==(const PlayPlan&) const = default;
};

// The Play button's decision, over the facts found at the click with provisioning tried again
// (auto-play and Shift play no part). Like start-up's, it starts the game only over ready data
// and the payload's own files: an update cut short or waiting for the game to close gives the
// "Setup" warning instead, so an old game is never started on half-new files or twice.
PlayPlan decide_play(const StartFacts& facts);

// The facts on disk for `payload`: the settings, the ready check, the executable. Only asks:
// start-up settles first (settle_game_data).
StartFacts gather_start_facts(const Layout& layout, PayloadOutcome payload);

}  // namespace launcher
