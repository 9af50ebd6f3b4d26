// The window program: started by the launcher, beside it, when a window or a dialog is needed.
#include <cstdio>
#include <cstdlib>

#include "launcher/core/platform.h"
#include "launcher/tk/tk.h"
#include "launcher/window/window_part.h"

int main(int argc, char** argv) {
    tk::on_fatal_error(launcher::platform::show_startup_error);
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto start = launcher::parse_window_arguments(args);
    if (!start) {
        launcher::platform::show_startup_error(
            "this is the launcher's window part: start quarn-oskel-launcher instead");
        return 2;
    }
    const int status = launcher::run_window(*start);
    // A normal return would run static destructors while a worker may still be posting.
    std::fflush(nullptr);
    std::_Exit(status);
}
