// Where the launcher keeps everything: computed once at start from the running executable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform_constants.h"

namespace launcher {

// The sub-folder of a release that holds everything but what a player starts: the window
// program, Tcl/Tk's files, stfs-extract, the icon and the payload.
inline constexpr std::string_view RESOURCE_FOLDER = "launcher-files";

// The launcher's two base folders.
struct Folders {
    std::filesystem::path
        app_dir;  // beside the launcher (or the packaged file); all writes go here
    std::filesystem::path resource_dir;  // read-only resources: icon, payload
};

// The folder layout; every path absolute. Computing it creates nothing.
struct Layout {
    std::filesystem::path APP_DIR;
    std::filesystem::path DATA_DIR;
    std::filesystem::path CONFIG_PATH;
    std::filesystem::path GAME_DIR;
    std::filesystem::path GAME_DATA_DIR;
    std::filesystem::path SAVES_DIR;
    std::filesystem::path EXTRACT_MARKER;
    std::filesystem::path PAYLOAD_DIR;
    std::filesystem::path ICON_PNG;
    std::filesystem::path RESOURCE_DIR;  // also Tcl/Tk's script folders, where a release has them
};

// The layout over two base folders (made absolute).
Layout make_layout(const Folders& folders);

// The base folders for an executable at `exe_path`. A packaged build names its file in
// `appimage` and its unpack folder in `appdir`; both are trusted only when the executable
// really lies inside `appdir`, so variables inherited from another program are ignored.
// Resources sit in RESOURCE_FOLDER where a release has one; a program inside that folder
// belongs to the launcher above it.
Folders locate_folders(const std::filesystem::path& exe_path,
                       const std::optional<std::string>& appimage,
                       const std::optional<std::string>& appdir);

}  // namespace launcher
