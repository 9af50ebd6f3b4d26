// The game files that the ready check needs by name: default.xex, and the nine that extraction
// also copies into RAWFiles, where the game reads them too. The reader knows none of them: the
// extraction job hands it this list.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "stfs_extract/stfs_package.h"

namespace launcher {

// The game's executable image, in the package and in the extracted data.
inline constexpr std::string_view XEX_NAME = "default.xex";

// The folder beside the extracted files that holds the second copies.
inline constexpr std::string_view RAWFILES_DIR = "RAWFiles";

// Names compared exactly and case-sensitively.
inline constexpr std::array<std::string_view, 9> RAWFILES_NAMES = {
    "mainfont.ttf",   "lextab.dat",   "corepak.tbl",  "corepak.ctl",  "assets.cmp",
    "assets.pix.cmp", "PanelOne.ptc", "PanelTwo.ptc", "PanelMeta.xml"};

// True when `name` is one of RAWFILES_NAMES, byte for byte.
constexpr bool is_required_file(std::string_view name) {
    return std::find(RAWFILES_NAMES.begin(), RAWFILES_NAMES.end(), name) != RAWFILES_NAMES.end();
}

// What extraction is told to copy a second time, and where: RAWFILES_NAMES into RAWFILES_DIR.
inline stfs_extract::SecondCopies game_second_copies() {
    return {std::string(RAWFILES_DIR), {RAWFILES_NAMES.begin(), RAWFILES_NAMES.end()}};
}

}  // namespace launcher
