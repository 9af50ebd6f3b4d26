// The window part linked into the executable itself.
#include "window_part.h"

namespace launcher {

WindowPart load_window_part(const std::filesystem::path&) {
    return {&quarn_oskel_run_window, &quarn_oskel_orphan_dialog};
}

}  // namespace launcher
