// The window's own placement arithmetic, which its tests check directly.
#pragma once

#include <string>

#include "launcher/app/app.h"

namespace launcher {

// The geometry _center sets for a window of the given size on a screen of the given size.
std::string _center_geometry(int screen_w, int screen_h, int win_w = WIN_W, int win_h = WIN_H);

}  // namespace launcher
