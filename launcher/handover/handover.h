// What the launcher hands over to its window part: what start-up found, for the window part to
// decide on as the launcher did. On Linux the window part is a program of its own beside the
// launcher, which replaces the launcher's process only when a window or a dialog is needed:
// auto-play goes to the game without loading Tcl/Tk and the display's libraries. On Windows it
// is linked in.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "launcher/core/startup.h"

namespace launcher {

struct WindowStart {
    std::string tested_xex_sha256;
    StartFacts facts;
    bool shift_held = false;  // as the launcher found it, when it asked
    bool operator==(const WindowStart&) const = default;
};

// The window program's arguments for `start`, and back; nothing for arguments it was not
// started with by the launcher.
std::vector<std::string> window_arguments(const WindowStart& start);
std::optional<WindowStart> parse_window_arguments(std::span<const std::string> args);

// The window program's file name beside the launcher.
inline constexpr const char* WINDOW_PROGRAM = "quarn-oskel-window";

}  // namespace launcher
