// The window part as a library beside the executable, loaded when it is first needed.
#include <dlfcn.h>

#include <stdexcept>

#include "window_part.h"

namespace launcher {

WindowPart load_window_part(const std::filesystem::path& exe) {
    const auto file = exe.parent_path() / "quarn-oskel-window.so";
    // Its own symbols stay its own: it carries a copy of what the launcher links too.
    void* lib = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw std::runtime_error(::dlerror());
    WindowPart part{
        reinterpret_cast<decltype(&quarn_oskel_run_window)>(::dlsym(lib, "quarn_oskel_run_window")),
        reinterpret_cast<decltype(&quarn_oskel_orphan_dialog)>(
            ::dlsym(lib, "quarn_oskel_orphan_dialog"))};
    if (!part.run_window || !part.orphan_dialog)
        throw std::runtime_error(file.string() + ": not the launcher's window part");
    return part;
}

}  // namespace launcher
