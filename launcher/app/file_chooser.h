// The file-open dialog: the desktop's own where it has one, Tk's otherwise.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "launcher/tk/tk.h"

namespace launcher {

struct OpenFileRequest {
    std::string title;
    std::string filter_name;     // the one file-type filter: its name
    std::string filter_pattern;  // and its glob pattern
    std::string initial_dir;     // absolute, or empty for the dialog's own choice
};

// Shows a modal file-open dialog over `root`'s main window and returns the chosen path, empty
// when the player cancelled or the dialog failed (the reason then goes to stderr). On Linux the
// desktop's chooser: the desktop portal's when one answers on the session bus, else zenity's or
// kdialog's when installed (kdialog first on KDE); Tk's only otherwise, with hidden files hidden
// until asked for. Elsewhere Tk's, which is the system's own there. QUARN_FILE_CHOOSER=tk in
// the environment skips the desktop's chooser.
std::string choose_file_to_open(tk::Interp& root, const OpenFileRequest& request);

// The desktop's chooser, or nothing when no such chooser could be started (per system).
std::optional<std::string> desktop_choose_file(tk::Interp& root, const OpenFileRequest& request);

}  // namespace launcher
