// The font library's own start-up (reading its configuration and caches) takes most of the
// window's first text. It can run on a thread of its own while Tk starts, where the system has
// such a library; what the window shows stays the same.
#pragma once

namespace tk::font_warm_up {

// Starts loading the font library's configuration beside the caller; at most once a process,
// and only where loading it is the library's work anyway.
void start();
// Waits until what start() began is done, so nothing of it runs on past the caller's start-up.
void finish();

}  // namespace tk::font_warm_up
