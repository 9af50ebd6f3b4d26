// The few calls that differ per system. Implemented in platform_posix.cpp or platform_windows.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "game.h"

namespace launcher::platform {

// The running executable's own absolute path.
std::filesystem::path own_executable_path();

// The launcher's environment as "NAME=value" entries (UTF-8).
std::vector<std::string> current_environment();

// A start of a plan's program that failed: the system's description, and whether it failed in
// the replacement itself, after `before_replace` had run.
struct LaunchFailure {
    std::string reason;
    bool replacing = false;
};

// Starts the plan's program the plan's way. `replace` (POSIX): change to the program's folder,
// run `before_replace`, then become the program, with default signal handling and an empty
// signal mask; returns only on failure. `spawn` (Windows): start it as an independent process
// in its folder and do not wait for it.
std::optional<LaunchFailure> launch(const LaunchPlan& plan,
                                    const std::function<void()>& before_replace);

// Tells the player why the launcher could not start: on the standard error stream, and on
// Windows, where a window program has no such stream to read, in a system message box as well.
void show_startup_error(const std::string& text);

}  // namespace launcher::platform
