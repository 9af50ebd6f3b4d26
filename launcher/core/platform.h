// The few calls that differ per system. Implemented in platform_posix.cpp or platform_windows.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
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

// Changes the current folder; returns the system's description on failure.
std::optional<std::string> change_directory(const std::filesystem::path& dir);

// Replaces this process with the plan's program, with default signal handling and an empty
// signal mask. Returns only on failure, with the system's description.
std::string replace_process(const LaunchPlan& plan);

// Starts the plan's program as an independent process and does not wait for it; returns the
// system's description on failure.
std::optional<std::string> start_process(const LaunchPlan& plan);

// Tells the player why the launcher could not start: on the standard error stream, and on
// Windows, where a window program has no such stream to read, in a system message box as well.
void show_startup_error(const std::string& text);

// An exclusive advisory lock on a file: flock on POSIX, LockFileEx on Windows. The system drops
// it when the process ends, however it ends.
struct FileLock {
    enum class Outcome {
        held,        // `handle` holds it until unlock_file
        busy,        // another process holds it
        not_a_file,  // a symbolic link, a folder or a special file is at the path
        failed,      // `error` says why
    };
    Outcome outcome = Outcome::failed;
    std::intptr_t handle = -1;
    std::error_code error;
};

// Opens the lock file at `path`, creating it when absent, never truncating it and never
// following a symbolic link there, and takes the lock without waiting.
FileLock lock_file(const std::filesystem::path& path);

// Releases a lock that lock_file gave and closes its file.
void unlock_file(std::intptr_t handle);

}  // namespace launcher::platform
