// Installing the game executable and libraries that a packaged release carries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "layout.h"

namespace launcher {

// The trimmed text of dir/payload_version.txt; nothing when absent, unreadable, empty, not a
// regular file (never blocking on a FIFO) or over 64 KiB.
std::optional<std::string> _payload_stamp(const std::filesystem::path& dir);

// Copies PAYLOAD_DIR's files into GAME_DIR unless the installed stamp matches, the stamp last.
// Each copy replaces what is at its destination (a link there is replaced, never written
// through) with the payload file's permission bits and modification time. Returns the message
// for the player on failure, naming the file that failed and why; nothing on success or when
// there is no payload.
std::optional<std::string> provision_game(const Layout& layout);

}  // namespace launcher
