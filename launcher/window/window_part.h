// The window part: Tcl/Tk, the dialogs that come before the window, the window.
#pragma once

#include "launcher/handover/handover.h"

namespace launcher {

// The window part in this process: Tk, what start-up decides on `start`, then the window until
// it closes. The process's exit status; failures reach the player through
// platform::show_startup_error.
int run_window(const WindowStart& start);

}  // namespace launcher
