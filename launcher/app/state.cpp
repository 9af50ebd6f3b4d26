// What the window shows is recomputed from the disk here; and the settings actions.
#include <iostream>

#include "files/files.h"
#include "launcher/app/app.h"
#include "launcher/app/file_chooser.h"
#include "launcher/core/game.h"
#include "launcher/core/package_source.h"
#include "launcher/core/provision.h"
#include "launcher/core/text.h"

namespace launcher {
namespace {

// A release's player has its README.txt: beside the launcher, or in the data folder when the
// single file runs the launcher from a folder of its own. Nothing outside a release: there the
// game is built.
std::optional<std::string> release_readme(const Layout& layout) {
    if (layout.RESOURCE_DIR != layout.APP_DIR &&
        layout.RESOURCE_DIR.parent_path() != layout.APP_DIR)
        return "RozozAzoro-Data/README.txt";
    if (files::exists_quietly(layout.APP_DIR / "README.txt") ||
        files::is_folder_quietly(layout.PAYLOAD_DIR))
        return "README.txt";
    return std::nullopt;
}

// The player's home folder in Tcl's form (forward slashes), as Tk's dialog takes it; empty when
// Tcl knows none.
std::string home_folder(tk::Interp& root) {
    try {
        return root.call({"file", "normalize", "~"});
    } catch (const tk::TclError&) {
        return {};
    }
}

// What the status line says when the settings could not be saved.
std::string unsaved_settings_text(const std::string& reason, bool folder_problem) {
    if (!folder_problem) return "\u26A0  " + reason;
    return "\u26A0  The launcher cannot save your settings next to itself (" + reason + "). " +
           std::string(UNWRITABLE_FOLDER_ADVICE);
}

}  // namespace

void LauncherApp::_refresh_state() {
    // Deleted while the window is open, the data folder comes back (with an extraction, say)
    // holding the game and the settings that the window shows. Start-up has just provisioned
    // before the first refresh.
    std::string unsaved;
    if (refreshed_) {
        if (files::is_folder_quietly(layout.PAYLOAD_DIR) &&
            !files::exists_quietly(layout.GAME_DIR / files::path_from_utf8(EXE_NAME)))
            provision_game(layout);
        if (files::is_folder_quietly(layout.DATA_DIR) &&
            !files::exists_quietly(layout.CONFIG_PATH) &&
            (config.auto_play || !config.package_path.empty()))
            unsaved = _save_settings();
    }
    refreshed_ = true;
    const auto exe = find_game_exe(layout);
    if (exe) {
        root.call({exe_status, "configure", "-text", "Using:  " + files::path_to_utf8(*exe), "-fg",
                   std::string(ui::MUTED)});
    } else {
        const auto readme = release_readme(layout);
        const std::string text =
            readme ? " could not be set up next to the launcher \u2014 see \u201CIf something "
                     "goes wrong\u201D in " +
                         *readme + "."
                   : " not found next to the launcher or in the build output \u2014 build it "
                     "first (see README.md).";
        root.call({exe_status, "configure", "-text", "\u26A0  " + std::string(EXE_NAME) + text,
                   "-fg", std::string(ui::ERR)});
    }
    const bool ready = _game_data_present(layout);
    if (!ready && files::exists_quietly(layout.EXTRACT_MARKER)) {
        files::remove_entry(layout.EXTRACT_MARKER);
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
        root.set_var(STATUS_TEXT, selected_text(files::path_from_utf8(path)));
    else
        root.set_var(STATUS_TEXT, "Select your XBLA package to get started.");
    _show_unsaved(unsaved);
}

std::string LauncherApp::_save_settings() {
    try {
        save_config(layout, config);
        return {};
    } catch (const std::exception& e) {
        std::cerr << "quarn-oskel-launcher: " << e.what() << std::endl;
        // A path the file cannot hold is the one failure that moving the folder does not mend.
        return unsaved_settings_text(e.what(), xml_can_hold(config.package_path));
    }
}

void LauncherApp::_show_unsaved(const std::string& text) {
    // A running job owns the status line; its own end reports what it found.
    if (!text.empty() && !job_running_) root.set_var(STATUS_TEXT, text);
}

std::string LauncherApp::_browse_folder() {
    const std::string current(trim(root.get_var(PACKAGE_PATH)));
    if (!current.empty()) {
        const auto path = files::path_from_utf8(current);
        if (files::is_folder_quietly(path)) return current;
        const auto folder = path.parent_path();
        if (!folder.empty() && files::is_folder_quietly(folder)) return files::path_to_utf8(folder);
    }
    return home_folder(root);  // empty: the dialog picks its own
}

std::string LauncherApp::_plain_path(std::string_view value) {
    const std::string_view p = trim(trim(trim(value), "\""), "'");
    // A "~/" becomes the home folder in the system's form, as players type paths.
    std::string home = home_folder(root);
    if (!home.empty()) home = root.call({"file", "nativename", home});
    return expand_pasted_path(p, home, PLATFORM);
}

void LauncherApp::_browse_package() {
    const std::string answer = choose_file_to_open(
        root, {"Select your Quarn-Oskel XBLA package", "All files", "*", _browse_folder()});
    if (!root.main_window_exists()) return;
    // A chooser's answer can come as a URI, with a line end, or home-relative, as a paste can.
    std::string chosen = _plain_path(answer);
    if (chosen.empty()) return;
    // The dialog answers with forward slashes everywhere; players expect their system's form.
    chosen = root.call({"file", "nativename", chosen});
    root.set_var(PACKAGE_PATH, chosen);
    config.package_path = chosen;
    const auto unsaved = _save_settings();
    _refresh_state();
    _show_unsaved(unsaved);
}

void LauncherApp::_commit_path() {
    const std::string value = root.get_var(PACKAGE_PATH);
    const std::string trimmed = _plain_path(value);
    if (trimmed != value) root.set_var(PACKAGE_PATH, trimmed);
    std::string unsaved;
    if (trimmed != config.package_path) {
        config.package_path = trimmed;
        unsaved = _save_settings();
    }
    // Even unsaved, the path counts: Extract follows it, and the job reports a folder it
    // cannot write to.
    _refresh_state();
    _show_unsaved(unsaved);
}

void LauncherApp::_toggle_autoplay() {
    config.auto_play = root.get_bool(AUTO_PLAY);
    _show_unsaved(_save_settings());
}

}  // namespace launcher
