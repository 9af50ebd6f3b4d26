// The launcher's one look: the palette and the font family.
#pragma once

#include <string_view>

#include "launcher/core/layout.h"

namespace launcher::ui {

// Each colour is a Tk colour string. BG is the background of every canvas that widgets.cpp draws,
// so the area outside a rounded shape shows it.
inline constexpr std::string_view BG = "#241d18";
inline constexpr std::string_view ENTRY_BG = "#3a2f26";
inline constexpr std::string_view TEXT = "#f3e7d4";
// state.cpp gives MUTED to the executable line when the game is found, and ERR to the same line
// when it is not.
inline constexpr std::string_view MUTED = "#b0a08c";
inline constexpr std::string_view ERR = "#e8897a";
inline constexpr std::string_view SEP = "#4a3c2e";
inline constexpr std::string_view GOLD_TOP = "#ffcf55";
inline constexpr std::string_view GOLD_BOT = "#eba62a";
inline constexpr std::string_view HEX_LINE = "#ffe09a";
inline constexpr std::string_view HEAD_TEXT = "#3a2810";
inline constexpr std::string_view GOLD = "#f2b632";
inline constexpr std::string_view GOLD_HI = "#ffca4d";
inline constexpr std::string_view GOLD_TEXT = "#2c1f0c";
inline constexpr std::string_view GREEN = "#4f9d3a";
inline constexpr std::string_view GREEN_HI = "#5cb444";
inline constexpr std::string_view GREEN_TXT = "#ffffff";
// ProgressBar draws its trough in TROUGH and its fill in BAR_FILL. RoundedButton::set_enabled uses
// DISABLED_BG and DISABLED_FG.
inline constexpr std::string_view TROUGH = "#3a2f26";
inline constexpr std::string_view BAR_FILL = "#ffca4d";
inline constexpr std::string_view DISABLED_BG = "#463b30";
inline constexpr std::string_view DISABLED_FG = "#8a7e70";

// The family is picked at compile time from PLATFORM. Scale::font puts it first in each font list.
inline constexpr std::string_view UI_FONT =
    PLATFORM == Platform::windows ? "Segoe UI" : "DejaVu Sans";

}  // namespace launcher::ui
