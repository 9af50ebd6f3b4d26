// The desktop portal's client: its file chooser, spoken over D-Bus (file_chooser_portal.cpp).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "launcher/app/file_chooser.h"

namespace launcher::linux_chooser {

// The desktop portal's file chooser on the session bus, through libdbus loaded at run time.
// Every wait keeps the window's event loop running and ends when the window is closed.
class Portal {
  public:
    Portal();
    ~Portal();
    Portal(const Portal&) = delete;
    Portal& operator=(const Portal&) = delete;

    // Connects to the session bus; false when there is none, or no libdbus.
    bool connect();
    // The version of the portal's file chooser interface; nothing when no portal answered.
    std::optional<unsigned> file_chooser_version(tk::Interp& root);
    // The chosen path, empty when cancelled or when the window was closed meanwhile; nothing
    // when the portal could not show a chooser (the next chooser's turn).
    std::optional<std::string> choose(tk::Interp& root, const OpenFileRequest& request);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The first version of the portal's interface that opens in the folder it is given.
inline constexpr unsigned PORTAL_VERSION_WITH_FOLDER = 4;

}  // namespace launcher::linux_chooser
