// The window's own placement arithmetic, which its tests check directly.
#pragma once

#include <string>
#include <string_view>

#include "launcher/app/app.h"

namespace launcher {

// How far (right and down) the window of the application named `app_name` opens from the centre:
// Tk names the n-th launcher on a display "quarn-oskel-launcher #n", which opens n - 1 steps on.
int _window_step(std::string_view app_name, int step);
// The step between two launchers' windows, in pixels at 96 dpi.
inline constexpr int CASCADE_STEP = 32;
// The geometry for a window's inside of `win_w` x `win_h` in the room for it that `room` tells
// (its origin and size), centred across and in the upper third, `step` pixels right and down,
// and inside the room wherever it fits.
std::string _place_geometry(const tk::DesktopFacts& room, int win_w, int win_h, int step = 0);
// The geometry _center sets for a window of the given size on a screen of the given size.
std::string _center_geometry(int screen_w, int screen_h, int win_w = WIN_W, int win_h = WIN_H);

}  // namespace launcher
