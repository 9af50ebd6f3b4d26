// Must not compile: the file helpers stand below the reader.
#include "stfs_extract/stfs_package.h"
