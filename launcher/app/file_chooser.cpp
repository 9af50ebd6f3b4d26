// The dialog every system has: Tk's, used where the desktop offers none of its own.
#include "launcher/app/file_chooser.h"

#include <cstdlib>
#include <string_view>

namespace launcher {
namespace {

std::string tk_choose_file(tk::Interp& root, const OpenFileRequest& request) {
    if (root.call({"tk", "windowingsystem"}) == "x11") {
        // Tk's own dialog on X11 lists dot-files first by default. Its settings are set when
        // its script loads, so load it before changing them.
        root.call_noexcept({"auto_load", "::tk::dialog::file::"});
        root.call_noexcept({"set", "::tk::dialog::file::showHiddenBtn", "1"});
        root.call_noexcept({"set", "::tk::dialog::file::showHiddenVar", "0"});
    }
    return tk::get_open_file(root, request.title, {{request.filter_name, request.filter_pattern}},
                             request.initial_dir);
}

}  // namespace

std::string choose_file_to_open(tk::Interp& root, const OpenFileRequest& request) {
    const char* forced = std::getenv("QUARN_FILE_CHOOSER");
    if (!forced || std::string_view(forced) != "tk") {
        if (auto chosen = desktop_choose_file(root, request)) return *chosen;
    }
    return tk_choose_file(root, request);
}

}  // namespace launcher
