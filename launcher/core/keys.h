// The keyboard as the system sees it, asked before any window exists.
#pragma once

namespace launcher {

// Whether a Shift key is held down right now; false when that cannot be told (no display).
// Implemented in keys_x11.cpp or keys_windows.cpp.
bool shift_key_held();

}  // namespace launcher
