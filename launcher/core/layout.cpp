/*
 * Derives every path the launcher uses from two base folders. locate_folders works those folders
 * out from the running executable and, for a packaged build, from its image file and unpack
 * folder. make_layout then joins the data, config, game, saves and marker paths below the app
 * folder, and the payload and icon below the resource folder. make_layout only joins paths, while
 * locate_folders consults the file system through files:: helpers.
 */
#include "layout.h"

#include <algorithm>

#include "files/files.h"

namespace launcher {
namespace {

// The path is made absolute and then normalised lexically, so "." and ".." vanish without
// following links; e.g. /a/b/../c becomes /a/c.
std::filesystem::path absolute_normal(const std::filesystem::path& p) {
    return files::absolute_path(p).lexically_normal();
}

// True when `inner` is `outer` or lies below it, comparing whole components.
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    // Both paths are walked one component at a time, so /opt/app/x lies inside /opt/app, but
    // /opt/apple does not, because "apple" != "app".
    auto o = outer.begin(), i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    // Running out of outer components means every one of them matched, so inner equals outer or
    // extends it.
    return true;
}

}  // namespace

Layout make_layout(const Folders& folders) {
    Layout l;
    // Every writable location hangs off APP_DIR, and every read-only resource hangs off the
    // resource folder.
    l.APP_DIR = absolute_normal(folders.app_dir);
    const auto resources = absolute_normal(folders.resource_dir);
    l.DATA_DIR = l.APP_DIR / "RozozAzoro-Data";
    l.CONFIG_PATH = l.DATA_DIR / "launcher_config.xml";
    l.GAME_DIR = l.DATA_DIR / "game";
    l.GAME_DATA_DIR = l.DATA_DIR / "game_data";
    l.SAVES_DIR = l.DATA_DIR / "saves";
    l.EXTRACT_MARKER = l.GAME_DATA_DIR / ".extracted_ok";
    l.PAYLOAD_DIR = resources / "payload";
    l.ICON_PNG = resources / "rozozazoro.png";
    l.RESOURCE_DIR = resources;
    return l;
}

Folders locate_folders(const std::filesystem::path& exe_path,
                       const std::optional<std::string>& appimage,
                       const std::optional<std::string>& appdir) {
    const auto exe = files::resolved_path(exe_path);
    auto own_dir = exe.parent_path();
    // An executable inside the resource sub-folder belongs to the launcher one level up.
    if (own_dir.filename() == files::path_from_utf8(RESOURCE_FOLDER))
        own_dir = own_dir.parent_path();
    const auto resources = [](const std::filesystem::path& base) {
        const auto sub = base / files::path_from_utf8(RESOURCE_FOLDER);
        // The base itself is used when it has no resource sub-folder.
        return files::is_folder_quietly(sub) ? sub : base;
    };
    // Both variables must be set and non-empty. lies_inside then ignores them for an executable
    // outside the unpack folder.
    if (appimage && appdir && !appimage->empty() && !appdir->empty()) {
        const auto unpack = files::resolved_path(files::path_from_utf8(*appdir));
        if (lies_inside(exe, unpack)) {
            const auto image = absolute_normal(files::path_from_utf8(*appimage));
            // The app folder is the one beside the packaged file, not the unpack folder.
            return {image.parent_path(), resources(unpack)};
        }
    }
    return {own_dir, resources(own_dir)};
}

}  // namespace launcher
