// Installing the game executable and libraries that a packaged release carries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "layout.h"

namespace launcher {

// The trimmed text of dir/payload_version.txt; nothing when absent, unreadable or empty.
std::optional<std::string> _payload_stamp(const std::filesystem::path& dir);

// Copies PAYLOAD_DIR's files into GAME_DIR unless the installed stamp matches. Returns the
// message for the player on failure; nothing on success or when there is no payload.
std::optional<std::string> provision_game(const Layout& layout);

}  // namespace launcher
