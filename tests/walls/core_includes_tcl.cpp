// Must not compile: the launcher core has no Tcl/Tk include path.
#include <tk.h>
