// The tool's command line as UTF-8.
#pragma once

namespace stfs_extract {

// On Windows, replaces argc and argv by the wide command line in UTF-8 (the narrow one is in the
// ANSI code page, which loses characters); elsewhere leaves them alone. The new argv lives until
// the process ends.
void utf8_arguments(int& argc, char**& argv);

}  // namespace stfs_extract
