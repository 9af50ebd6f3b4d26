// The nine game files that extraction also copies into "RAWFiles" and that the ready check needs.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace stfs_extract {

// Names compared exactly and case-sensitively.
inline constexpr std::array<std::string_view, 9> RAWFILES_NAMES = {
    "mainfont.ttf",   "lextab.dat",   "corepak.tbl",  "corepak.ctl",  "assets.cmp",
    "assets.pix.cmp", "PanelOne.ptc", "PanelTwo.ptc", "PanelMeta.xml"};

// True when `name` is one of RAWFILES_NAMES, byte for byte.
constexpr bool is_required_file(std::string_view name) {
    return std::find(RAWFILES_NAMES.begin(), RAWFILES_NAMES.end(), name) != RAWFILES_NAMES.end();
}

}  // namespace stfs_extract
