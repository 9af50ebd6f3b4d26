// The settings file: the package path and the auto-play choice.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "layout.h"

namespace launcher {

struct Config {
    std::string package_path;  // UTF-8
    bool auto_play = false;
};

// A settings file that could not be written; what() says why.
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// No settings file that save_config writes comes near this size: the longest path Windows
// allows, escaped, stays under 200 KiB.
inline constexpr std::size_t MAX_CONFIG_SIZE = std::size_t{1} << 20;

// Reads CONFIG_PATH leniently: any problem gives the defaults, at once: anything but a regular
// file (a FIFO, a device, a folder) is not opened for reading or not read, and a file over
// MAX_CONFIG_SIZE is not read. Never throws, never blocks.
Config load_config(const Layout& layout);

// Rewrites CONFIG_PATH whole and atomically, creating DATA_DIR first, and flushes DATA_DIR after
// the rename so that the new file survives a power cut. Throws ConfigError; on a failure before
// the rename the previous file is left as it was.
void save_config(const Layout& layout, const Config& cfg);

// The exact bytes save_config writes, with `line_break` between the five lines.
std::string format_config(const Config& cfg, std::string_view line_break);

// Reads settings from the bytes of a file (the lenient rules of load_config).
Config parse_config(std::string_view bytes);

// Whether XML 1.0 can hold `text` as element content (valid UTF-8, no forbidden characters).
bool xml_can_hold(std::string_view text);

}  // namespace launcher
