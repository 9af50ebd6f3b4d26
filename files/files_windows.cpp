// The file helpers' system calls on Windows: wide paths, FlushFileBuffers.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <string>

#include "files.h"

namespace files {

UniqueFile open_file(const std::filesystem::path& path, const char* mode) {
    const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
    return UniqueFile(_wfopen(path.c_str(), wide_mode.c_str()));
}

std::error_code sync_file(std::FILE* file) {
    if (std::fflush(file) != 0) return {errno, std::generic_category()};
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (!FlushFileBuffers(handle))
        return {static_cast<int>(GetLastError()), std::system_category()};
    return {};
}

}  // namespace files
