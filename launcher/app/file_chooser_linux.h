// What the Linux choosers share: the busy window, the reports, and the desktop portal's client.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "launcher/app/file_chooser.h"

namespace launcher::linux_chooser {

// One line on stderr, in the launcher's name.
void report(const std::string& text);

// While another program's chooser is open, the window takes neither clicks nor keys, as under
// Tk's own modal dialog, but keeps drawing; the player can still close it.
class BusyWindow {
  public:
    explicit BusyWindow(tk::Interp& root);
    ~BusyWindow();
    BusyWindow(const BusyWindow&) = delete;
    BusyWindow& operator=(const BusyWindow&) = delete;

  private:
    tk::Interp& root_;
    std::string focus_;
};

// The X11 window the chooser belongs to, in hexadecimal without "0x"; empty when unknown.
std::string parent_window_id(tk::Interp& root);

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
