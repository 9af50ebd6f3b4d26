// Must not compile: only the reader and its tests see its internals.
#include "stfs_extract/internal/package_reader.h"
