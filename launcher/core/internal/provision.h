// Provisioning's own operations that its tests call directly.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace launcher {

// The trimmed text of dir/payload_version.txt; nothing when absent, unreadable, empty, not a
// regular file (never blocking on a FIFO) or over 64 KiB.
std::optional<std::string> _payload_stamp(const std::filesystem::path& dir);

}  // namespace launcher
