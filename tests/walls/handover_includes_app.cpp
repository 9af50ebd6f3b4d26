// Must not compile: the hand-over to the window part has no Tcl/Tk, so the launcher needs none.
#include "launcher/app/app.h"
