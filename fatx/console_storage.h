// The console's own storage, read-only: a USB stick the console formatted (its Xbox360/DataNNNN
// files), an image of a console drive or of one of its partitions, or a folder copied from the
// console. Finds the packages it holds and reads each through a byte source, so that the package
// reader checks them as it checks a file. Knows no game: which package is wanted is the caller's.
// Nothing here writes, locks or changes the source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "stfs_extract/byte_source.h"
#include "stfs_extract/stfs_package.h"

namespace fatx {

// Arcade titles: the only content type that can be a game's package here.
inline constexpr std::uint32_t ARCADE_TITLE = 0x000D0000;

// What the player pointed at.
enum class Place { package_file, usb_stick, drive, drive_device, folder };

// How far a folder is searched; links are never followed.
struct SearchLimits {
    int depth = 8;                // folders below the one given
    std::size_t entries = 20000;  // names looked at in all
};

struct FoundPackage {
    std::string inner_path;  // '/'-separated, inside the source; the file's name for a package file
    std::string profile;     // the profile folder above the title's (Content/<profile>/...), or ""
    std::string path_text;   // names the package in messages (UTF-8)
    stfs_extract::PackageSummary summary{};  // from the header alone
    // Why it cannot be read (damaged storage around it); empty when it can.
    std::string problem{};
    std::shared_ptr<const stfs_extract::ByteSource> bytes{};  // null: open `file` when chosen
    std::filesystem::path file{};  // a plain file's path; empty inside console storage
};

struct Findings {
    Place place = Place::package_file;
    std::filesystem::path origin;        // the Xbox360 folder, the image, the folder or the file
    std::vector<FoundPackage> packages;  // in the order of the source's folders, by name
};

// Every package in `source`, found by its header. A file that is no console storage and no
// package comes back as a package_file with nothing found, for the reader to say why. Throws
// stfs_extract::StfsDamage for console storage whose own structures (boot sector, allocation
// table, folders) are damaged or incomplete, naming its file; StfsError when it cannot be read.
Findings find_packages(const std::filesystem::path& source, const SearchLimits& limits = {});

// The package's bytes: those held, or its file opened now. Throws StfsError with the problem
// found, or when the file cannot be opened.
std::shared_ptr<const stfs_extract::ByteSource> open_found(const FoundPackage& package);

// "on your console's USB stick", "on the console drive image", "on the console drive",
// "in the folder", "".
std::string where_found(Place place);

}  // namespace fatx
