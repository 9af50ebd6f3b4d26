// What the window shows is recomputed from the disk here; and the settings actions.
#include <iostream>
#include <thread>

#include "files/files.h"
#include "files/streams.h"
#include "launcher/app/app.h"
#include "launcher/app/file_chooser.h"
#include "launcher/core/data_lock.h"
#include "launcher/core/game.h"
#include "launcher/core/job.h"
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

// What the path field names, as far as extracting it goes.
enum class PathKind { empty, missing, folder, unreadable, file };

PathKind path_kind(const std::string& path) {
    if (path.empty()) return PathKind::empty;
    const auto p = files::path_from_utf8(path);
    // A console drive given as its device, where the player may read it; Windows' device names
    // need not show attributes as files do.
    const auto readable_drive = [&] {
        std::error_code ec;
        return files::ReadOnlyFile::open_file_or_drive(p, ec).is_open();
    };
    if (!files::exists_quietly(p)) return readable_drive() ? PathKind::file : PathKind::missing;
    if (files::is_folder_quietly(p)) return PathKind::folder;
    if (files::is_readable_file_quietly(p) || readable_drive()) return PathKind::file;
    return PathKind::unreadable;
}

// Why the path in the field cannot be extracted; empty when it can be or is empty.
std::string path_problem(PathKind kind, const std::string& path) {
    const std::string quoted = "\u201C" + path + "\u201D";
    switch (kind) {
        case PathKind::missing:
            return "There is no file at " + quoted +
                   ". Check the path, or click Browse to choose your package.";
        case PathKind::unreadable:
            return "The launcher may not read " + quoted +
                   ". Copy the package to a folder of yours, then choose it there.";
        default:
            return {};
    }
}

// The folder an extraction writes into first: where the new tree is built when it exists,
// else the data folder, else the launcher's, which the data folder is made in.
std::filesystem::path extraction_folder(const Layout& layout) {
    for (const auto& folder :
         {staging_folder(layout).parent_path(), layout.DATA_DIR, layout.APP_DIR})
        if (files::is_folder_quietly(folder)) return folder;
    return layout.APP_DIR;
}

// Why nothing can be extracted into `folder`, in the words of the release's README.
std::string unwritable_text(const std::filesystem::path& folder) {
    return "\u26A0  Nothing can be extracted here: the folder " + files::path_to_utf8(folder) +
           " cannot be written to (a read-only folder, disc or stick). " +
           std::string(UNWRITABLE_FOLDER_ADVICE);
}

constexpr const char* READY_TEXT = "\u2713  Game data extracted. Ready to play.";

}  // namespace

std::string LauncherApp::_disk_stamp() const {
    std::string stamp;
    for (const auto& p : {layout.DATA_DIR, layout.GAME_DATA_DIR, layout.EXTRACT_MARKER,
                          layout.GAME_DIR, staging_folder(layout).parent_path()})
        stamp += files::change_stamp(p) + "|";
    return stamp;
}

void LauncherApp::_poll_disk() {
    poll_timer_.clear();
    if (!root.main_window_exists()) return;
    // Our own job refreshes at its end; what it changes on the way is not news.
    if (!job_running_ && _disk_stamp() != disk_stamp_) _refresh_state();
    poll_timer_ = root.call({"after", std::to_string(DISK_POLL_MS), poll_command_});
}

std::string LauncherApp::_fitted(const std::string& label, const std::string& text, int max_lines) {
    const std::string font = root.call({label, "cget", "-font"});
    const int width = std::stoi(root.call({label, "cget", "-wraplength"}));
    return tk::fit_lines(text, width, max_lines, [&](std::string_view piece) {
        return std::stoi(
            root.call({"font", "measure", font, "-displayof", label, std::string(piece)}));
    });
}

