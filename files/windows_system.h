// <windows.h> as the Windows sources of this folder take it, and Windows' own error helper (the C
// runtime's is errno_error, in streams.h). For those sources alone.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <system_error>

namespace files::detail {

// GetLastError() as an error, never success by accident.
std::error_code last_error();

}  // namespace files::detail
