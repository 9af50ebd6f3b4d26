// What the Linux choosers share: the busy window, the reports, the parent window's id.
#include <cstdlib>
#include <iostream>

#include "launcher/app/file_chooser_linux.h"

namespace launcher::linux_chooser {

void report(const std::string& text) {
    std::cerr << "quarn-oskel-launcher: " << text << std::endl;
}

BusyWindow::BusyWindow(tk::Interp& root) : root_(root) {
    focus_ = root_.call_noexcept({"focus"});
    root_.call_noexcept({"tk", "busy", "hold", "."});
    // Keys too: Tk's busy window stops only the pointer unless it holds the focus.
    const std::string children = root_.call_noexcept({"winfo", "children", "."});
    const int n = std::atoi(root_.call_noexcept({"llength", children}).c_str());
    for (int i = 0; i < n; ++i) {
        const std::string child = root_.call_noexcept({"lindex", children, std::to_string(i)});
        if (root_.call_noexcept({"winfo", "class", child}) != "Busy") continue;
        root_.call_noexcept({"bind", child, "<KeyPress>", "break"});
        root_.call_noexcept({"focus", child});
    }
}

BusyWindow::~BusyWindow() {
    if (!root_.main_window_exists()) return;
    root_.call_noexcept({"tk", "busy", "forget", "."});
    if (!focus_.empty() && root_.call_noexcept({"winfo", "exists", focus_}) == "1")
        root_.call_noexcept({"focus", focus_});
}

std::string parent_window_id(tk::Interp& root) {
    std::string id = root.call_noexcept({"wm", "frame", "."});
    if (id.rfind("0x", 0) == 0) id.erase(0, 2);
    return id;
}

}  // namespace launcher::linux_chooser
