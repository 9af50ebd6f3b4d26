// Is the game ready, where is its executable, and what exactly it is started with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "layout.h"
#include "text.h"

namespace launcher {

// The places the game executable is looked for, most preferred first, absolute and normalised.
std::vector<std::filesystem::path> exe_candidates(const Layout& layout);

// The first candidate where anything exists (a folder counts); looked up afresh every call.
std::optional<std::filesystem::path> find_game_exe(const Layout& layout);

// The ready check: the marker, default.xex, and the nine files under RAWFiles, all on disk.
// What an extraction interrupted during its swap left is settled first (settle_game_data).
bool _game_data_present(const Layout& layout);

// The ready check's file tests over the tree at `folder` (game_data, or a job's new tree).
bool is_ready_tree(const Layout& layout, const std::filesystem::path& folder);

// Everything the game process is started with.
struct LaunchPlan {
    // The game takes the launcher's place (POSIX), or runs as a process of its own (Windows).
    enum class How { replace, spawn };
    How how = PLATFORM == Platform::windows ? How::spawn : How::replace;
    std::filesystem::path exe;
    std::filesystem::path working_dir;  // the executable's folder
    std::vector<std::string> argv;      // UTF-8
    std::vector<std::string> env;       // "NAME=value" entries, UTF-8
};

// The plan for starting `exe` from an environment `inherited` ("NAME=value" entries as the
// launcher has them). `platform` selects that system's rules, so both are testable anywhere.
LaunchPlan make_launch_plan(const std::filesystem::path& exe, const Layout& layout,
                            const std::vector<std::string>& inherited,
                            Platform platform = PLATFORM);

// A command line that the child's CommandLineToArgvW splits back into exactly `argv`.
std::u16string windows_command_line(const std::vector<std::string>& argv);

// A CREATE_UNICODE_ENVIRONMENT block: entries sorted by name ignoring case, each ended by
// a NUL, and one more NUL at the end.
std::u16string windows_environment_block(const std::vector<std::string>& env);

}  // namespace launcher
