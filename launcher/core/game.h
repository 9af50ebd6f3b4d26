// Is the game ready, where is its executable, and what exactly it is started with.
#pragma once

#include <cstdint>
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

// One file that an extraction wrote, as the marker it leaves lists it.
struct WrittenFile {
    std::string name;  // a file name as the reader accepts it, or "RAWFiles/" and one
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits
    bool operator==(const WrittenFile&) const = default;
};

// Whether `name` is one an extraction writes into its tree: a file name as the reader accepts
// it, or "RAWFiles/" and one. No such name leads out of the tree.
bool is_tree_name(std::string_view name);

// The marker's text: the count and package name, then the digest, then a line for each written
// file, "<sha256> <size> <name>"; each line ended by `line_break` (control characters in the
// package name become "?", so that it stays one line).
std::string marker_text(std::size_t count, const std::string& package_file_name,
                        const std::string& digest, const std::vector<WrittenFile>& written,
                        std::string_view line_break);

// The files the marker at `path` vouches for: none listed for a marker of the two lines alone
// (written before markers listed files); nothing when it is no marker an extraction writes
// (missing, unreadable, a line of another shape, a name that is no tree name).
std::optional<std::vector<WrittenFile>> read_marker(const std::filesystem::path& path);

// Which markers a tree may be ready by.
enum class Markers {
    listing,               // only one that lists the files: what settling moves into place
    listing_or_two_lines,  // game_data itself may still hold one from before the listing
};

// Whether the tree at `folder` (game_data, or one beside it) is one an extraction finished and
// vouched for: its marker lists default.xex and the nine RAWFiles copies (what the game opens
// by name), and every listed file is a regular file of its listed size. A marker of two lines,
// where taken, asks for default.xex and the nine RAWFiles copies as regular files. Only reads.
bool is_ready_tree(const Layout& layout, const std::filesystem::path& folder,
                   Markers markers = Markers::listing);

// The ready check over game_data. Only reads: what an interrupted extraction left is settled at
// start-up and by the next job (settle_game_data).
bool _game_data_present(const Layout& layout);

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