void LauncherApp::_show_fitted(const std::string& label, const std::string& text, int max_lines) {
    root.call({label, "configure", "-text", _fitted(label, text, max_lines)});
}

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
        _show_fitted(exe_status, "Using:  " + files::path_to_utf8(*exe), EXE_LINES);
        root.call({exe_status, "configure", "-fg", std::string(ui::MUTED)});
    } else {
        const auto readme = release_readme(layout);
        const std::string text =
            readme ? " could not be set up next to the launcher \u2014 see \u201CIf something "
                     "goes wrong\u201D in " +
                         *readme + "."
                   : " not found next to the launcher or in the build output \u2014 build it "
                     "first (see README.md).";
        _show_fitted(exe_status, "\u26A0  " + std::string(EXE_NAME) + text, EXE_LINES);
        root.call({exe_status, "configure", "-fg", std::string(ui::ERR)});
    }
    const bool ready = _game_data_present(layout);
    // A marker whose files have gone goes too, but only under the data folder's lock and asked
    // again there: a job swapping trees meanwhile would otherwise lose its new marker.
    if (!ready && !job_running_ && files::exists_quietly(layout.EXTRACT_MARKER)) {
        try {
            const auto lock = DataLock::acquire(layout);
            if (!_game_data_present(layout)) files::remove_entry(layout.EXTRACT_MARKER);
        } catch (const DataLockError&) {
            // Busy: the job that holds it settles the tree itself.
        }
    }
    const std::string path = root.get_var(PACKAGE_PATH);
    const PathKind kind = path_kind(path);
    const auto folder = extraction_folder(layout);
    const bool writable = files::is_writable_folder_quietly(folder);
    disk_stamp_ = _disk_stamp();
    // A running job owns the buttons, and the field with Browse: the package it extracts is the
    // one shown and saved until its own final refresh.
    // A folder may be console storage, or hold the package: the job searches it.
    const bool source = kind == PathKind::file || kind == PathKind::folder;
    extract_btn->set_enabled(source && writable && !job_running_);
    play_btn->set_enabled(ready && exe && !job_running_);
    browse_btn->set_enabled(!job_running_);
    root.call({path_entry, "configure", "-state", job_running_ ? "disabled" : "normal"});
    // The status line and the bar too: the job's own last refresh decides them.
    if (job_running_) return;
    source_waiting_.reset();
    std::vector<std::string> lines;
    if (refusal_ && refusal_->path == path) {
        // Shortened on its own, so that the line about the earlier game stays whole.
        const std::string refused = "\u2717  Not extracted: " + refusal_->reason;
        lines.push_back(ready ? _fitted(status_label, refused, STATUS_LINES - 1) : refused);
        if (ready) lines.push_back("The game extracted earlier is still ready to play.");
    } else {
        if (ready) lines.push_back(READY_TEXT);
        if (source && !writable)
            lines.push_back(unwritable_text(folder));
        else if (source && !ready)
            lines.push_back(_source_text(path));
        else if (const auto problem = path_problem(kind, path); !problem.empty())
            lines.push_back(problem);
        if (lines.empty()) lines.push_back("Select your XBLA package to get started.");
    }
    std::string text;
    for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
    root.set_var(STATUS_TEXT, text);
    if (source_waiting_) source_waiting_->status = text;
    _show_unsaved(unsaved);
}

std::string LauncherApp::_source_text(const std::string& path) {
    const auto source = files::path_from_utf8(path);
    std::string key = path + '\n' + files::change_stamp(source);
    if (const auto found = source_texts_.find(key); found != source_texts_.end())
        return found->second;
    if (!source_search_running_) _search_source(path, key);
    source_waiting_ = SourceWaiting{path, std::move(key), {}};
    return plain_selected_text();
}

void LauncherApp::_search_source(const std::string& path, const std::string& key) {
    source_search_running_ = true;
    // Detached: a window closing never waits for a slow stick; the poster drops the answer.
    std::thread([post = poster(), source = files::path_from_utf8(path), key] {
        std::string text;
        try {
            text = selected_text(source);
        } catch (const std::exception&) {
            text = plain_selected_text();
        }
        post([key, text](LauncherApp& app) { app._source_found(key, text); });
    }).detach();
}

void LauncherApp::_source_found(const std::string& key, const std::string& text) {
    source_search_running_ = false;
    if (source_texts_.size() >= 16) source_texts_.clear();  // paths typed one by one add up
    source_texts_[key] = text;
    if (!source_waiting_) return;
    if (source_waiting_->key != key) {
        // The field moved on while this search ran.
        _search_source(source_waiting_->path, source_waiting_->key);
        return;
    }
    // Only into the line the refresh left: anything shown since (a job, a failed save) stays.
    const std::string shown = root.get_var(STATUS_TEXT);
    const auto at = shown.find(plain_selected_text());
    if (!job_running_ && shown == source_waiting_->status && at != std::string::npos) {
        std::string updated = shown;
        updated.replace(at, plain_selected_text().size(), text);
        root.set_var(STATUS_TEXT, updated);
    }
    source_waiting_.reset();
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

void LauncherApp::_show_autoplay_hint() {
    root.call({autoplay_hint, "configure", "-text",
               root.get_bool(AUTO_PLAY)
                   ? "To get this window back, hold Shift while the launcher starts."
                   : ""});
}

void LauncherApp::_toggle_autoplay() {
    config.auto_play = root.get_bool(AUTO_PLAY);
    _show_autoplay_hint();
    _show_unsaved(_save_settings());
}

}  // namespace launcher
