// The tests' one way into LauncherApp: its widgets, its settings record and its actions.
#pragma once

#include "launcher/app/app.h"

namespace launcher {

// Holds a reference, so it must not outlive the app. Each member forwards to the app's member of
// the same name and adds nothing; the widget accessors dereference the app's pointers, so those
// widgets must already exist.
struct AppDoor {
    LauncherApp& app;

    ui::RoundedButton& extract_btn() const { return *app.extract_btn; }
    ui::RoundedButton& play_btn() const { return *app.play_btn; }
    ui::RoundedButton& browse_btn() const { return *app.browse_btn; }
    ui::ProgressBar& progress() const { return *app.progress; }
    // References into the app, which change whenever the app updates these texts.
    const std::string& path_entry() const { return app.path_entry; }
    const std::string& autoplay_check() const { return app.autoplay_check; }
    const std::string& status_label() const { return app.status_label; }
    const std::string& exe_status() const { return app.exe_status; }
    Config& config() const { return app.config; }

    void _refresh_state() const { app._refresh_state(); }
    void _browse_package() const { app._browse_package(); }
    void _commit_path() const { app._commit_path(); }
    void _extract_clicked() const { app._extract_clicked(); }
    bool _launch_game() const { return app._launch_game(); }
    void _rescale(const ui::Scale& scale, int x, int y) const { app._rescale(scale, x, y); }
};

}  // namespace launcher
