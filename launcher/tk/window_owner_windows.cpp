// Windows: the system knows each window's process itself.
#include "tk.h"

namespace tk {

void Interp::mark_main_window_owner() {}

}  // namespace tk
