// Must not compile: the package reader knows nothing of the launcher.
#include "launcher/core/layout.h"
