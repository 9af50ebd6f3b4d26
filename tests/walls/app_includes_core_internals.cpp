// Must not compile: only the core and its tests see its internals.
#include "launcher/core/internal/job.h"
