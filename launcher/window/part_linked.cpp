// The window part linked into the launcher: it runs in this process.
#include "launcher/core/platform.h"
#include "launcher/tk/tk.h"
#include "launcher/window/part.h"
#include "launcher/window/window_part.h"

namespace launcher {

int run_window_part(const std::filesystem::path&, const WindowStart& start) {
    tk::on_fatal_error(platform::show_startup_error);
    return run_window(start);
}

}  // namespace launcher
