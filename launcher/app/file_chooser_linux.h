// What the Linux choosers share: the busy window, the reports, the parent window's id
// (file_chooser_shared_linux.cpp).
#pragma once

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

}  // namespace launcher::linux_chooser
