// The window part linked into the launcher: it runs in this process.
#include "launcher/window/window_part.h"

namespace launcher {

int run_window_part(const std::filesystem::path&, const WindowStart& start) {
    return run_window(start);
}

}  // namespace launcher
