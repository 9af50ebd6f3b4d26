// Windows: Tk's file dialog is the system's own.
#include "launcher/app/file_chooser.h"

namespace launcher {

std::optional<std::string> desktop_choose_file(tk::Interp&, const OpenFileRequest&) {
    return std::nullopt;
}

}  // namespace launcher
