// Must not compile: the console's storage knows nothing of the launcher.
#include "launcher/core/layout.h"
