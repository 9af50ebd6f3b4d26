// The window part: Tcl/Tk, the window and its dialogs. Where the system allows, it is a library
// loaded only when a window or a dialog is needed, so that auto-play goes to the game without
// loading it. Its two entry points speak plain C: each side is linked on its own.
#pragma once

#include <filesystem>

extern "C" {

struct quarn_oskel_window_start {
    const char* exe;  // the launcher's executable, UTF-8
    const char* tested_xex_sha256;
    const char* setup_warning;  // provisioning's warning, or null
    int try_autoplay;           // auto-play waited for that warning
    const char* error_title;    // auto-play's failure to show first, or null
    const char* error_message;
};

// Shows what `start` holds, then the window until it closes; the process's exit status.
int quarn_oskel_run_window(const quarn_oskel_window_start* start);

// A message box with no window behind it.
void quarn_oskel_orphan_dialog(const char* title, const char* message);
}

namespace launcher {

struct WindowPart {
    decltype(&quarn_oskel_run_window) run_window;
    decltype(&quarn_oskel_orphan_dialog) orphan_dialog;
};

// The window part of the launcher at `exe`; throws std::runtime_error when it cannot be loaded.
WindowPart load_window_part(const std::filesystem::path& exe);

}  // namespace launcher
