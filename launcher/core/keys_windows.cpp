#include <windows.h>

#include "launcher/core/keys.h"

namespace launcher {

bool shift_key_held() {
    // The high bit is the key's state now, not a press since the last call.
    return (GetAsyncKeyState(VK_SHIFT) & 0x8000) != 0;
}

}  // namespace launcher
