// Windows' own error helper, for the Windows sources of this folder alone (the C runtime's is
// errno_error, in streams.h).
#pragma once

#include <system_error>

namespace files::detail {

// GetLastError() as an error, never success by accident.
std::error_code last_error();

}  // namespace files::detail
