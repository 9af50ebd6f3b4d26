// What the window shows is recomputed from the disk here; and the settings actions.
#include <iostream>

#include "files/files.h"
#include "launcher/app/app.h"
#include "launcher/core/game.h"
#include "launcher/core/text.h"

namespace launcher {

void LauncherApp::_refresh_state() {
    const auto exe = find_game_exe(layout);
    if (exe) {
        root.call({exe_status, "configure", "-text", "Using:  " + files::path_to_utf8(*exe), "-fg",
                   std::string(ui::MUTED)});
    } else {
        // A release carries the game: its player has nothing to build, and its own README.
        std::error_code ec;
        const bool release = std::filesystem::is_directory(layout.PAYLOAD_DIR, ec);
        const std::string text =
            release ? " could not be set up next to the launcher \u2014 see \u201CIf something "
                      "goes wrong\u201D in README.txt."
                    : " not found next to the launcher or in the build output \u2014 build it "
                      "first (see README.md).";
        root.call({exe_status, "configure", "-text", "\u26A0  " + std::string(EXE_NAME) + text,
                   "-fg", std::string(ui::ERR)});
    }
    const bool ready = _game_data_present(layout);
    if (!ready && files::exists_quietly(layout.EXTRACT_MARKER)) {
        std::error_code ignored;
        std::filesystem::remove(layout.EXTRACT_MARKER, ignored);
    }
    const std::string path = root.get_var(PACKAGE_PATH);
    const bool selected = !path.empty() && files::exists_quietly(files::path_from_utf8(path));
    // A running job owns both buttons until its own final refresh.
    extract_btn->set_enabled(selected && !job_running_);
    play_btn->set_enabled(ready && exe && !job_running_);
    // The status line and the bar too: the job's own last refresh decides them.
    if (job_running_) return;
    if (ready)
        root.set_var(STATUS_TEXT, "\u2713  Game data extracted. Ready to play.");
    else if (selected)
        root.set_var(STATUS_TEXT,
                     "Package selected. Click \u201CExtract Game Data\u201D once before playing.");
    else
        root.set_var(STATUS_TEXT, "Select your XBLA package to get started.");
}

bool LauncherApp::_save_settings() {
    try {
        save_config(layout, config);
        return true;
    } catch (const std::exception& e) {
        std::cerr << "quarn-oskel-launcher: " << e.what() << std::endl;
        return false;
    }
}

std::string LauncherApp::_browse_folder() {
    const std::string current(trim(root.get_var(PACKAGE_PATH)));
    if (!current.empty()) {
        const auto path = files::path_from_utf8(current);
        std::error_code ec;
        if (std::filesystem::is_directory(path, ec)) return current;
        const auto folder = path.parent_path();
        if (!folder.empty() && std::filesystem::is_directory(folder, ec))
            return files::path_to_utf8(folder);
    }
    try {
        return root.call({"file", "normalize", "~"});
    } catch (const tk::TclError&) {
        return {};  // no home folder known: the dialog picks its own
    }
}

void LauncherApp::_browse_package() {
    std::string chosen = tk::get_open_file(root, "Select your Quarn-Oskel XBLA package",
                                           {{"All files", "*"}}, _browse_folder());
    if (chosen.empty()) return;
    // The dialog answers with forward slashes everywhere; players expect their system's form.
    chosen = root.call({"file", "nativename", chosen});
    root.set_var(PACKAGE_PATH, chosen);
    config.package_path = chosen;
    if (!_save_settings()) return;
    _refresh_state();
}

void LauncherApp::_commit_path() {
    const std::string value = root.get_var(PACKAGE_PATH);
    const std::string_view p = trim(trim(trim(value), "\""), "'");
    const std::string trimmed(p);
    if (trimmed != value) root.set_var(PACKAGE_PATH, trimmed);
    if (trimmed != config.package_path) {
        config.package_path = trimmed;
        if (!_save_settings()) return;
    }
    _refresh_state();
}

void LauncherApp::_toggle_autoplay() {
    config.auto_play = root.get_bool(AUTO_PLAY);
    _save_settings();
}

}  // namespace launcher
