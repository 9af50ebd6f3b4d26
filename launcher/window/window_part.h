// The window part: Tcl/Tk, the window and its dialogs. On Linux it is a program of its own beside
// the launcher, which replaces the launcher's process only when a window or a dialog is needed:
// auto-play goes to the game without loading Tcl/Tk and the display's libraries. On Windows it
// is linked in.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace launcher {

struct Dialog {
    std::string title, message;
    bool operator==(const Dialog&) const = default;
};

// What the window part is started with, once the game is provisioned and auto-play has had
// its say.
struct WindowStart {
    std::string tested_xex_sha256;
    std::optional<std::string> setup_warning;  // provisioning's "Setup" warning, shown first
    bool try_autoplay = false;                 // auto-play waited for that warning
    std::optional<Dialog> launch_error;        // auto-play's failure, shown before the window
    std::optional<Dialog> orphan_dialog;       // only this dialog: the window had gone already
    bool operator==(const WindowStart&) const = default;
};

// The window program's arguments for `start`, and back; nothing for arguments it was not
// started with by the launcher.
std::vector<std::string> window_arguments(const WindowStart& start);
std::optional<WindowStart> parse_window_arguments(std::span<const std::string> args);

// Runs the window part for the launcher at `exe`. Where it is a program of its own, this
// process becomes it, and a failure to start it throws std::runtime_error; where it is linked
// in, it runs here and gives the process's exit status.
int run_window_part(const std::filesystem::path& exe, const WindowStart& start);

// The window part in this process: Tk, what `start` holds, then the window until it closes.
// The process's exit status; failures reach the player through platform::show_startup_error.
int run_window(const WindowStart& start);

// The window program's file name beside the launcher.
inline constexpr const char* WINDOW_PROGRAM = "quarn-oskel-window";

}  // namespace launcher
