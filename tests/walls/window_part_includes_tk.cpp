// Must not compile: the launcher reaches its window part without Tcl/Tk, so auto-play loads none.
#include "launcher/tk/tk.h"
