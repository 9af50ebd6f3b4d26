// The window program: started by the launcher, beside it, when a window or a dialog is needed.
#include <cstdio>
#include <cstdlib>

#include "files/files.h"
#include "launcher/app/app.h"
#include "launcher/core/layout.h"
#include "launcher/core/platform.h"
#include "launcher/core/process.h"
#include "launcher/tk/tk.h"
#include "launcher/window/window_part.h"

int main(int argc, char** argv) {
    tk::on_fatal_error(launcher::platform::show_startup_error);
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto start = launcher::parse_window_arguments(args);
    if (!start) {
        // Started by hand (a double-click in the release's sub-folder): say what to start.
        const auto own = launcher::locate_folders(launcher::platform::own_executable_path(),
                                                  std::nullopt, std::nullopt);
        const std::string text =
            "This is the launcher's window program: quarn-oskel-launcher starts it when it needs "
            "its window. To play, start quarn-oskel-launcher instead:\n" +
            files::path_to_utf8(own.app_dir / "quarn-oskel-launcher");
        launcher::show_error_without_window("Quarn-Oskel PC Launcher", text);
        return 2;
    }
    launcher::end_process(launcher::run_window(*start));
}
