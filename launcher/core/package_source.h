// Where the player's package comes from: a package file, or the console's own storage (a USB
// stick, a drive image, a copied folder) searched for the game's package by what it holds.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "stfs_extract/stfs_package.h"

namespace launcher {

struct GamePackage {
    stfs_extract::StfsPackage package;
    std::string file_name;  // the package file's own name (UTF-8), for the marker
};

// The package in `source` whose default.xex has the digest `expected_sha256`: a package file is
// opened as it is; console storage and folders are searched among their arcade titles (one of
// several identical copies will do). Throws std::runtime_error with the player's text when none
// fits: the revision text when only other revisions were found, else what was found and why
// none is the game; the reader's and the storage's own messages for what cannot be read.
GamePackage open_game_package(const std::filesystem::path& source,
                              std::string_view expected_sha256);

// The status line for a selected source that is not ready yet: for console storage it names
// the package found by its display name and where it is.
std::string selected_text(const std::filesystem::path& source);

// The status line for a selected package file, also shown while a source is still searched.
std::string plain_selected_text();

// "This package's default.xex doesn't match the exact XBLA version ...", with the first 12
// characters of both digests.
std::string mismatch_text(std::string_view got, std::string_view expected);

}  // namespace launcher
