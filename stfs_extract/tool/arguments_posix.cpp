// POSIX systems hand the arguments over as the bytes they were given.
#include "arguments.h"

namespace stfs_extract {

void utf8_arguments(int&, char**&) {}

}  // namespace stfs_extract
