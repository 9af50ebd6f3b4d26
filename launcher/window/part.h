// How the launcher reaches its window part: a program of its own beside it (Linux), or linked
// into the one exe (Windows). Needs no Tk, so the launcher links it without Tcl/Tk where the
// window part is a program.
#pragma once

#include <filesystem>

#include "launcher/handover/handover.h"

namespace launcher {

// Runs the window part for the launcher at `exe`. Where it is a program of its own, this
// process becomes it, and a failure to start it throws std::runtime_error naming what the
// window part was to show; where it is linked in, it runs here and gives the process's exit
// status.
int run_window_part(const std::filesystem::path& exe, const WindowStart& start);

}  // namespace launcher
