// Must not compile: the launcher core has no Tcl/Tk.
#include "launcher/tk/tk.h"
